// Data: the project's database connections on the left; for the one chosen, its tables and rows
// (or Redis keys, or MongoDB documents), a statement tab and its structure.
import { useEffect, useState } from 'react';
import { connsOf, isSql, type DbConn } from '../../data';
import type { Ipc } from '../../ipcCore';
import type { PageState } from '../../store';
import type { Texts } from '../../texts';
import type { Config } from '../../types';
import { PageHead, pickedTeam, ProjectPick, TabBar } from '../parts';
import { useKept } from './bits';
import { Connections } from './Connections';
import { MongoPanel } from './MongoPanel';
import { RedisPanel } from './RedisPanel';
import { RowsPanel } from './RowsPanel';
import { StatementPanel } from './StatementPanel';
import { StructurePanel } from './StructurePanel';
import type { DataProps } from './types';
import '../Pages.css';
import './Data.css';

type Tab = 'rows' | 'keys' | 'docs' | 'statement' | 'structure';

function tabsOf(kind: string): Tab[] {
  if (kind === 'redis') return ['keys', 'statement'];
  if (kind === 'mongodb') return ['docs', 'statement', 'structure'];
  return isSql(kind) ? ['rows', 'statement', 'structure'] : ['statement'];
}

// One connection's tabs. Every tab stays mounted, so what the owner typed in one is there on
// coming back to it.
function ConnTabs({ ipc, texts, team, conn, shown }: DataProps & { shown: boolean }) {
  const kindTabs = tabsOf(conn.kind);
  const [kept, setTab] = useKept<Tab>(`${team}/${conn.id}/tab`, kindTabs[0]);
  const tab = kindTabs.includes(kept) ? kept : kindTabs[0];
  const label: Record<Tab, string> = {
    rows: texts.dataTabRows,
    keys: texts.dataTabKeys,
    docs: texts.dataTabDocs,
    statement: texts.dataTabStatement,
    structure: texts.dataTabStructure,
  };
  const props = { ipc, texts, team, conn };
  return (
    <div className="data-conn-tabs" hidden={!shown} data-conn-tabs={conn.name}>
      <TabBar
        tabs={kindTabs.map((t) => [t, label[t]] as const)}
        current={tab}
        onPick={setTab}
        className="data-tabs"
        attr="tab"
        tabClass="data-tab"
        currentClass="data-tab data-tab-on"
        Tag="nav"
      >
        <span className="topbar-spacer" />
        <span className="data-conn-title">
          <strong dir="auto">{conn.name}</strong> <span className="badge">{conn.kind}</span>
        </span>
      </TabBar>
      {kindTabs.map((t) => (
        <div key={t} className="data-tab-body" hidden={t !== tab}>
          {t === 'rows' && <RowsPanel {...props} />}
          {t === 'keys' && <RedisPanel {...props} />}
          {t === 'docs' && <MongoPanel {...props} />}
          {t === 'statement' && <StatementPanel {...props} />}
          {t === 'structure' && <StructurePanel {...props} shown={shown && t === tab} />}
        </div>
      ))}
    </div>
  );
}

export function DataView({
  state,
  texts,
  ipc,
  team: chosen,
  onTeam,
  save,
}: {
  state: PageState;
  texts: Texts;
  ipc: Ipc;
  team: string;
  onTeam: (id: string) => void;
  save: (c: Config) => Promise<void>;
}) {
  const team = pickedTeam(state.config, chosen);
  const conns = connsOf(state.config, team);
  const [picked, setPicked] = useKept<Record<string, string>>('picked', {});
  // The connections opened so far: their panels stay, hidden, with what was typed in them.
  const [opened, setOpened] = useState<string[]>([]);
  const conn = conns.find((c) => c.id === picked[team]) ?? conns[0] ?? null;
  const slot = (c: DbConn) => `${team}/${c.id}/${c.kind}`;
  const shownSlot = conn ? slot(conn) : '';
  useEffect(() => {
    if (chosen !== team && team) onTeam(team);
  }, [chosen, team, onTeam]);
  useEffect(() => {
    if (shownSlot) setOpened((o) => (o.includes(shownSlot) ? o : [...o, shownSlot]));
  }, [shownSlot]);
  return (
    <main className="page data-page" aria-label={texts.goData}>
      <PageHead title={texts.goData}>
        <ProjectPick config={state.config} team={team} onTeam={onTeam} texts={texts} />
      </PageHead>
      <p className="panel-hint">{texts.dataBody}</p>
      <div className="data-body">
        <Connections
          ipc={ipc}
          texts={texts}
          config={state.config}
          team={team}
          conns={conns}
          chosen={conn?.id ?? ''}
          onChoose={(id) => setPicked((p) => ({ ...p, [team]: id }))}
          save={save}
        />
        <section className="panel data-main" data-panel="data-main">
          {!conn && <p className="panel-hint">{texts.dataPick}</p>}
          {conns
            .filter((c) => c === conn || opened.includes(slot(c)))
            .map((c) => (
              <ConnTabs key={slot(c)} ipc={ipc} texts={texts} team={team} conn={c} shown={c === conn} />
            ))}
        </section>
      </div>
    </main>
  );
}
