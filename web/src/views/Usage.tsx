// Usage and the reports the desk reads from the logs: tokens per project and member by day with the
// budgets and models, the work report of a period, the team doctor, insights and the audit export.
import { useEffect, useState } from 'react';
import type { Ipc } from '../ipcCore';
import type { PageState } from '../store';
import { format, type Texts } from '../texts';
import { pickedTeam, ProjectPick } from './parts';
import { AuditSection, DoctorSection, InsightsSection, WorkSection } from './usage/Reports';
import { UsageSection } from './usage/UsageSection';
import './Pages.css';

const PERIODS = [7, 30, 90] as const;
export type Section = 'usage' | 'work' | 'doctor' | 'insights' | 'audit';

export function Usage({
  state,
  texts,
  ipc,
  team: chosen,
  onTeam,
  save,
  ask,
  onAskDone,
}: {
  state: PageState;
  texts: Texts;
  ipc: Ipc;
  team: string;
  onTeam: (id: string) => void;
  save: (c: PageState['config']) => Promise<void>;
  ask?: { section: Section; n: number } | null; // a section asked for from elsewhere (the palette)
  onAskDone?: () => void;
}) {
  const team = pickedTeam(state.config, chosen);
  const [section, setSection] = useState<Section>(ask?.section ?? 'usage');
  useEffect(() => {
    if (!ask) return;
    setSection(ask.section);
    onAskDone?.();
  }, [ask, onAskDone]);
  const [days, setDays] = useState<number>(30);
  const sections: Array<[Section, string]> = [
    ['usage', texts.goUsage],
    ['work', texts.workReport],
    ['doctor', texts.teamDoctor],
    ['insights', texts.insights],
    ['audit', texts.auditTitle],
  ];
  return (
    <main className="page" aria-label={texts.goUsage}>
      <header className="page-head">
        <h1>{texts.goUsage}</h1>
        <div className="tabs">
          {sections.map(([s, label]) => (
            <button
              key={s}
              type="button"
              className={s === section ? 'tab tab-current' : 'tab'}
              onClick={() => setSection(s)}
              data-section={s}
            >
              {label}
            </button>
          ))}
        </div>
        <span className="topbar-spacer" />
        {team && <ProjectPick config={state.config} team={team} onTeam={onTeam} texts={texts} />}
        {section === 'usage' && (
          <div className="tabs">
            {PERIODS.map((d) => (
              <button
                key={d}
                type="button"
                className={d === days ? 'tab tab-current' : 'tab'}
                onClick={() => setDays(d)}
                data-days={d}
              >
                {format(texts.lastDays, { n: d })}
              </button>
            ))}
          </div>
        )}
      </header>
      {!team ? (
        <p className="status page-empty">{texts.noUsage}</p>
      ) : (
        <>
          {section === 'usage' && <UsageSection ipc={ipc} state={state} texts={texts} team={team} days={days} />}
          {section === 'work' && <WorkSection ipc={ipc} state={state} texts={texts} team={team} />}
          {section === 'doctor' && <DoctorSection ipc={ipc} state={state} texts={texts} team={team} save={save} />}
          {section === 'insights' && <InsightsSection ipc={ipc} texts={texts} team={team} />}
          {section === 'audit' && <AuditSection ipc={ipc} texts={texts} team={team} />}
        </>
      )}
    </main>
  );
}
