// The project's connections: chosen, tested, edited, removed, and the ones found in the project's
// files added in one step. Records go through save_config; a password only to the secret store.
import { useState } from 'react';
import {
  accessOf,
  asFound,
  foundAdded,
  connWhere,
  joining,
  newConnId,
  sameTarget,
  withConns,
  type DbConn,
  type Found,
} from '../../data';
import type { Ipc } from '../../ipcCore';
import { failureText } from '../../offline';
import { format, type Texts } from '../../texts';
import type { Config } from '../../types';
import { Confirm } from '../code/Confirm';
import { useDataCalls } from '../../hooks/data';
import { Refusal, useRefusal } from '../parts';
import { ConnForm } from './ConnForm';

export function Connections({
  ipc,
  texts,
  config,
  team,
  conns,
  chosen,
  onChoose,
  save,
}: {
  ipc: Ipc;
  texts: Texts;
  config: Config;
  team: string;
  conns: DbConn[];
  chosen: string;
  onChoose: (id: string) => void;
  save: (c: Config) => Promise<void>;
}) {
  const act = useRefusal(texts);
  const data = useDataCalls(ipc);
  const [editing, setEditing] = useState<DbConn | 'new' | null>(null);
  const [removing, setRemoving] = useState<DbConn | null>(null);
  const [tests, setTests] = useState<Record<string, { ok: boolean; text: string } | 'busy'>>({});
  const [found, setFound] = useState<{ team: string; found: Found[]; remote: number } | 'busy' | null>(null);
  const access = { off: texts.dataAccessOff, read: texts.dataAccessRead, ask: texts.dataAccessAsk };

  const test = (c: DbConn) => {
    setTests((t) => ({ ...t, [c.id]: 'busy' }));
    data.test(team, c.id).then(
      (text) => setTests((t) => ({ ...t, [c.id]: { ok: true, text: String(text) } })),
      (err) => setTests((t) => ({ ...t, [c.id]: { ok: false, text: failureText(err, texts) } })),
    );
  };
  const find = () =>
    void act.run('find', async () => {
      setFound('busy');
      try {
        setFound({ team, ...asFound(await data.discover(team)) });
      } catch (err) {
        setFound(null);
        throw err;
      }
    });
  const add = (f: Found) =>
    void act.run(`found-${f.conn.id}`, async () => {
      const conn = joining(f, conns);
      await save(withConns(config, team, [...conns, conn]));
      if (f.password) await data.setPassword(conn.id, f.password);
      setFound((was) => (was && was !== 'busy' ? { ...was, found: foundAdded(was.found, f) } : was));
      onChoose(conn.id);
    });
  const remove = (c: DbConn) =>
    void act
      .run('remove', () =>
        save(
          withConns(
            config,
            team,
            conns.filter((x) => x.id !== c.id),
          ),
        ),
      )
      .then((ok) => ok && setRemoving(null));
  const shownFound = found && found !== 'busy' && found.team === team ? found : null;

  return (
    <aside className="panel data-conns" data-panel="connections">
      <header className="data-panel-head">
        <h2>{texts.dataConnections}</h2>
        <span className="topbar-spacer" />
        <button
          type="button"
          className="button button-small"
          onClick={find}
          disabled={found === 'busy'}
          data-action="db-find"
        >
          {found === 'busy' ? texts.dataFinding : texts.dataFind}
        </button>
        <button
          type="button"
          className="button button-small button-primary"
          onClick={() => (act.clear(), setEditing('new'))}
          data-action="db-add"
        >
          {texts.dataAdd}
        </button>
      </header>
      <Refusal text={act.at('find')} />
      {conns.length === 0 && <p className="panel-hint">{texts.dataNoConnections}</p>}
      <ul className="rows data-conn-list">
        {conns.map((c) => {
          const t = tests[c.id];
          return (
            <li
              key={c.id}
              className={c.id === chosen ? 'row data-conn data-conn-on' : 'row data-conn'}
              data-conn={c.name}
            >
              <button
                type="button"
                className="data-conn-pick"
                onClick={() => onChoose(c.id)}
                aria-pressed={c.id === chosen}
              >
                <span className="data-conn-name">
                  <strong dir="auto">{c.name}</strong> <span className="badge">{c.kind}</span>
                </span>
                <span className="row-sub data-mono">{connWhere(c)}</span>
                <span className="row-sub">
                  {texts.dataAccess}: {access[accessOf(c)]}
                </span>
              </button>
              <span className="row-actions">
                <button
                  type="button"
                  className="button button-small button-ghost"
                  onClick={() => test(c)}
                  disabled={t === 'busy'}
                  data-action="db-test"
                >
                  {t === 'busy' ? texts.dataTesting : texts.dataTest}
                </button>
                <button
                  type="button"
                  className="button button-small button-ghost"
                  onClick={() => (act.clear(), setEditing(c))}
                  data-action="db-edit"
                >
                  {texts.edit}
                </button>
                <button
                  type="button"
                  className="button button-small button-ghost"
                  onClick={() => (act.clear(), setRemoving(c))}
                  data-action="db-remove"
                >
                  {texts.remove}
                </button>
              </span>
              {t && t !== 'busy' && (
                <p
                  className={t.ok ? 'data-test data-test-ok' : 'page-refusal'}
                  role={t.ok ? 'status' : 'alert'}
                  data-test-result=""
                >
                  {t.text}
                </p>
              )}
            </li>
          );
        })}
      </ul>
      {shownFound && (
        <section className="data-found" data-panel="found">
          <h3>{texts.dataFound}</h3>
          {shownFound.found.length === 0 && <p className="panel-hint">{texts.dataFoundNone}</p>}
          {shownFound.remote > 0 && (
            <p className="panel-hint">{format(texts.dataFoundRemote, { n: shownFound.remote })}</p>
          )}
          <ul className="rows">
            {shownFound.found.map((f) => {
              const added = conns.some((c) => sameTarget(c, f.conn));
              return (
                <li key={f.conn.id} className="row" data-found={f.conn.name}>
                  <span className="row-main">
                    <span className="data-conn-name">
                      <strong>{f.conn.name}</strong> <span className="badge">{f.conn.kind}</span>
                    </span>
                    <span className="row-sub data-mono">{connWhere(f.conn)}</span>
                    <span className="row-sub">{format(texts.dataFoundFrom, { source: f.source })}</span>
                    {f.conn.ai === 'read' && (
                      <span className="row-sub" data-access-hint="">
                        {texts.dataFoundAccess}
                      </span>
                    )}
                    <Refusal text={act.at(`found-${f.conn.id}`)} />
                  </span>
                  <span className="row-actions">
                    <button
                      type="button"
                      className="button button-small"
                      disabled={added || act.busy}
                      onClick={() => add(f)}
                      data-action="db-found-add"
                    >
                      {added ? texts.dataFoundAdded : texts.dataFoundAdd}
                    </button>
                  </span>
                </li>
              );
            })}
          </ul>
        </section>
      )}
      {editing && (
        <ConnForm
          key={editing === 'new' ? 'new' : editing.id}
          ipc={ipc}
          texts={texts}
          was={editing === 'new' ? null : editing}
          conns={conns}
          newId={() => newConnId(conns.map((c) => c.id))}
          onSave={async (conn, password) => {
            const list = conns.some((c) => c.id === conn.id)
              ? conns.map((c) => (c.id === conn.id ? conn : c))
              : [...conns, conn];
            await save(withConns(config, team, list));
            if (password) await data.setPassword(conn.id, password);
            onChoose(conn.id);
            setEditing(null);
          }}
          onClose={() => setEditing(null)}
        />
      )}
      {removing && (
        <Confirm
          name="db-remove"
          title={texts.remove}
          text={format(texts.dataRemoveConn, { name: removing.name })}
          ok={texts.remove}
          cancel={texts.cancel}
          busy={act.busy}
          refusal={act.at('remove')}
          onOk={() => remove(removing)}
          onClose={() => setRemoving(null)}
        />
      )}
    </aside>
  );
}
