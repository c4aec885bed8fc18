// The Command Room: projects and members with their live state on the left, the chosen project's
// stream in the middle, the composer under it.
import { useProjectCalls } from '../hooks/addProject';
import { programMissing, type Tools } from '../programs';
import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import type { Invoke } from '../ipcCore';
import { failureText } from '../offline';
import { projectRelative, requestOpenFile } from '../openFile';
import { defaultTarget, isPaused, roomMembers, teamsOf, waitingRecords } from '../room';
import { memberMarks, useOwnerNeeds } from '../needs';
import type { PageState } from '../store';
import type { Streams } from '../stream';
import { countText, format, type Texts } from '../texts';
import { Composer } from './Composer';
import { MemberControls } from './MemberControls';
import { TeamControlsButton } from './TeamControls';
import { StreamView, type StreamContext } from './StreamView';
import { WaitingPanel, waitingCount, type WaitingLists } from './WaitingPanel';
import { asApprovals, asLimits, asQuestionSets, heldMessages, openAskIds, type OwnerWait } from '../waiting';
import { providerName } from '../projects';
import { teamCalls, useTeamCalls } from '../hooks/team';
import { MemberRow } from './MemberRow';
import './CommandRoom.css';

export function CommandRoom({
  state,
  texts,
  streams,
  invoke,
  onRefresh,
  team,
  onTeam,
  onTo,
  onSettings,
  onOpenDesign,
  pick: picked,
  tools,
  onProgramPath,
}: {
  state: PageState;
  texts: Texts;
  streams: Streams;
  invoke: Invoke;
  onRefresh: () => void;
  team: string;
  onTeam: (id: string) => void;
  onTo: (team: string, member: string) => void; // keeps the composer's recipient in the store
  onSettings: (team: string, section: 'general' | 'members') => void;
  onOpenDesign?: () => void;
  pick?: { team: string; member: string; n: number } | null; // a member chosen elsewhere (the palette)
  tools: Tools | null; // the program check, to mark members whose program is missing
  onProgramPath: (program: string) => void; // Settings at that program's path field
}) {
  const teams = teamsOf(state.config);
  const snapshotStatus = state.snapshot?.status;
  const status = useMemo(() => snapshotStatus ?? {}, [snapshotStatus]);
  const current = teams.find((t) => t.id === team) ?? null;
  const calls = useTeamCalls(invoke, current?.id ?? '');
  const programCalls = useProjectCalls({ invoke });
  useEffect(() => {
    if (picked) onTo(picked.team, picked.member);
  }, [picked, onTo]);
  const [failure, setFailure] = useState<{ title: string; text: string } | null>(null);
  const [pausing, setPausing] = useState(false);
  const paused = isPaused(state.snapshot, current?.id ?? '');
  const missing = new Set(Array.isArray(state.snapshot?.missing_folders) ? state.snapshot.missing_folders : []);

  useEffect(() => setFailure(null), [current?.id]);

  const stop = useCallback(
    async (teamId: string, agent: string) => {
      try {
        await teamCalls(invoke, teamId).stop(agent);
        setFailure(null);
      } catch (err) {
        setFailure({ title: texts.stopFailed, text: failureText(err, texts) });
      } finally {
        onRefresh();
      }
    },
    [invoke, onRefresh, texts],
  );

  const togglePause = async () => {
    if (!current || pausing) return;
    setPausing(true);
    try {
      await calls.setPaused(!paused);
      setFailure(null);
    } catch (err) {
      setFailure({ title: texts.pauseFailed, text: failureText(err, texts) });
    } finally {
      setPausing(false);
      onRefresh();
    }
  };

  // Who waits for the owner, from the desk's live approvals and questions.
  const waits = useOwnerNeeds(state.snapshot).waits;
  const openAsks = useMemo(
    () => openAskIds(state.snapshot?.approvals, state.snapshot?.questions),
    [state.snapshot?.approvals, state.snapshot?.questions],
  );
  const currentWaits = useMemo(() => {
    const out = new Map<string, OwnerWait>();
    for (const [key, kind] of waits)
      if (current && key.startsWith(`${current.id}/`)) out.set(key.slice(current.id.length + 1), kind);
    return out;
  }, [waits, current]);

  // Without a choice, the first project opens.
  useEffect(() => {
    if (state.phase === 'ready' && !current && teams.length > 0) onTeam(teams[0].id);
  }, [state.phase, current, teams, onTeam]);

  useEffect(() => {
    if (current) void streams.open(current.id);
  }, [current, streams]);

  const subscribe = streams.subscribe;
  const stream = useSyncExternalStore(subscribe, () => streams.get(current?.id ?? ''));

  const members = useMemo(() => (current ? roomMembers(current, status, texts) : []), [current, status, texts]);
  // A chosen member that has left the project gives way to the boss, and the composer says so.
  const target = defaultTarget(members, current ? (state.to?.[current.id] ?? '') : '');
  const pick = useCallback(
    (teamId: string, member: string) => {
      onTo(teamId, member);
      onTeam(teamId);
    },
    [onTeam, onTo],
  );

  const teamId = current?.id ?? '';
  const folder = current?.cwd ?? '';
  const ctx: StreamContext = useMemo(
    () => ({
      texts,
      lang: state.lang,
      members: new Map(members.map((m) => [m.id, m])),
      promptSystem: calls.promptSystem,
      picture: calls.picture,
      retry: (agent, prompt) =>
        invoke('send_user', {
          team: teamId,
          agent,
          text: prompt.text,
          ...(prompt.attachments.length ? { attachments: prompt.attachments } : {}),
        }),
      showChange: (path) => requestOpenFile({ team: teamId, path, diff: true }),
      projectPath: (path) => projectRelative(folder, path),
      shownPath: (path, agent) =>
        projectRelative(folder, path) ??
        projectRelative(current?.agents?.find((a) => a.id === agent)?.cwd ?? '', path) ??
        path,
      installProgram: (program: string) => programCalls.programAction(program, 'install'),
      setProgramPath: onProgramPath,
    }),
    [texts, state.lang, members, calls, invoke, teamId, folder, current, programCalls, onProgramPath],
  );
  const runningIds = useMemo(() => new Set(members.filter((m) => m.running).map((m) => m.id)), [members]);
  const waitingIds = useMemo(() => waitingRecords(members), [members]);
  const snap = state.snapshot;
  const outcomes = useMemo(
    () => memberMarks(current?.id ?? '', stream.records, snap),
    [current?.id, stream.records, snap],
  );
  const waiting: WaitingLists = useMemo(() => {
    const id = current?.id ?? '';
    return {
      approvals: asApprovals(snap?.approvals).filter((a) => a.team === id),
      questions: asQuestionSets(snap?.questions).filter((q) => q.team === id),
      held: current ? heldMessages(stream.records) : [],
      limits: asLimits(snap?.limits),
    };
  }, [snap?.approvals, snap?.questions, snap?.limits, stream.records, current]);
  const memberName = useCallback((id: string) => members.find((m) => m.id === id)?.name || id, [members]);
  const hasWaiting = current !== null && waitingCount(waiting) > 0;

  return (
    <div className={hasWaiting ? 'room room-with-waiting' : 'room'}>
      <aside className="side" aria-label={texts.projects}>
        <div className="side-head">{texts.projects}</div>
        <ul className="side-projects">
          {teams.map((t) => {
            const list = roomMembers(t, status, texts);
            const open = t.id === current?.id;
            const busy = list.some((m) => m.running);
            return (
              <li key={t.id} className={open ? 'side-project side-project-open' : 'side-project'}>
                <button
                  type="button"
                  className="side-project-button"
                  aria-current={open ? 'page' : undefined}
                  onClick={() => onTeam(t.id)}
                  data-project={t.id}
                >
                  <span
                    className={busy ? 'side-project-dot side-project-busy' : 'side-project-dot'}
                    aria-hidden="true"
                  />
                  <span className="side-project-name">{t.name?.trim() || texts.unnamedProject}</span>
                  {isPaused(state.snapshot, t.id) && <span className="badge badge-paused">{texts.pausedBadge}</span>}
                  {missing.has(t.id) && (
                    <span className="badge badge-missing" title={texts.folderMissingShort}>
                      {texts.folderMissingShort}
                    </span>
                  )}
                  <span className="side-project-count">{list.length}</span>
                </button>
                {open && list.length > 0 && (
                  <ul className="side-members" aria-label={texts.members}>
                    {list.map((m) => (
                      <MemberRow
                        key={m.id}
                        member={m}
                        chosen={m.id === target}
                        texts={texts}
                        lang={state.lang}
                        outcome={outcomes.get(m.id)}
                        waits={waits.has(`${t.id}/${m.id}`)}
                        missing={programMissing(tools, m.providerId)}
                        onPick={() => pick(t.id, m.id)}
                        onStop={() => void stop(t.id, m.id)}
                      />
                    ))}
                  </ul>
                )}
                {open && list.length === 0 && (
                  <p className="side-none">
                    {texts.noMembers}{' '}
                    <button type="button" className="link-button" onClick={() => onSettings(t.id, 'members')}>
                      {texts.addMember}
                    </button>
                  </p>
                )}
              </li>
            );
          })}
        </ul>
      </aside>
      <section className="room-main" aria-label={current?.name || texts.goChat}>
        {state.phase === 'loading' && (
          <p className="status room-status" role="status">
            {texts.loading}
          </p>
        )}
        {state.phase === 'ready' && !current && (
          <div className="stream-empty">
            <div className="stream-empty-art" aria-hidden="true" />
            <h2>{teams.length ? texts.chooseProject : texts.emptyTitle}</h2>
            <p>{teams.length ? texts.chooseProjectBody : texts.emptyBody}</p>
          </div>
        )}
        {current && (
          <>
            <header className="room-head">
              <div className="room-title">
                <h1>{current.name?.trim() || texts.unnamedProject}</h1>
                <span className="room-count">{countText(texts, 'memberCount', members.length)}</span>
                {paused && <span className="badge badge-paused">{texts.pausedBadge}</span>}
              </div>
              {typeof current.cwd === 'string' && current.cwd && (
                <span className="room-folder" title={current.cwd}>
                  <span className="folder-icon" aria-hidden="true" />
                  <span className="folder-path">{current.cwd}</span>
                </span>
              )}
              <TeamControlsButton
                team={current}
                texts={texts}
                lang={state.lang}
                invoke={invoke}
                onRefresh={onRefresh}
                onCleared={() => void streams.reload(current.id)}
              />
              <button
                type="button"
                className="button button-small"
                onClick={() => onSettings(current.id, 'general')}
                data-action="project-settings"
              >
                {texts.projectSettings}
              </button>
              <button
                type="button"
                className={
                  paused ? 'button button-small button-primary pause-toggle' : 'button button-small pause-toggle'
                }
                aria-pressed={paused}
                title={paused ? undefined : texts.pauseHint}
                disabled={pausing}
                onClick={() => void togglePause()}
                data-paused={paused ? 'yes' : 'no'}
              >
                <span className={paused ? 'resume-icon' : 'pause-icon'} aria-hidden="true" />
                {paused ? texts.resumeTeam : texts.pauseTeam}
              </button>
            </header>
            {missing.has(current.id) && (
              <div className="notice notice-error notice-prose room-notice" role="alert" data-notice="folder-missing">
                <span className="notice-text">
                  {format(texts.folderGone, { path: typeof current.cwd === 'string' ? current.cwd : '' })}
                </span>
                <button type="button" className="button button-small" onClick={() => onSettings(current.id, 'general')}>
                  {texts.projectSettings}
                </button>
              </div>
            )}
            {paused && (
              <div className="notice notice-warn room-notice room-paused" role="status">
                <span className="notice-text">{texts.pausedNote}</span>
              </div>
            )}
            {failure && (
              <div className="notice notice-error room-notice" role="alert">
                <strong>{failure.title}</strong>
                <span className="notice-text">{failure.text}</span>
                <button type="button" className="button" onClick={() => setFailure(null)}>
                  {texts.dismiss}
                </button>
              </div>
            )}
            {stream.phase === 'loading' && stream.records.length === 0 && (
              <p className="status room-status" role="status">
                {texts.streamLoading}
              </p>
            )}
            {stream.phase === 'failed' && (
              <div className="notice notice-error room-notice" role="alert">
                <strong>{texts.streamFailed}</strong>
                <span className="notice-text">{stream.error}</span>
                <button type="button" className="button" onClick={() => void streams.open(current.id)}>
                  {texts.retry}
                </button>
              </div>
            )}
            {/* One per project: where the owner read and what was shown belong to that project. */}
            <StreamView
              key={current.id}
              stream={stream}
              ctx={ctx}
              runningIds={runningIds}
              waitingIds={waitingIds}
              waits={currentWaits}
              openAsks={openAsks}
            />
            <MemberControls
              team={current.id}
              agent={current.agents?.find((a) => a.id === target)}
              running={runningIds.has(target)}
              texts={texts}
              invoke={invoke}
              onRefresh={onRefresh}
            />
            <Composer
              team={current.id}
              members={members}
              target={target}
              onTarget={(id) => pick(current.id, id)}
              texts={texts}
              invoke={invoke}
              onStop={(id) => void stop(current.id, id)}
            />
          </>
        )}
      </section>
      {hasWaiting && current && (
        <WaitingPanel
          team={current.id}
          lists={waiting}
          texts={texts}
          lang={state.lang}
          names={memberName}
          providerName={providerName}
          invoke={invoke}
          onOpenDesign={onOpenDesign}
        />
      )}
    </div>
  );
}
