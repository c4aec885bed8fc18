// A side-bar panel: the project's members and their own workspaces (a branch and folder each),
// switched on or off per member, each member's work as a diff against the project's branch, and
// the merge of that work into the project, its conflicts named when the owner's branch changed the
// same lines (the desk then cancels the merge and leaves the owner's files as they were).
import { useCallback, useEffect, useRef, useState } from 'react';
import { failureText } from '../../offline';
import { format, type Texts } from '../../texts';
import { Refusal, useLive, useRefusal } from '../parts';
import type { CodePanelProps } from './panels';
import { asksConfirm, asSpaceStatus, conflictFiles, parseDiff, type DiffFile, type SpaceStatus } from './workspaces';
import './CodePanels.css';
import { useCodeCalls } from '../../hooks/code';
import { useFileCalls } from '../../hooks/files';
import { useGitCalls } from '../../hooks/git';

const RELOAD_MS = 400;

interface Merge {
  agent: string;
  ok: boolean;
  text: string;
}

// Merge, asked once in place before it runs.
function MergeButton({
  asking,
  onAsk,
  onCancel,
  onMerge,
  disabled,
  question,
  texts,
  action,
}: {
  asking: boolean;
  onAsk: () => void;
  onCancel: () => void;
  onMerge: () => void;
  disabled: boolean;
  question: string;
  texts: Texts;
  action: string;
}) {
  if (!asking)
    return (
      <button
        type="button"
        className="button button-small button-primary"
        onClick={onAsk}
        disabled={disabled}
        data-action={action}
      >
        {texts.spacesMerge}
      </button>
    );
  return (
    <span className="confirm-inline" data-confirm={action}>
      {question}
      <button
        type="button"
        className="button button-small button-primary"
        onClick={onMerge}
        disabled={disabled}
        data-action={`confirm-${action}`}
      >
        {texts.spacesMerge}
      </button>
      <button type="button" className="button button-small" onClick={onCancel} autoFocus>
        {texts.cancel}
      </button>
    </span>
  );
}

// The desk's answer to a merge: its report, or why it did not happen.
function MergeResult({ merge, conflict }: { merge: Merge; conflict: boolean }) {
  return (
    <p
      className={merge.ok ? 'space-merged' : 'page-refusal'}
      role={merge.ok ? 'status' : 'alert'}
      data-merge={merge.ok ? 'done' : conflict ? 'conflict' : 'refused'}
    >
      {merge.text}
    </p>
  );
}

export function WorkspacesPanel({ state, texts, ipc, team }: CodePanelProps) {
  const project = (state.config.teams ?? []).find((t) => t.id === team);
  const members = project?.agents ?? [];
  const calls = useCodeCalls(ipc, team);
  const git = useGitCalls(ipc, team);
  const files = useFileCalls(ipc, team);
  const status = useLive<SpaceStatus, 'config'>(ipc, team ? `worktrees/${team}` : '', async () =>
    asSpaceStatus(await calls.spaces()),
  );
  const reload = status.reload;
  const { run, at, busy: acting, clear } = useRefusal(texts);
  const [merging, setMerging] = useState(false);
  const busy = acting || merging;
  // The switch as the owner set it, shown until the desk's answer is in.
  const [wish, setWish] = useState<{ agent: string; on: boolean } | null>(null);
  const [diff, setDiff] = useState<{ agent: string; files: DiffFile[]; empty: boolean } | null>(null);
  const [merge, setMerge] = useState<Merge | null>(null);
  // The owner's side of each conflicting file: the project branch's text.
  const [theirs, setTheirs] = useState<Record<string, string>>({});

  // A member's turn commits its work, a switch moves its folder: the list is read again after either.
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const soon = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(reload, RELOAD_MS);
  }, [reload]);
  useEffect(() => {
    const offEvent = ipc.listen('event', (r) => r?.team === team && soon());
    const offConfig = ipc.listen('config', soon);
    return () => {
      offEvent();
      offConfig();
      if (timer.current) clearTimeout(timer.current);
    };
  }, [ipc, team, soon]);
  useEffect(() => {
    setDiff(null);
    setMerge(null);
    clear();
    // Only a change of project clears them (`clear` stays the same).
  }, [team, clear]);

  const nameOf = (agent: string) => members.find((m) => m.id === agent)?.name || agent;

  const act = async (agent: string, call: () => Promise<unknown>) => {
    const done = await run(agent, call);
    reload();
    return done;
  };

  const setIsolated = async (agent: string, on: boolean, confirm = false) => {
    setWish({ agent, on });
    await act(agent, () => calls.setIsolated(agent, on, confirm));
    setWish(null);
  };

  const showDiff = (agent: string) =>
    act(agent, async () => {
      const text = await calls.spaceDiff(agent);
      const files = parseDiff(typeof text === 'string' ? text : '');
      setDiff({ agent, files, empty: files.length === 0 });
    });

  // The merge asks first, in place: which member's work goes into which branch.
  const [asking, setAsking] = useState('');
  const mergeWork = async (agent: string) => {
    setAsking('');
    setMerge(null);
    setTheirs({});
    setMerging(true);
    try {
      const text = await calls.merge(agent);
      setMerge({ agent, ok: true, text: typeof text === 'string' ? text : '' });
      // What the overlay shows is merged now: read again, so nothing is left to merge twice.
      if (diff?.agent === agent) {
        const left = parseDiff(String((await calls.spaceDiff(agent).catch(() => '')) ?? ''));
        setDiff({ agent, files: left, empty: left.length === 0 });
      }
    } catch (err) {
      setMerge({ agent, ok: false, text: failureText(err, texts) });
    } finally {
      setMerging(false);
      reload();
    }
  };

  const spaces = status.value?.members ?? [];
  const conflicts =
    diff && merge && !merge.ok && merge.agent === diff.agent ? conflictFiles(merge.text, diff.files) : [];
  const conflictKey = conflicts.join('\n');
  useEffect(() => {
    if (!conflictKey) return;
    let live = true;
    for (const path of conflictKey.split('\n'))
      void git.headFile(path).then(
        (text) => live && setTheirs((old) => ({ ...old, [path]: typeof text === 'string' ? text : '' })),
        () => {},
      );
    return () => void (live = false);
  }, [conflictKey, git]);

  return (
    <section className="code-panel space-panel" data-panel="workspaces">
      <h2 className="panel-title">{texts.spacesTitle}</h2>
      {status.value?.base && <p className="field-hint">{format(texts.spacesBase, { branch: status.value.base })}</p>}
      {status.error && !status.value && <p className="page-refusal">{status.error}</p>}
      {members.length === 0 && <p className="panel-empty">{texts.noMembers}</p>}
      <ul className="space-list">
        {members.map((m) => {
          const s = spaces.find((x) => x.agent === m.id);
          const own = wish?.agent === m.id ? wish.on : !!s?.isolated;
          const mine = at(m.id);
          return (
            <li key={m.id} className="space-member" data-member={m.name}>
              <div className="space-head">
                <strong>{m.name || texts.unnamedMember}</strong>
                <label className="space-own">
                  <input
                    type="checkbox"
                    checked={own}
                    disabled={busy || !s}
                    onChange={(e) => void setIsolated(m.id, e.target.checked)}
                    data-action="set-isolated"
                  />
                  {texts.spacesOwn}
                </label>
              </div>
              {s?.hasBranch && (
                <p className="space-meta" data-part="branch">
                  <code>{s.branch}</code>{' '}
                  {s.ahead === 0
                    ? texts.spacesAllMerged
                    : format(texts.spacesAhead, { ahead: s.ahead, behind: s.behind })}
                  {s.uncommitted > 0 && ` · ${format(texts.spacesUncommitted, { n: s.uncommitted })}`}
                </p>
              )}
              {s?.stat && <p className="space-meta">{s.stat}</p>}
              {s?.hasBranch && (
                <div className="space-actions">
                  <button
                    type="button"
                    className="button button-small"
                    onClick={() => void showDiff(m.id)}
                    disabled={busy}
                    data-action="space-diff"
                  >
                    {texts.spacesDiff}
                  </button>
                  <MergeButton
                    asking={asking === `row:${m.id}`}
                    onAsk={() => setAsking(`row:${m.id}`)}
                    onCancel={() => setAsking('')}
                    onMerge={() => void mergeWork(m.id)}
                    disabled={busy || s.ahead === 0}
                    question={format(texts.spacesMergeConfirm, {
                      name: nameOf(m.id),
                      branch: status.value?.base || 'main',
                    })}
                    texts={texts}
                    action="space-merge"
                  />
                </div>
              )}
              {mine && (
                <div className="page-refusal" role="alert">
                  {mine}
                  {asksConfirm(mine) && (
                    <button
                      type="button"
                      className="button button-small"
                      onClick={() => void setIsolated(m.id, false, true)}
                      data-action="isolated-confirm"
                    >
                      {texts.spacesOffAnyway}
                    </button>
                  )}
                </div>
              )}
              {merge?.agent === m.id && <MergeResult merge={merge} conflict={false} />}
            </li>
          );
        })}
      </ul>
      {diff && (
        <div
          className="space-diff"
          role="dialog"
          aria-label={format(texts.spacesDiffOf, { name: nameOf(diff.agent) })}
          onKeyDown={(e) => e.key === 'Escape' && setDiff(null)}
        >
          <div className="panel-bar">
            <h2 className="panel-title">{format(texts.spacesDiffOf, { name: nameOf(diff.agent) })}</h2>
            <span className="topbar-spacer" />
            <MergeButton
              asking={asking === `diff:${diff.agent}`}
              onAsk={() => setAsking(`diff:${diff.agent}`)}
              onCancel={() => setAsking('')}
              onMerge={() => void mergeWork(diff.agent)}
              disabled={busy || diff.empty}
              question={format(texts.spacesMergeConfirm, {
                name: nameOf(diff.agent),
                branch: status.value?.base || 'main',
              })}
              texts={texts}
              action="diff-merge"
            />
            <button
              type="button"
              className="button button-small"
              onClick={() => setDiff(null)}
              data-action="diff-close"
            >
              {texts.close}
            </button>
          </div>
          {merge?.agent === diff.agent && <MergeResult merge={merge} conflict={conflicts.length > 0} />}
          <Refusal text={at(diff.agent)} />
          {diff.empty && <p className="panel-empty">{texts.spacesNoDiff}</p>}
          <div className="space-diff-body">
            {diff.files.map((f) => (
              <article
                key={f.path}
                className={conflicts.includes(f.path) ? 'diff-file diff-file-conflict' : 'diff-file'}
                data-file={f.path}
              >
                <header className="diff-file-head">
                  <code>{f.path}</code>
                  <span className="diff-count">
                    +{f.added} −{f.removed}
                  </span>
                  {conflicts.includes(f.path) && <span className="diff-conflict-mark">{texts.spacesConflict}</span>}
                  <span className="topbar-spacer" />
                  <button
                    type="button"
                    className="button button-small button-ghost"
                    onClick={() => void act(diff.agent, () => files.reveal(f.path))}
                  >
                    {texts.spacesReveal}
                  </button>
                </header>
                <pre className="diff-lines">
                  {f.lines.map((l, i) => (
                    <span key={i} className={`diff-line diff-${l.kind}`}>
                      {l.text}
                      {'\n'}
                    </span>
                  ))}
                </pre>
                {conflicts.includes(f.path) && f.path in theirs && (
                  <div className="diff-theirs" data-part="owner-side">
                    <p className="field-hint">{format(texts.spacesOwnerSide, { branch: status.value?.base ?? '' })}</p>
                    <pre className="diff-lines">{theirs[f.path]}</pre>
                  </div>
                )}
              </article>
            ))}
          </div>
        </div>
      )}
    </section>
  );
}
