import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { asAuthPicture } from '../accounts';
import type { Invoke } from '../ipcCore';
import { failureText } from '../offline';
import { pathsKey, programMissing, programRows, type ProgramAction, type ProgramRow, type Tools } from '../programs';
import { providerName } from '../projects';
import { projectCards, type MemberCard, type ProjectCard } from '../projects';
import type { PageState } from '../store';
import { stateText } from '../room';
import { memberMarks, useOwnerNeeds } from '../needs';
import { needsOwner, type Outcome, type Streams } from '../stream';
import type { OwnerWait } from '../waiting';
import { attentionText } from './attention';
import { countText, type Texts } from '../texts';
import type { MemberStatus } from '../types';
import './AllProjects.css';
import { useProjectCalls } from '../hooks/addProject';
import { ProgramMissingBadge } from './parts';

function initials(name: string): string {
  const letters = [...name.trim()].filter((ch) => /\p{L}|\p{N}/u.test(ch));
  return (letters[0] ?? '?').toUpperCase();
}

function Member({
  member,
  state,
  outcome,
  waits,
  missing,
  texts,
}: {
  member: MemberCard;
  state?: MemberStatus;
  outcome?: Outcome;
  waits: boolean;
  missing: boolean;
  texts: Texts;
}) {
  const phase = waits ? 'waits' : state?.running ? 'running' : (state?.queued ?? 0) > 0 ? 'queued' : 'idle';
  const attention = !state?.running && !waits && needsOwner(outcome);
  return (
    <li
      className="member"
      data-member={member.id}
      data-attention={attention ? outcome : undefined}
      data-waits={waits ? 'yes' : undefined}
      data-missing={missing ? 'yes' : undefined}
    >
      <span className="side-avatar">
        <span className="avatar" style={{ backgroundColor: member.color }} aria-hidden="true">
          {initials(member.name)}
        </span>
        <span className={`state-dot state-${attention ? 'attention' : phase}`} aria-hidden="true" />
      </span>
      <span className="member-main">
        <span className="member-name">
          {member.name}
          {member.boss && <span className="badge">{texts.boss}</span>}
          {missing && <ProgramMissingBadge provider={member.providerId} texts={texts} />}
        </span>
        <span className="member-meta">
          <span className="provider">{member.provider}</span>
          <span className="sep" aria-hidden="true">
            ·
          </span>
          <span className={member.modelIsDefault ? 'model model-default' : 'model'}>{member.model}</span>
        </span>
      </span>
      {attention ? (
        <span className="member-state member-state-attention">{attentionText(outcome, texts)}</span>
      ) : (
        phase !== 'idle' && (
          <span className={`member-state member-state-${phase}`}>
            {stateText({ running: !!state?.running, queued: state?.queued ?? 0, waits }, texts)}
          </span>
        )
      )}
    </li>
  );
}

function Project({
  card,
  status,
  outcomes,
  waits,
  texts,
  missing,
  tools,
  onOpen,
  onSettings,
}: {
  card: ProjectCard;
  waits: Map<string, OwnerWait>;
  missing: boolean;
  tools: Tools | null;
  status: Record<string, MemberStatus>;
  outcomes: Map<string, { outcome: Outcome }>;
  texts: Texts;
  onOpen: () => void;
  onSettings: () => void;
}) {
  return (
    <article className="card" data-project={card.id}>
      <header className="card-head">
        <h2 className="card-title">
          <button type="button" className="card-open" onClick={onOpen} title={texts.openRoom}>
            {card.name}
          </button>
        </h2>
        <span className="card-count">{card.memberCount}</span>
        <button
          type="button"
          className="link-button card-settings"
          title={texts.projectSettings}
          onClick={onSettings}
          data-action="project-settings"
        >
          {texts.appSettings}
        </button>
      </header>
      <p
        className={card.hasFolder ? (missing ? 'folder folder-missing' : 'folder') : 'folder folder-none'}
        title={card.hasFolder ? card.folder : undefined}
      >
        <span className="folder-icon" aria-hidden="true" />
        <span className="visually-hidden">{texts.folder}: </span>
        <span className="folder-path">{card.folder}</span>
        {missing && <span className="badge badge-missing">{texts.folderMissingShort}</span>}
      </p>
      {card.members.length > 0 ? (
        <ul className="members" aria-label={texts.members}>
          {card.members.map((m, i) => (
            <Member
              key={m.id || i}
              member={m}
              state={status[`${card.id}/${m.id}`]}
              outcome={outcomes.get(m.id)?.outcome}
              waits={waits.has(`${card.id}/${m.id}`)}
              missing={programMissing(tools, m.providerId)}
              texts={texts}
            />
          ))}
        </ul>
      ) : (
        <p className="members-none">
          {texts.noMembers}{' '}
          <button type="button" className="link-button" onClick={onSettings}>
            {texts.addMember}
          </button>
        </p>
      )}
    </article>
  );
}

const ACTION_TEXT: Record<ProgramAction, 'actInstall' | 'actLogin' | 'setPath'> = {
  install: 'actInstall',
  login: 'actLogin',
  path: 'setPath',
};

// The first run: which AI programs this computer has and whether they are signed in, with the step
// each one needs next.
function FirstPrograms({
  invoke,
  texts,
  paths,
  onSetPath,
}: {
  invoke: Invoke;
  texts: Texts;
  paths: string;
  onSetPath: (program: string) => void;
}) {
  const [rows, setRows] = useState<ProgramRow[] | null>(null);
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState(false);
  const projects = useProjectCalls({ invoke });
  // The language's texts as they are when a read fails, without asking again when it changes.
  const textsRef = useRef(texts);
  textsRef.current = texts;
  const load = useCallback(
    () =>
      projects.programs().then(
        (v) => setRows(programRows(asAuthPicture(v))),
        (err) => setNote(failureText(err, textsRef.current)),
      ),
    [projects],
  );
  // Read again whenever the saved paths change, so a path set in Settings shows at once.
  useEffect(() => void load(), [load, paths]);
  const act = async (row: ProgramRow, action: ProgramAction) => {
    if (action === 'path') return onSetPath(row.id);
    setBusy(true);
    try {
      setNote(await projects.programAction(row.id, action));
      await load();
    } catch (err) {
      setNote(failureText(err, texts));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="first-programs" aria-label={texts.programs}>
      <h3>{texts.programs}</h3>
      <p className="first-hint">{texts.programsFirst}</p>
      {rows === null ? (
        <p className="first-hint">{texts.checking}</p>
      ) : (
        <ul>
          {rows.map((r) => (
            <li key={r.id} className="first-program" data-program={r.id} data-state={r.state}>
              <span className="first-dot" aria-hidden="true" />
              <span className="first-name">{providerName(r.id)}</span>
              <span className="first-state" title={r.version || undefined}>
                {r.state === 'missing'
                  ? texts.notFound
                  : [texts.found, r.state === 'ready' ? texts.signedIn : texts.notSignedIn].join(' · ')}
              </span>
              <span className="first-actions">
                {r.actions.map((a) => (
                  <button
                    key={a}
                    type="button"
                    className="button button-small"
                    disabled={busy}
                    onClick={() => void act(r, a)}
                    data-action={`program-${a}`}
                  >
                    {texts[ACTION_TEXT[a]]}
                  </button>
                ))}
              </span>
            </li>
          ))}
        </ul>
      )}
      {note && (
        <p className="first-hint first-note" role="status">
          {note}
        </p>
      )}
    </div>
  );
}

export function AllProjects({
  state,
  texts,
  streams,
  onRetry,
  onOpen,
  onNew,
  onOpenFolder,
  onSettings,
  invoke,
  onAppSettings,
  tools,
}: {
  state: PageState;
  texts: Texts;
  streams: Streams;
  onRetry: () => void;
  onOpen: (project: string) => void;
  onNew: () => void;
  onOpenFolder: () => void;
  onSettings: (project: string) => void;
  invoke: Invoke;
  onAppSettings: (program?: string) => void;
  // The program check, to mark members whose program is missing.
  tools: Tools | null;
}) {
  // Who waits for the owner, from the desk's live approvals and questions.
  const waits = useOwnerNeeds(state.snapshot).waits;

  const status = state.snapshot?.status ?? {};
  const cards = state.phase === 'ready' ? projectCards(state.config, status, texts) : [];
  const ids = cards
    .map((c) => c.id)
    .filter(Boolean)
    .join('\n');

  // Each project's log tells how its members' last turns ended.
  useEffect(() => {
    for (const id of ids.split('\n')) if (id) void streams.open(id);
  }, [ids, streams]);
  const all = useSyncExternalStore(streams.subscribe, () => streams.all());
  const snap = state.snapshot;
  const outcomes = useMemo(() => {
    const out = new Map<string, Map<string, { outcome: Outcome }>>();
    for (const id of ids.split('\n')) if (id) out.set(id, memberMarks(id, all.get(id)?.records ?? [], snap));
    return out;
  }, [all, ids, snap]);
  const none = new Map<string, { outcome: Outcome }>();
  const missingFolders = Array.isArray(state.snapshot?.missing_folders) ? state.snapshot.missing_folders : [];

  return (
    <main className="home">
      <div className="home-head">
        <h1>{texts.allProjects}</h1>
        {state.phase === 'ready' && cards.length > 0 && (
          <span className="home-count">{countText(texts, 'projectCount', cards.length)}</span>
        )}
        {state.phase === 'ready' && cards.length > 0 && (
          <span className="home-actions">
            <button type="button" className="button button-small" onClick={onOpenFolder} data-action="open-folder">
              {texts.openFolder}
            </button>
            <button type="button" className="button button-small button-primary" onClick={onNew}>
              {texts.newProject}
            </button>
          </span>
        )}
      </div>
      {state.phase === 'loading' && (
        <p className="status" role="status">
          {texts.loading}
        </p>
      )}
      {state.phase === 'failed' && (
        <div className="notice notice-error" role="alert">
          <strong>{texts.loadFailed}</strong>
          <span className="notice-text">{state.error}</span>
          <button type="button" className="button" onClick={onRetry}>
            {texts.retry}
          </button>
        </div>
      )}
      {state.phase === 'ready' && cards.length === 0 && (
        <section className="empty">
          <div className="empty-art" aria-hidden="true" />
          <h2>{texts.emptyTitle}</h2>
          <p>{texts.emptyBody}</p>
          <div className="empty-actions">
            <button type="button" className="button button-primary" onClick={onNew} data-action="empty-new">
              {texts.newProject}
            </button>
            <button type="button" className="button" onClick={onOpenFolder} data-action="empty-open">
              {texts.openFolder}
            </button>
          </div>
          <FirstPrograms
            invoke={invoke}
            texts={texts}
            paths={pathsKey(state.config.settings)}
            onSetPath={onAppSettings}
          />
        </section>
      )}
      {cards.length > 0 && (
        <section className="grid">
          {cards.map((card, i) => (
            <Project
              key={card.id || i}
              card={card}
              status={status}
              waits={waits}
              outcomes={outcomes.get(card.id) ?? none}
              texts={texts}
              missing={missingFolders.includes(card.id)}
              tools={tools}
              onOpen={() => onOpen(card.id)}
              onSettings={() => onSettings(card.id)}
            />
          ))}
        </section>
      )}
    </main>
  );
}
