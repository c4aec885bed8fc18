// The restore points of the project's folder or a member's own: the points newest first, the files
// that differ since the one chosen (each opens its difference in the main area), and taking the
// whole folder back after a confirmation that lists what becomes of every file.
import { useEffect, useState } from 'react';
import type { Ipc } from '../../ipcCore';
import { dateTime } from '../../room';
import { format, type Texts } from '../../texts';
import { Refusal, useLive, useRefusal } from '../parts';
import { ConfirmRestore } from './ConfirmRestore';
import { DiffEditor } from './Monaco';
import type { CodePanelProps } from './panels';
import {
  asPointChanges,
  asPoints,
  patchSides,
  pointFolders,
  pointsMoved,
  pointTitle,
  type Point,
  type RestoreDone,
} from './points';
import { usePointCalls } from '../../hooks/git';

// A file's difference since a point, as the main area shows it.
export interface PointDiff {
  team: string;
  agent: string;
  point: Point;
  path: string;
}

// Which folder's points were on show, per project, while other views are.
const folderOf = new Map<string, string>();

export function PointsPanel({
  state,
  texts,
  ipc,
  team,
  shown,
  onShow,
  onRestored,
}: CodePanelProps & { shown: PointDiff | null; onShow: (d: PointDiff | null) => void; onRestored: () => void }) {
  const config = state.config.teams?.find((t) => t.id === team);
  const folders = pointFolders(config);
  const [agent, setAgentState] = useState(() => folderOf.get(team) ?? '');
  const mine = folders.some((f) => f.agent === agent) ? agent : '';
  const setAgent = (a: string) => {
    folderOf.set(team, a);
    setAgentState(a);
    setPicked(null);
    onShow(null);
  };
  const [picked, setPicked] = useState<Point | null>(null);
  const [asking, setAsking] = useState(false);
  const [done, setDone] = useState<string[]>([]);
  const points = usePointCalls(ipc, team);
  const list = useLive(
    ipc,
    `points/${team}/${mine}`,
    async () => asPoints(await points.list(mine)),
    undefined,
    undefined,
    { event: 'event', apply: (record) => (pointsMoved(record, team) ? 'reload' : null) },
  );
  const changes = useLive(ipc, picked ? `point-changes/${team}/${mine}/${picked.id}` : '', async () =>
    asPointChanges(await points.changes(mine, picked?.id ?? '')),
  );
  useEffect(() => setDone([]), [team, mine, picked]);
  const when = (p: Point) => dateTime(p.ts, state.lang);
  const restored = ({ files, since, notCovered }: RestoreDone) => {
    setAsking(false);
    const said = [files === 1 ? texts.pointRestored_one : format(texts.pointRestored, { n: files })];
    if (since.length) said.push(format(texts.pointLeftSince, { list: since.join(', ') }));
    if (notCovered.length) said.push(format(texts.pointNotKept, { list: notCovered.join(', ') }));
    setDone(said);
    onShow(null);
    list.reload();
    changes.reload();
    onRestored();
  };
  return (
    <div className="code-panel code-points" data-panel="points">
      <div className="code-panel-tools">
        <label className="code-row code-points-of">
          <span className="code-note">{texts.pointsOf}</span>
          <select className="input" value={mine} data-field="points-of" onChange={(e) => setAgent(e.target.value)}>
            {folders.map((f) => (
              <option key={f.agent} value={f.agent}>
                {f.agent ? format(texts.pointsMember, { name: f.name }) : texts.pointsProject}
              </option>
            ))}
          </select>
        </label>
        <button
          type="button"
          className="button button-small button-ghost"
          data-action="refresh-points"
          onClick={list.reload}
        >
          {texts.codeRefresh}
        </button>
      </div>
      <Refusal text={list.error} />
      {list.value?.length === 0 && <p className="status">{texts.noPoints}</p>}
      <ul className="code-change-list code-point-list">
        {list.value?.map((p) => (
          <li key={p.id}>
            <button
              type="button"
              className={p.id === picked?.id ? 'code-change code-change-shown' : 'code-change'}
              data-point={p.id}
              data-label={p.label}
              onClick={() => setPicked(p.id === picked?.id ? null : p)}
            >
              <span className="code-point-title">{pointTitle(p, texts)}</span>
              <span className="code-note">{when(p)}</span>
            </button>
            {p.id === picked?.id && (
              <div className="code-point-body" data-point-changes>
                <Refusal text={changes.error} />
                {changes.value?.length === 0 && <p className="code-note">{texts.pointSame}</p>}
                {!!changes.value?.length && <span className="code-note">{texts.pointFilesSince}</span>}
                {p.leftOut.length > 0 && (
                  <p className="code-note" data-left-out>
                    {format(texts.pointNotKept, { list: p.leftOut.join(', ') })}
                  </p>
                )}
                <ul className="code-change-list">
                  {changes.value?.map((c) => (
                    <li key={c.path}>
                      <button
                        type="button"
                        className={
                          shown?.point.id === p.id && shown.path === c.path
                            ? 'code-change code-change-shown'
                            : 'code-change'
                        }
                        data-point-file={c.path}
                        onClick={() => onShow({ team, agent: mine, point: p, path: c.path })}
                      >
                        <span className="code-change-status" data-status={c.status}>
                          {c.status}
                        </span>
                        <span className="code-change-path">{c.path}</span>
                      </button>
                    </li>
                  ))}
                </ul>
                <button
                  type="button"
                  className="button button-small button-danger"
                  data-action="restore-point"
                  disabled={!changes.value}
                  onClick={() => setAsking(true)}
                >
                  {texts.pointRestoreAsk}
                </button>
              </div>
            )}
          </li>
        ))}
      </ul>
      {done.length > 0 && (
        <div className="status" data-restored>
          {done.map((line) => (
            <p key={line}>{line}</p>
          ))}
        </div>
      )}
      {asking && picked && changes.value && (
        <ConfirmRestore
          texts={texts}
          ipc={ipc}
          team={team}
          agent={mine}
          point={picked}
          title={pointTitle(picked, texts)}
          when={when(picked)}
          changes={changes.value}
          onDone={restored}
          onClose={() => setAsking(false)}
        />
      )}
    </div>
  );
}

// One file's difference since a point in the diff editor: the point's lines at the left, the
// folder's now at the right; the patch text when it holds no lines (a binary file).
export function PointDiffPane({ texts, ipc, diff }: { texts: Texts; ipc: Ipc; diff: PointDiff }) {
  const [patch, setPatch] = useState<string | null>(null);
  const act = useRefusal(texts);
  const { run } = act;
  const { team, agent, point, path } = diff;
  const points = usePointCalls(ipc, team);
  useEffect(() => {
    let live = true;
    setPatch(null);
    void run('point-diff', async () => {
      const text = await points.diff(agent, point.id, path);
      if (live) setPatch(text);
    });
    return () => {
      live = false;
    };
  }, [run, points, agent, point.id, path]);
  const sides = patch === null ? null : patchSides(patch);
  return (
    <section className="code-diff" data-point-diff={path}>
      <header className="code-main-head">
        <strong className="code-main-path">
          {format(texts.pointDiffTitle, { path, point: pointTitle(point, texts) })}
        </strong>
      </header>
      <Refusal text={act.at('point-diff')} />
      {patch !== null &&
        (sides ? (
          <DiffEditor
            original={sides.original}
            modified={sides.modified}
            path={path}
            loading={texts.codeLoadingEditor}
          />
        ) : (
          <pre className="code-patch">{patch || texts.pointNoDiff}</pre>
        ))}
    </section>
  );
}
