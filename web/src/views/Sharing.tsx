// Sharing a project: its team room (people invited by link, each with a role); its progress page
// for people outside the program is in Progress.tsx. Both live in the project's settings and read
// the desk each time they open and after each action, since the room and the server change without
// an event. Also the pieces the sharing panes share.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { teamRoomCalls } from '../hooks/rooms';
import type { Invoke } from '../ipcCore';
import { failureText } from '../offline';
import { ROLES, type Role, type ServerPerson, type ShareView } from '../sharing';
import { dateTime } from '../room';
import { format, type Texts } from '../texts';
import { ConfirmInline, copyToClipboard } from './parts';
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
        onClick={() => void copyToClipboard(url).then((ok) => setCopied(ok ? 'yes' : 'no'))}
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

// A time of today with its seconds: a read again a moment later reads differently.
function timeOf(ms: number, lang: string): string {
  try {
    return new Date(ms).toLocaleTimeString(lang || 'en');
  } catch {
    return new Date(ms).toLocaleTimeString('en');
  }
}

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
  // When the room was last read, so a Refresh with nothing new still says it looked.
  const [readAt, setReadAt] = useState(0);
  const { busy, failure, act } = useAct(texts);
  const calls = useMemo(() => teamRoomCalls(invoke, team), [invoke, team]);

  const load = useCallback(async () => {
    const { view: v, server: people } = await calls.load();
    setView(v);
    setServer(people);
    setReadAt(Date.now());
  }, [calls]);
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
          onClick={() => void act('start', async () => setView(await calls.start()))}
          data-action="start-sharing"
        >
          {busy === 'start' ? texts.busyNow : texts.startSharing}
        </button>
      </div>
    );
  }

  const invite = () =>
    act('invite', async () => {
      const answer = await calls.invite(name, role);
      if (answer) setLink({ id: answer.id, name: name.trim(), url: answer.link });
      setName('');
      await load();
    });
  const showLink = (id: string) =>
    act(`link:${id}`, async () => {
      const url = await calls.link(id);
      if (url !== null) setLink({ id, name: nameOf(id), url });
    });
  const allowButton = (id: string) => (
    <button
      type="button"
      className="button button-small button-primary"
      disabled={!!busy}
      onClick={() =>
        void act('allow', async () => {
          await calls.allow(id);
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
              await calls.stop();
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
                  await calls.remove(p.id);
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
      {readAt > 0 && (
        <span className="field-hint" role="status" data-read-at="">
          {' '}
          {format(texts.updatedAt, { at: timeOf(readAt, lang) })}
        </span>
      )}
    </div>
  );
}

// ---- the progress page --------------------------------------------------------------------------
