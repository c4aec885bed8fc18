// A project's team in the cloud: setting it up with a Claude token, starting and stopping it,
// forgetting it, its room (what the cloud team last sent, asked again while the room is open),
// a message to it, and taking its work in. Also bringing a project of the cloud space here.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { bringCalls, cloudTeamCalls, useCloudRoom } from '../hooks/rooms';
import type { Invoke } from '../ipcCore';
import type { Brought, CloudRoom, SpaceProject, TakenIn } from '../sharing';
import { dateTime } from '../room';
import { format, type Texts } from '../texts';
import { ConfirmInline } from './parts';
import { PaneFailure, SignedOut, useAct, useReloadWhenBack } from './Sharing';

// The cloud's word for a project's state in the page's language; a word this page does not know yet
// is shown as the server gave it.
function stateText(state: string, texts: Texts): string {
  if (state === 'set-up') return texts.cloudStateSetUp;
  if (state === 'running') return texts.cloudStateRunning;
  if (state === 'stopped') return texts.cloudStateStopped;
  return state;
}

// The room is asked again this often while it is open: the cloud sends no event to this computer.
const ROOM_POLL_MS = 5000;

function RoomView({ team, texts, invoke, lang }: { team: string; texts: Texts; invoke: Invoke; lang: string }) {
  const [room, setRoom] = useState<CloudRoom | null | undefined>(undefined);
  const [error, setError] = useState('');
  const [message, setMessage] = useState('');
  // What the owner sent while the room is open: shown as sent until the cloud team's own lines
  // take it up, so a message never just vanishes.
  const [sent, setSent] = useState<Array<{ text: string; at: number }>>([]);
  const { busy, failure, act } = useAct(texts);
  const poll = useCloudRoom(
    invoke,
    team,
    ROOM_POLL_MS,
    (next) => {
      setRoom(next);
      setError('');
    },
    setError,
  );
  const send = () =>
    act('send', async () => {
      const text = message.trim();
      await cloudTeamCalls(invoke, team).send(text);
      setSent((was) => [...was.slice(-9), { text, at: Date.now() }]);
      setMessage('');
      await poll.current?.now();
    });
  return (
    <div className="cloud-room" data-cloud-room="">
      <PaneFailure text={error} texts={texts} />
      {room === null && <p className="faint">{texts.cloudRoomEmpty}</p>}
      {room && (
        <>
          <p className="faint">
            {[
              room.status,
              room.updatedAt
                ? format(texts.updatedAt, {
                    at: dateTime(room.updatedAt * (room.updatedAt < 1e11 ? 1000 : 1), lang),
                  })
                : '',
            ]
              .filter(Boolean)
              .join(' · ')}
          </p>
          {room.members.length > 0 && (
            <ul className="people">
              {room.members.map((m, i) => (
                <li key={i} className="person">
                  <span className="person-main">
                    <bdi className="person-name">{m.name}</bdi>
                    <bdi className="person-meta">{m.state}</bdi>
                  </span>
                </li>
              ))}
            </ul>
          )}
          <ul className="room-lines">
            {room.lines.slice(-30).map((l, i) => (
              <li key={i}>
                {/* Each part in its own direction: a right-to-left line cannot reorder the name. */}
                {l.who && (
                  <strong>
                    <bdi>{l.who}</bdi>:{' '}
                  </strong>
                )}
                <bdi>{l.text}</bdi>
              </li>
            ))}
          </ul>
        </>
      )}
      {sent.length > 0 && (
        <ul className="room-lines" data-sent="">
          {sent.map((m, i) => (
            <li key={i}>
              <strong>
                <bdi>{texts.you}</bdi>:{' '}
              </strong>
              <bdi>{m.text}</bdi> <span className="faint">· {dateTime(m.at, lang)}</span>
            </li>
          ))}
        </ul>
      )}
      {sent.length > 0 && (
        <p className="faint" role="status" data-note="cloud-sent">
          {texts.cloudSent}
        </p>
      )}
      <form
        className="invite-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (message.trim()) void send();
        }}
      >
        <input
          className="input"
          value={message}
          placeholder={texts.cloudMessage}
          aria-label={texts.cloudMessage}
          onChange={(e) => setMessage(e.target.value)}
          data-field="cloud-message"
        />
        <button
          type="submit"
          className="button button-primary"
          disabled={!!busy || !message.trim()}
          data-action="cloud-send"
        >
          {texts.send}
        </button>
      </form>
      <PaneFailure text={failure} texts={texts} />
    </div>
  );
}

export function CloudTeam({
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
  const [signed, setSigned] = useState<boolean | null>(null);
  const [entry, setEntry] = useState<{ state: string } | null>(null);
  const [stateError, setStateError] = useState('');
  const [token, setToken] = useState('');
  const [roomOpen, setRoomOpen] = useState(false);
  const [forgetting, setForgetting] = useState(false);
  const [taken, setTaken] = useState<TakenIn | null>(null);
  const { busy, failure, act } = useAct(texts);
  const calls = useMemo(() => cloudTeamCalls(invoke, team), [invoke, team]);
  const load = useCallback(async () => {
    const got = await calls.load();
    setSigned(got.signed);
    if (!got.signed) return;
    if (got.entry !== undefined) setEntry(got.entry);
    setStateError(got.error ?? '');
  }, [calls]);
  useEffect(() => {
    void act('load', load);
  }, [act, load]);
  useReloadWhenBack(
    connected,
    useCallback(() => void act('load', load), [act, load]),
  );

  if (signed === null) return <PaneFailure text={failure} texts={texts} />;
  if (!signed) return <SignedOut texts={texts} />;
  // Start, stop and forget act on a cloud team that is set up; before that there is none to act on.
  const unset = !entry;
  const step = (name: string, call: () => Promise<unknown>) =>
    act(name, async () => {
      await call();
      await load();
    });

  return (
    <div className="share-pane" data-pane="cloud-team">
      <p className="field-hint">{texts.cloudIntro}</p>
      <p data-cloud-state={entry?.state ?? ''}>
        {entry ? format(texts.cloudStateLine, { state: stateText(entry.state, texts) }) : texts.cloudNotSetUp}
      </p>
      <PaneFailure text={stateError} texts={texts} />
      <h4>{texts.cloudSetUp}</h4>
      <p className="field-hint">{texts.cloudTokenHint}</p>
      <div className="invite-form">
        <input
          className="input mono"
          type="password"
          autoComplete="off"
          spellCheck={false}
          value={token}
          placeholder={texts.cloudToken}
          aria-label={texts.cloudToken}
          onChange={(e) => setToken(e.target.value)}
          data-field="claude-token"
        />
        <button
          type="button"
          className="button"
          disabled={!!busy}
          onClick={() => void act('token', calls.claudeToken)}
          data-action="claude-token"
        >
          {texts.cloudGetToken}
        </button>
      </div>
      <div className="share-actions">
        <button
          type="button"
          className="button button-primary"
          disabled={!!busy}
          onClick={() =>
            void step('setup', async () => {
              await calls.setup(token);
              // The token is the cloud's from here on; the page keeps no copy.
              setToken('');
            })
          }
          data-action="cloud-setup"
        >
          {busy === 'setup' ? texts.busyNow : texts.cloudSetUpButton}
        </button>
        <button
          type="button"
          className="button"
          disabled={!!busy || unset}
          onClick={() => void step('start', calls.start)}
          data-action="cloud-start"
        >
          {busy === 'start' ? texts.busyNow : texts.cloudStart}
        </button>
        <button
          type="button"
          className="button"
          disabled={!!busy || unset}
          onClick={() => void step('stop', calls.stop)}
          data-action="cloud-stop"
        >
          {texts.cloudStop}
        </button>
        <ConfirmInline
          asking={forgetting}
          onAsk={() => setForgetting(true)}
          onCancel={() => setForgetting(false)}
          question={texts.cloudForgetConfirm}
          label={texts.cloudForget}
          cancel={texts.cancel}
          disabled={!!busy || unset}
          onConfirm={() =>
            void step('forget', async () => {
              await calls.forget();
              setForgetting(false);
              setRoomOpen(false);
            })
          }
          action="cloud-forget"
        />
      </div>
      <PaneFailure text={failure} texts={texts} />
      <h4>
        {texts.cloudRoom}
        <button type="button" className="link-button" onClick={() => setRoomOpen(!roomOpen)} data-action="cloud-room">
          {roomOpen ? texts.cloudRoomClose : texts.cloudRoomOpen}
        </button>
      </h4>
      {roomOpen && <RoomView team={team} texts={texts} invoke={invoke} lang={lang} />}
      <h4>{texts.cloudTakeIn}</h4>
      <p className="field-hint">{texts.cloudTakeInHint}</p>
      <button
        type="button"
        className="button"
        disabled={!!busy}
        onClick={() => void act('take', async () => setTaken(await calls.takeIn()))}
        data-action="cloud-take-in"
      >
        {busy === 'take' ? texts.busyNow : texts.cloudTakeInButton}
      </button>
      {taken && (
        <p className="status" role="status" data-taken-in="">
          {[
            taken.done.length
              ? format(texts.cloudTakenDone, { parts: taken.done.join(', ') })
              : texts.cloudTakenNothing,
            taken.branches.length ? format(texts.cloudTakenBranches, { branches: taken.branches.join(', ') }) : '',
            taken.folder ? format(texts.cloudTakenFolder, { folder: taken.folder }) : '',
            taken.kept ? format(texts.cloudTakenKept, { folder: taken.kept }) : '',
          ]
            .filter(Boolean)
            .join(' ')}
        </p>
      )}
    </div>
  );
}

// ---- bringing a project of the cloud space here -------------------------------------------------

// What a bring did, in one line.
function broughtText(b: Brought, texts: Texts): string {
  return [
    format(texts.broughtInto, { folder: b.folder, n: b.files }),
    b.skipped ? format(texts.broughtSkipped, { n: b.skipped }) : '',
    b.git ? '' : texts.broughtNoGit,
  ]
    .filter(Boolean)
    .join(' ');
}

// One project of the cloud space brought onto this computer, into a new folder inside the parent
// folder the owner types or chooses.
export function BringHere({
  project,
  texts,
  invoke,
  onBrought,
}: {
  project: SpaceProject;
  texts: Texts;
  invoke: Invoke;
  onBrought?: (said: string) => void;
}) {
  const [parent, setParent] = useState('');
  const [brought, setBrought] = useState<Brought | null>(null);
  const { busy, failure, act } = useAct(texts);
  const choose = () =>
    act('choose', async () => {
      const path = await bringCalls(invoke).chooseParent(texts.bringChooseParent, parent);
      if (path) setParent(path);
    });
  const bring = () =>
    act('bring', async () => {
      const b = await bringCalls(invoke).bring(project.team, parent.trim());
      setBrought(b);
      onBrought?.(broughtText(b, texts));
    });
  return (
    <div className="bring-here" data-bring={project.team}>
      <div className="invite-form">
        <input
          className="input mono"
          value={parent}
          placeholder={texts.bringParent}
          aria-label={texts.bringParent}
          spellCheck={false}
          onChange={(e) => setParent(e.target.value)}
          data-field="bring-parent"
        />
        <button type="button" className="button button-small" disabled={!!busy} onClick={() => void choose()}>
          {texts.bringChoose}
        </button>
        <button
          type="button"
          className="button button-small button-primary"
          disabled={!!busy || !parent.trim()}
          onClick={() => void bring()}
          data-action="bring-here"
        >
          {busy === 'bring' ? texts.busyNow : texts.bringHere}
        </button>
      </div>
      <PaneFailure text={failure} texts={texts} />
      {brought && (
        <p className="status" role="status" data-brought="">
          {broughtText(brought, texts)}
        </p>
      )}
    </div>
  );
}
