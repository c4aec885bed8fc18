// MCP Servers: the servers offered to members, added, edited and removed through save_config, and
// imported from the Claude configuration. Secret values are shown masked.
import { useState } from 'react';
import { Dialog, Field } from '../forms/Dialog';
import type { Ipc } from '../ipcCore';
import {
  asServers,
  maskedEnv,
  mergeImported,
  parseEnv,
  serverId,
  untrusted,
  withServers,
  type McpServer,
} from '../mcp';
import type { PageState } from '../store';
import { format, type Texts } from '../texts';
import type { Config } from '../types';
import { PageHead, Refusal, useRefusal } from './parts';
import './Pages.css';
import { claudeServers, trustServer } from '../hooks/mcp';

interface Draft {
  name: string;
  command: string;
  args: string;
  url: string;
  env: string;
}

// The desk masks secret arguments and the address's secret parts; a masked part comes back as stored.
const hidden = (text: string) => text.includes('<secret>');

function ServerForm({
  server,
  texts,
  refusal,
  busy,
  onSave,
  onClose,
}: {
  server: McpServer | null;
  texts: Texts;
  refusal: string;
  busy: boolean;
  onSave: (s: Draft) => string;
  onClose: () => void;
}) {
  const [d, setD] = useState<Draft>(() => ({
    name: server?.name ?? '',
    command: server?.command ?? '',
    args: (server?.args ?? []).join('\n'),
    url: server?.url ?? '',
    env: maskedEnv(server?.env ?? {}),
  }));
  const [bad, setBad] = useState('');
  const set = (p: Partial<Draft>) => setD((x) => ({ ...x, ...p }));
  return (
    <Dialog
      name="mcp-server"
      title={server ? server.name : texts.addServer}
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
            disabled={busy}
            onClick={() => setBad(onSave(d))}
            data-action="save-server"
          >
            {texts.save}
          </button>
        </>
      }
    >
      <Field label={texts.serverName} name="name">
        <input className="input" value={d.name} onChange={(e) => set({ name: e.target.value })} />
      </Field>
      <Field label={texts.serverCommand} name="command">
        <input className="input" value={d.command} onChange={(e) => set({ command: e.target.value })} />
      </Field>
      <Field label={texts.serverArgs} name="args" hint={hidden(d.args) ? texts.serverSecretKept : undefined}>
        <textarea className="input" rows={3} value={d.args} onChange={(e) => set({ args: e.target.value })} />
      </Field>
      <Field label={texts.serverUrl} name="url" hint={hidden(d.url) ? texts.serverSecretKept : undefined}>
        <input className="input" value={d.url} onChange={(e) => set({ url: e.target.value })} />
      </Field>
      <Field label={texts.serverEnv} name="env" hint={texts.serverEnvKept} error={bad}>
        <textarea
          className="input"
          rows={3}
          value={d.env}
          onChange={(e) => set({ env: e.target.value })}
          spellCheck={false}
        />
      </Field>
      <Refusal text={refusal} />
    </Dialog>
  );
}

export function McpServers({
  state,
  texts,
  ipc,
  save,
}: {
  state: PageState;
  texts: Texts;
  ipc: Ipc;
  save: (c: Config) => Promise<void>;
}) {
  const servers = asServers(state.config);
  const [editing, setEditing] = useState<McpServer | 'new' | null>(null);
  const [note, setNote] = useState('');
  const act = useRefusal(texts);
  const put = (list: McpServer[], at: string) => act.run(at, () => save(withServers(state.config, list)));

  const submit = (d: Draft): string => {
    const was = editing === 'new' ? null : editing;
    if (!d.name.trim()) return texts.needName;
    if (!d.command.trim() && !d.url.trim()) return texts.needCommandOrUrl;
    const env = parseEnv(d.env, was?.env ?? {});
    if (typeof env === 'string') return env;
    const next: McpServer = {
      ...(was ?? {}),
      id:
        was?.id ??
        serverId(
          d.name,
          servers.map((s) => s.id),
        ),
      name: d.name.trim(),
      command: d.command.trim(),
      args: d.args
        .split('\n')
        .map((a) => a.trim())
        .filter(Boolean),
      env,
      url: d.url.trim(),
    };
    const list = was ? servers.map((s) => (s.id === was.id ? next : s)) : [...servers, next];
    void put(list, 'form').then((ok) => ok && setEditing(null));
    return '';
  };
  const importClaude = () =>
    void act.run('top', async () => {
      setNote('');
      const list = mergeImported(servers, await claudeServers(ipc));
      const added = list.length - servers.length;
      if (added === 0) return setNote(texts.importNone);
      await save(withServers(state.config, list));
      setNote(format(texts.importAdded, { n: added }));
    });

  return (
    <main className="page" aria-label={texts.goMcp}>
      <PageHead
        title={texts.goMcp}
        actions={[
          { label: texts.importClaude, action: 'import-claude', onClick: importClaude, disabled: act.busy },
          {
            label: texts.addServer,
            action: 'add-server',
            primary: true,
            onClick: () => (act.clear(), setEditing('new')),
          },
        ]}
      />
      <p className="panel-hint">{texts.mcpBody}</p>
      {note && <p className="status">{note}</p>}
      <Refusal text={act.at('top') || act.at('list')} />
      <section className="panel">
        {servers.length === 0 && <p className="panel-hint">{texts.noServers}</p>}
        <ul className="rows">
          {servers.map((s) => (
            <li key={s.id} className="row" data-server={s.id} data-untrusted={untrusted(s) || undefined}>
              <span className="row-main">
                <strong>{s.name || s.id}</strong>
                {untrusted(s) && <span className="row-sub row-untrusted">{texts.serverUntrusted}</span>}
                <span className="row-sub" style={{ fontFamily: 'var(--font-mono)' }}>
                  {s.url || [s.command, ...s.args].join(' ')}
                </span>
                {Object.keys(s.env).length > 0 && (
                  <span className="row-sub" style={{ fontFamily: 'var(--font-mono)' }}>
                    {maskedEnv(s.env).split('\n').join('  ')}
                  </span>
                )}
              </span>
              <span className="row-actions">
                {untrusted(s) && (
                  <button
                    type="button"
                    className="button button-small"
                    data-action="trust-server"
                    disabled={act.busy}
                    onClick={() => void act.run('list', () => trustServer(ipc, s.id))}
                  >
                    {texts.trustServer}
                  </button>
                )}
                <button
                  type="button"
                  className="button button-small button-ghost"
                  onClick={() => (act.clear(), setEditing(s))}
                >
                  {texts.edit}
                </button>
                <button
                  type="button"
                  className="button button-small button-ghost"
                  disabled={act.busy}
                  onClick={() =>
                    void put(
                      servers.filter((x) => x.id !== s.id),
                      'list',
                    )
                  }
                >
                  {texts.remove}
                </button>
              </span>
            </li>
          ))}
        </ul>
      </section>
      {editing && (
        <ServerForm
          key={editing === 'new' ? 'new' : editing.id}
          server={editing === 'new' ? null : editing}
          texts={texts}
          refusal={act.at('form')}
          busy={act.busy}
          onSave={submit}
          onClose={() => setEditing(null)}
        />
      )}
    </main>
  );
}
