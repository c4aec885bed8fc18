// The project's changed files (git_changes, with the branch from project_changes) and, in the main
// area, one file's change in the diff editor: the last commit's text beside the file's now.
import { useEffect, useState } from 'react';
import { format, type Texts } from '../../texts';
import type { Ipc } from '../../ipcCore';
import { Refusal, useLive, useRefusal } from '../parts';
import { asChanges, CHANGE_TEXT, type Change } from './codeLists';
import { DiffEditor } from './Monaco';
import type { CodePanelProps } from './panels';
import { useFileCalls } from '../../hooks/files';
import { useGitCalls } from '../../hooks/git';

export function ChangesPanel({
  texts,
  ipc,
  team,
  version,
  shown,
  onShow,
  wanted = '',
  onWanted,
}: CodePanelProps & {
  version: number;
  shown: string;
  onShow: (c: Change) => void;
  wanted?: string;
  onWanted?: (found: Change | null) => void;
}) {
  const git = useGitCalls(ipc, team);
  const live = useLive(ipc, `changes/${team}`, async () => {
    const [changes, project] = await Promise.all([git.changes(), git.projectChanges()]);
    return { changes: asChanges(changes), repo: project.repo, branch: project.branch ?? '' };
  });
  const { reload } = live;
  // A save or a discard elsewhere in the view changes the list.
  useEffect(() => {
    if (version) reload();
  }, [version, reload]);
  const value = live.value;
  // A change asked for from elsewhere (a turn's files in the stream), once the list is read.
  useEffect(() => {
    if (!wanted || !value) return;
    onWanted?.(value.changes.find((c) => c.path === wanted) ?? null);
  }, [wanted, value, onWanted]);
  return (
    <div className="code-panel code-changes" data-panel="changes">
      <div className="code-panel-tools">
        {value?.branch && <span className="code-branch">{format(texts.codeBranch, { branch: value.branch })}</span>}
        <span className="topbar-spacer" />
        <button
          type="button"
          className="button button-small button-ghost"
          data-action="refresh-changes"
          onClick={live.reload}
        >
          {texts.codeRefresh}
        </button>
      </div>
      <Refusal text={live.error} />
      {value && !value.repo && <p className="status">{texts.codeNoRepo}</p>}
      {value?.repo && value.changes.length === 0 && <p className="status">{texts.codeNoChanges}</p>}
      <ul className="code-change-list">
        {value?.changes.map((c) => (
          <li key={c.path}>
            <button
              type="button"
              className={c.path === shown ? 'code-change code-change-shown' : 'code-change'}
              data-change={c.path}
              onClick={() => onShow(c)}
            >
              <span
                className="code-change-status"
                data-status={c.status}
                title={CHANGE_TEXT[c.status] ? texts[CHANGE_TEXT[c.status]] : c.status}
              >
                {c.status}
              </span>
              <span className="code-change-path">{c.path}</span>
              {c.staged && <span className="code-change-staged">{texts.codeStaged}</span>}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

// One change as the diff editor shows it, with its patch text on demand and the way to discard it.
export function DiffPane({
  texts,
  ipc,
  team,
  change,
  version,
  onOpen,
  onDiscard,
}: {
  texts: Texts;
  ipc: Ipc;
  team: string;
  change: Change;
  version: number;
  onOpen: () => void;
  onDiscard: () => void;
}) {
  const [sides, setSides] = useState<{ head: string; now: string; note: string } | null>(null);
  const [patch, setPatch] = useState<string | null>(null);
  const act = useRefusal(texts);
  const { run } = act;
  const git = useGitCalls(ipc, team);
  const files = useFileCalls(ipc, team);
  const { path, status } = change;
  const { codeBinaryDiff, codeHugeDiff } = texts;
  useEffect(() => {
    let live = true;
    setSides(null);
    setPatch(null);
    void run('diff', async () => {
      const head = await git.headFile(path);
      let now = '';
      let note = '';
      if (status !== 'D') {
        const read = await files.read(path);
        if (typeof read.content === 'string') now = read.content;
        else note = read.binary ? codeBinaryDiff : codeHugeDiff;
      }
      if (live) setSides({ head, now, note });
    });
    return () => {
      live = false;
    };
    // Read again for another change or after the files moved.
  }, [run, git, files, path, status, version, codeBinaryDiff, codeHugeDiff]);
  const showPatch = () => void act.run('diff', async () => setPatch(patch === null ? await git.fileDiff(path) : null));
  return (
    <section className="code-diff" data-diff-of={path}>
      <header className="code-main-head">
        <strong className="code-main-path">{path}</strong>
        <span className="code-note">{CHANGE_TEXT[status] ? texts[CHANGE_TEXT[status]] : status}</span>
        <span className="topbar-spacer" />
        <button type="button" className="button button-small" data-action="show-patch" onClick={showPatch}>
          {patch === null ? texts.codeShowPatch : texts.codeShowSides}
        </button>
        {status !== 'D' && (
          <button type="button" className="button button-small" data-action="open-changed" onClick={onOpen}>
            {texts.codeOpenFile}
          </button>
        )}
        <button type="button" className="button button-small button-danger" data-action="discard" onClick={onDiscard}>
          {texts.codeDiscard}
        </button>
      </header>
      <Refusal text={act.at('diff')} />
      {sides?.note && <p className="status">{sides.note}</p>}
      {patch !== null ? (
        <pre className="code-patch" data-patch>
          {patch || texts.codeNoPatch}
        </pre>
      ) : (
        sides && <DiffEditor original={sides.head} modified={sides.now} path={path} loading={texts.codeLoadingEditor} />
      )}
    </section>
  );
}
