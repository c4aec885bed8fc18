// One connection's form. The password field is typed into only: an empty one keeps what the secret
// store holds, and nothing of it is ever shown back.
import { useEffect, useState } from 'react';
import { ACCESS, connOfDraft, DB_KINDS, DEFAULT_PORT, draftOf, type ConnDraft, type DbConn } from '../../data';
import { Check, Dialog, Field } from '../../forms/Dialog';
import type { Ipc } from '../../ipcCore';
import type { Texts } from '../../texts';
import { useDataCalls } from '../../hooks/data';
import { Refusal, useRefusal } from '../parts';

export function ConnForm({
  ipc,
  texts,
  was,
  conns,
  newId,
  onSave,
  onClose,
}: {
  ipc: Ipc;
  texts: Texts;
  was: DbConn | null;
  conns: DbConn[];
  newId: () => string;
  onSave: (conn: DbConn, password: string) => Promise<void>;
  onClose: () => void;
}) {
  const [d, setD] = useState<ConnDraft>(() => draftOf(was));
  const [id] = useState(() => was?.id ?? newId());
  const [bad, setBad] = useState<{ field: string; text: string } | null>(null);
  const [hasPassword, setHasPassword] = useState(false);
  const act = useRefusal(texts);
  const data = useDataCalls(ipc);
  const set = (p: Partial<ConnDraft>) => setD((x) => ({ ...x, ...p }));
  useEffect(() => {
    if (!was) return;
    data.hasPassword(was.id).then(
      (has) => setHasPassword(has === true),
      () => {},
    );
  }, [data, was]);
  const sqlite = d.kind === 'sqlite';
  const access = { off: texts.dataAccessOff, read: texts.dataAccessRead, ask: texts.dataAccessAsk };
  const problems = {
    needName: ['name', texts.dataNeedName],
    nameTaken: ['name', texts.dataNameTaken],
    needPath: ['path', texts.dataNeedPath],
    badPort: ['port', texts.dataBadPort],
  } as const;
  const submit = () => {
    const made = connOfDraft(d, was, conns, id);
    if ('problem' in made) {
      const [field, text] = problems[made.problem];
      return setBad({ field, text });
    }
    setBad(null);
    void act.run('form', () => onSave(made.conn, d.password));
  };
  const error = (field: string) => (bad?.field === field ? bad.text : undefined);
  return (
    <Dialog
      name="db-conn"
      title={was ? texts.dataEditConn : texts.dataNewConn}
      onClose={onClose}
      foot={
        <>
          <span className="topbar-spacer" />
          <button type="button" className="button" onClick={onClose}>
            {texts.cancel}
          </button>
          <button
            type="button"
            className="button button-primary"
            disabled={act.busy}
            onClick={submit}
            data-action="db-save"
          >
            {texts.save}
          </button>
        </>
      }
    >
      <Field label={texts.dataConnName} name="name" error={error('name')}>
        <input className="input" value={d.name} onChange={(e) => set({ name: e.target.value })} />
      </Field>
      <Field label={texts.dataConnKind} name="kind">
        <select className="input" value={d.kind} onChange={(e) => set({ kind: e.target.value })}>
          {DB_KINDS.map((k) => (
            <option key={k} value={k}>
              {k}
            </option>
          ))}
        </select>
      </Field>
      {sqlite ? (
        <Field label={texts.dataConnPath} name="path" hint={texts.dataConnPathHint} error={error('path')}>
          <input className="input data-mono" value={d.path} onChange={(e) => set({ path: e.target.value })} />
        </Field>
      ) : (
        <>
          <div className="data-form-row">
            <Field label={texts.dataConnHost} name="host">
              <input
                className="input"
                value={d.host}
                placeholder="127.0.0.1"
                onChange={(e) => set({ host: e.target.value })}
              />
            </Field>
            <Field label={texts.dataConnPort} name="port" error={error('port')}>
              <input
                className="input"
                inputMode="numeric"
                value={d.port}
                placeholder={String(DEFAULT_PORT[d.kind] ?? '')}
                onChange={(e) => set({ port: e.target.value })}
              />
            </Field>
          </div>
          <div className="data-form-row">
            <Field label={texts.dataConnUser} name="user">
              <input
                className="input"
                value={d.user}
                onChange={(e) => set({ user: e.target.value })}
                autoComplete="off"
              />
            </Field>
            <Field label={texts.dataConnDatabase} name="database">
              <input className="input" value={d.database} onChange={(e) => set({ database: e.target.value })} />
            </Field>
          </div>
          <Field
            label={texts.dataConnPassword}
            name="password"
            hint={hasPassword ? texts.dataPasswordSaved : texts.dataPasswordNone}
          >
            <input
              className="input"
              type="password"
              value={d.password}
              placeholder={hasPassword ? '••••••••' : ''}
              autoComplete="new-password"
              onChange={(e) => set({ password: e.target.value })}
            />
          </Field>
          <Check label={texts.dataConnTls} checked={d.tls} onChange={(tls) => set({ tls })} name="tls" />
        </>
      )}
      <Field label={texts.dataAccess} name="ai" hint={was ? undefined : texts.dataAccessNewHint}>
        <select className="input" value={d.ai} onChange={(e) => set({ ai: e.target.value as ConnDraft['ai'] })}>
          {ACCESS.map((a) => (
            <option key={a} value={a}>
              {access[a]}
            </option>
          ))}
        </select>
      </Field>
      <Refusal text={act.at('form')} />
    </Dialog>
  );
}
