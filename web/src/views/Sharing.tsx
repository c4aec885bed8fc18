// Sharing a project: its team room (people invited by link, each with a role) and its progress page
// for people outside the program. Both live in the project's settings and read the desk each time
// they open and after each action, since the room and the server change without an event.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Invoke } from '../ipcCore';
import { failureText } from '../offline';
import {
  progressStateOf,
  ROLES,
  serverPeopleOf,
  shareViewOf,
  type ProgressState,
  type Role,
  type ServerPerson,
  type ShareView,
} from '../sharing';
import { dateTime } from '../room';
import { format, type Texts } from '../texts';
import { ConfirmInline, MeterBar } from './parts';
import './Pages.css';
import './Sharing.css';

// ---- shared parts -------------------------------------------------------------------------------

export function SignedOut({ texts }: { texts: Texts }) {
  return (
    <div className="notice signed-out" data-signed-out="">
      <strong>{texts.notSignedInCloud}</strong>
      <span>{texts.signInHow}</span>
    </div>
  );
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

// A link to hand on: shown whole, selected on focus, with a button that copies it.
export function CopyLink({ url, texts, name }: { url: string; texts: Texts; name: string }) {
  const [copied, setCopied] = useState<'yes' | 'no' | ''>('');
  useEffect(() => setCopied(''), [url]);
  return (
    <div className="copy-link" data-link={name}>
      <input
        className="input mono"
        readOnly
        value={url}
        onFocus={(e) => e.currentTarget.select()}
        aria-label={texts.linkLabel}
      />
      <button
        type="button"
        className="button button-small"
        onClick={() => void copyText(url).then((ok) => setCopied(ok ? 'yes' : 'no'))}
        data-action="copy-link"
      >
        {copied === 'yes' ? texts.copied : texts.copy}
      </button>
      {copied === 'no' && <span className="faint">{texts.copyByHand}</span>}
    </div>
  );
}

// A refusal in place; the desk's sign-in refusal comes with the way to sign in.
export function PaneFailure({ text, texts }: { text: string; texts?: Texts }) {
  if (texts && text === texts.notSignedInCloud) return <SignedOut texts={texts} />;
  return text ? (
    <p className="page-refusal" role="alert">
      {text}
    </p>
  ) : null;
}

// One action at a time, with the desk's one-line refusal shown in place.
function useAct(texts: Texts) {
  const [busy, setBusy] = useState('');
  const [failure, setFailure] = useState('');
  const act = useCallback(
    async <T,>(name: string, call: () => Promise<T>): Promise<T | undefined> => {
      setBusy(name);
      setFailure('');
      try {
        return await call();
      } catch (err) {
        setFailure(failureText(err, texts));
        return undefined;
      } finally {
        setBusy('');
      }
    },
    [texts],
  );
  return { busy, failure, act, clear: () => setFailure('') };
}

export { useAct };

// Reads again when the desk is back after an outage: what a view read before is as of then, and
// the desk may have moved on (a round, a restart) while the page could not hear it.
export function useReloadWhenBack(connected: boolean, reload: () => void) {
  const was = useRef(connected);
  useEffect(() => {
    if (connected && !was.current) reload();
    was.current = connected;
  }, [connected, reload]);
}

// A name set into a sentence, kept apart so that right-to-left letters or direction marks in it
// do not turn the words around it.
export const isolated = (name: string) => `\u2068${name}\u2069`;

// ---- the team room ------------------------------------------------------------------------------

const ROLE_TEXT: Record<Role, 'roleView' | 'roleAnswer' | 'roleCommand'> = {
  view: 'roleView',
  answer: 'roleAnswer',
  command: 'roleCommand',
};

export function TeamRoom({
  team,
  texts,
  invoke,
  lang,
  connected = true,
}: {
  team: string;
  texts: Texts;
  invoke: Invoke;
  lang: string;
  connected?: boolean;
}) {
  const [view, setView] = useState<ShareView | null>(null);
  const [server, setServer] = useState<ServerPerson[]>([]);
  const [name, setName] = useState('');
  const [role, setRole] = useState<Role>('view');
  const [link, setLink] = useState<{ id: string; name: string; url: string } | null>(null);
  const [stopping, setStopping] = useState(false);
  const { busy, failure, act } = useAct(texts);

  const load = useCallback(async () => {
    const v = shareViewOf(await invoke('team_share', { team }));
    setView(v);
    if (v.room && v.signedIn) {
      const people = await invoke('team_people', { team }).catch(() => null);
      setServer(serverPeopleOf(people));
    } else setServer([]);
  }, [invoke, team]);
  useEffect(() => {
    void act('load', load);
  }, [act, load]);
  useReloadWhenBack(
    connected,
    useCallback(() => void act('load', load), [act, load]),
  );

  if (!view) return <PaneFailure text={failure} texts={texts} />;
  if (!view.room && !view.signedIn) return <SignedOut texts={texts} />;
  const nameOf = (id: string) => view.people.find((p) => p.id === id)?.name ?? '';

  if (!view.room) {
    return (
      <div className="share-pane" data-pane="team-room">
        <p className="field-hint">{texts.roomIntro}</p>
        <PaneFailure text={failure} texts={texts} />
        <button
          type="button"
          className="button button-primary"
          disabled={!!busy}
          onClick={() =>
            void act('start', async () => setView(shareViewOf(await invoke('team_share_start', { team }))))
          }
          data-action="start-sharing"
        >
          {busy === 'start' ? texts.busyNow : texts.startSharing}
        </button>
      </div>
    );
  }

  const invite = () =>
    act('invite', async () => {
      const answer = (await invoke('team_invite', { team, name, role })) as { id?: unknown; link?: unknown } | null;
      if (answer && typeof answer.link === 'string')
        setLink({ id: String(answer.id ?? ''), name: name.trim(), url: answer.link });
      setName('');
      await load();
    });
  const showLink = (id: string) =>
    act(`link:${id}`, async () => {
      const url = await invoke('team_link', { team, id });
      if (typeof url === 'string') setLink({ id, name: nameOf(id), url });
    });
  const allowButton = (id: string) => (
    <button
      type="button"
      className="button button-small button-primary"
      disabled={!!busy}
      onClick={() =>
        void act('allow', async () => {
          await invoke('team_allow', { team, id });
          await load();
        })
      }
      data-action="allow"
    >
      {texts.allowPerson}
    </button>
  );
  const waiting = new Set(server.filter((p) => p.waiting).map((p) => p.id));
  // People the team server lists that this computer did not invite (another computer's).
  const elsewhere = server.filter((p) => !view.people.some((q) => q.id === p.id));

  return (
    <div className="share-pane" data-pane="team-room">
      <div className="share-head">
        <span>
          {format(texts.roomShared, { plan: view.plan || 'free' })}
          {!view.signedIn && <span className="faint"> · {texts.notSignedInCloud}</span>}
        </span>
        <ConfirmInline
          asking={stopping}
          onAsk={() => setStopping(true)}
          onCancel={() => setStopping(false)}
          question={texts.stopSharingConfirm}
          label={texts.stopSharing}
          cancel={texts.cancel}
          disabled={!!busy}
          onConfirm={() =>
            void act('stop', async () => {
              await invoke('team_share_stop', { team });
              setStopping(false);
              setLink(null);
              await load();
            })
          }
          action="stop-sharing"
          small
        />
      </div>
      <PaneFailure text={failure} texts={texts} />
      <h4>{texts.roomPeople}</h4>
      {view.people.length === 0 && <p className="faint">{texts.roomNobody}</p>}
      <ul className="people">
        {view.people.map((p) => (
          <li key={p.id} className="person" data-person={p.id} data-online={p.online ? 'yes' : 'no'}>
            <span className={p.online ? 'online-dot online' : 'online-dot'} aria-hidden="true" />
            <span className="person-main">
              <bdi className="person-name">{p.name}</bdi>
              <span className="person-meta">
                {[
                  ROLES.includes(p.role as Role) ? texts[ROLE_TEXT[p.role as Role]] : p.role,
                  p.online ? texts.personOnline : texts.personOffline,
                  format(texts.invitedAt, { at: dateTime(p.at, lang) }),
                ].join(' · ')}
              </span>
            </span>
            {waiting.has(p.id) && allowButton(p.id)}
            <button
              type="button"
              className="button button-small"
              disabled={!!busy}
              onClick={() => void showLink(p.id)}
              data-action="person-link"
            >
              {texts.personLink}
            </button>
            <button
              type="button"
              className="button button-small button-quiet-danger"
              disabled={!!busy}
              onClick={() =>
                void act('remove', async () => {
                  await invoke('team_remove', { team, id: p.id });
                  if (link?.id === p.id) setLink(null);
                  await load();
                })
              }
              data-action="remove-person"
            >
              {texts.remove}
            </button>
          </li>
        ))}
        {elsewhere.map((p) => (
          <li key={p.id} className="person" data-person={p.id}>
            <span className="online-dot" aria-hidden="true" />
            <span className="person-main">
              <bdi className="person-name">{p.name || p.id}</bdi>
              <span className="person-meta">{texts.invitedElsewhere}</span>
            </span>
            {p.waiting && allowButton(p.id)}
          </li>
        ))}
      </ul>
      {link && (
        <div className="share-link" data-person-link={link.id}>
          <p className="field-hint">{format(texts.personLinkHint, { name: isolated(link.name || link.id) })}</p>
          <CopyLink url={link.url} texts={texts} name="person" />
        </div>
      )}
      <h4>{texts.invitePerson}</h4>
      <form
        className="invite-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (name.trim()) void invite();
        }}
      >
        <input
          className="input"
          value={name}
          placeholder={texts.personName}
          aria-label={texts.personName}
          onChange={(e) => setName(e.target.value)}
          data-field="person-name"
        />
        <select
          className="input"
          value={role}
          onChange={(e) => setRole(e.target.value as Role)}
          aria-label={texts.personRole}
          data-field="person-role"
        >
          {ROLES.map((r) => (
            <option key={r} value={r}>
              {texts[ROLE_TEXT[r]]}
            </option>
          ))}
        </select>
        <button type="submit" className="button button-primary" disabled={!!busy || !name.trim()} data-action="invite">
          {busy === 'invite' ? texts.busyNow : texts.invite}
        </button>
      </form>
      <p className="field-hint">{texts.rolesHint}</p>
      <button
        type="button"
        className="link-button"
        disabled={!!busy}
        onClick={() => void act('load', load)}
        data-action="refresh-room"
      >
        {texts.refresh}
      </button>
    </div>
  );
}

// ---- the progress page --------------------------------------------------------------------------

interface PreviewTask {
  id: number;
  title: string;
  status: string;
  who: string;
}

function previewOf(
  v: unknown,
): { project: string; by: string; done: number; total: number; tasks: PreviewTask[] } | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const tasks = (Array.isArray(o.tasks) ? o.tasks : []).flatMap((t) => {
    if (!t || typeof t !== 'object') return [];
    const r = t as Record<string, unknown>;
    return [
      {
        id: typeof r.id === 'number' ? r.id : 0,
        title: String(r.title ?? ''),
        status: String(r.status ?? ''),
        who: String(r.who ?? ''),
      },
    ];
  });
  const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
  return { project: String(o.project ?? ''), by: String(o.by ?? ''), done: n(o.done), total: n(o.total), tasks };
}

const STATUS_TEXT: Record<string, 'colTodo' | 'colDoing' | 'colReview' | 'colDone' | 'colBlocked'> = {
  todo: 'colTodo',
  doing: 'colDoing',
  review: 'colReview',
  done: 'colDone',
  blocked: 'colBlocked',
};

function ProgressPreview({ content, texts }: { content: unknown; texts: Texts }) {
  const p = previewOf(content);
  if (!p) return null;
  return (
    <div className="progress-preview" data-preview="">
      <div className="progress-preview-head">
        <strong>{p.project}</strong>
        {p.by && <span className="faint">{p.by}</span>}
      </div>
      <MeterBar share={p.total ? (p.done / p.total) * 100 : 0} />
      <p className="faint">{format(texts.progressDone, { done: p.done, total: p.total })}</p>
      <ul className="progress-tasks">
        {p.tasks.slice(0, 12).map((t) => (
          <li key={t.id} data-status={t.status}>
            <span className="badge">{STATUS_TEXT[t.status] ? texts[STATUS_TEXT[t.status]] : t.status}</span>
            <span className="progress-task-title">{t.title}</span>
            {t.who && <span className="faint">{t.who}</span>}
          </li>
        ))}
      </ul>
      {p.tasks.length > 12 && <p className="faint">{format(texts.progressMore, { n: p.tasks.length - 12 })}</p>}
    </div>
  );
}

export function ProgressPage({
  team,
  texts,
  invoke,
  lang,
}: {
  team: string;
  texts: Texts;
  invoke: Invoke;
  lang: string;
}) {
  const [state, setState] = useState<ProgressState | null>(null);
  const [by, setBy] = useState('');
  const [members, setMembers] = useState(true);
  const { busy, failure, act } = useAct(texts);
  const load = useCallback(async () => {
    const s = progressStateOf(await invoke('progress_state', { team }));
    setState(s);
    setBy(s.by);
    setMembers(s.members);
  }, [invoke, team]);
  useEffect(() => {
    void act('load', load);
  }, [act, load]);

  if (!state) return <PaneFailure text={failure} texts={texts} />;
  const changed = by.trim() !== state.by || members !== state.members;

  return (
    <div className="share-pane" data-pane="progress">
      <p className="field-hint">{texts.progressIntro}</p>
      {!state.signedIn && <SignedOut texts={texts} />}
      <label className="field">
        <span className="field-label">{texts.progressBy}</span>
        <input
          className="input"
          value={by}
          maxLength={200}
          placeholder={texts.progressByHint}
          onChange={(e) => setBy(e.target.value)}
          data-field="progress-by"
        />
      </label>
      <label className="check">
        <input
          type="checkbox"
          checked={members}
          onChange={(e) => setMembers(e.target.checked)}
          data-field="progress-members"
        />
        <span>{texts.progressMembers}</span>
      </label>
      <PaneFailure text={failure} texts={texts} />
      {state.url ? (
        <>
          <CopyLink url={state.url} texts={texts} name="progress" />
          <div className="share-actions">
            <button
              type="button"
              className="button button-primary"
              disabled={!!busy || !changed}
              onClick={() =>
                void act('shown', async () => {
                  await invoke('progress_shown', { team, by, members });
                  await load();
                })
              }
              data-action="progress-shown"
            >
              {texts.progressSaveShown}
            </button>
            <button
              type="button"
              className="button button-quiet-danger"
              disabled={!!busy}
              onClick={() =>
                void act('stop', async () => {
                  await invoke('progress_stop', { team });
                  await load();
                })
              }
              data-action="progress-stop"
            >
              {texts.progressStop}
            </button>
          </div>
        </>
      ) : (
        state.signedIn && (
          <button
            type="button"
            className="button button-primary"
            disabled={!!busy}
            onClick={() =>
              void act('share', async () => {
                await invoke('progress_share', { team, by, members });
                await load();
              })
            }
            data-action="progress-share"
          >
            {busy === 'share' ? texts.busyNow : texts.progressShare}
          </button>
        )
      )}
      <h4>{texts.progressPreview}</h4>
      <ProgressPreview content={state.preview} texts={texts} />
      {state.signedIn && (
        <>
          <h4>{texts.progressOthers}</h4>
          <PaneFailure text={state.error} texts={texts} />
          {state.others.length === 0 && !state.error && <p className="faint">{texts.progressNoOthers}</p>}
          <ul className="people">
            {state.others.map((o) => (
              <li key={o.id} className="person" data-page={o.id}>
                <span className="person-main">
                  <bdi className="person-name">{o.label || o.id}</bdi>
                  <span className="person-meta">
                    {[
                      o.createdAt ? format(texts.madeAt, { at: dateTime(o.createdAt, lang) }) : '',
                      o.updatedAt ? format(texts.updatedAt, { at: dateTime(o.updatedAt, lang) }) : '',
                    ]
                      .filter(Boolean)
                      .join(' · ')}
                  </span>
                </span>
                <button
                  type="button"
                  className="button button-small button-quiet-danger"
                  disabled={!!busy}
                  onClick={() =>
                    void act('stop-other', async () => {
                      await invoke('progress_stop_other', { id: o.id });
                      await load();
                    })
                  }
                  data-action="progress-stop-other"
                >
                  {texts.stop}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}
