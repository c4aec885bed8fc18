// A project's progress page: shared on a link with the owner's name and, when chosen, the members,
// what it shows, and the other pages this account shares.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { progressCalls } from '../hooks/rooms';
import type { Invoke } from '../ipcCore';
import type { ProgressState } from '../sharing';
import { dateTime } from '../room';
import { format, type Texts } from '../texts';
import { MeterBar } from './parts';
import { CopyLink, PaneFailure, SignedOut, useAct, useReloadWhenBack } from './Sharing';
import './Pages.css';
import './Sharing.css';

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
  connected = true,
}: {
  team: string;
  texts: Texts;
  invoke: Invoke;
  lang: string;
  connected?: boolean;
}) {
  const [state, setState] = useState<ProgressState | null>(null);
  const [by, setBy] = useState('');
  const [members, setMembers] = useState(true);
  const { busy, failure, act } = useAct(texts);
  const calls = useMemo(() => progressCalls(invoke, team), [invoke, team]);
  const load = useCallback(async () => {
    const s = await calls.state();
    setState(s);
    setBy(s.by);
    setMembers(s.members);
  }, [calls]);
  useEffect(() => {
    void act('load', load);
  }, [act, load]);
  useReloadWhenBack(
    connected,
    useCallback(() => void act('load', load), [act, load]),
  );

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
                  await calls.shown(by, members);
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
                  await calls.stop();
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
                await calls.share(by, members);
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
                      await calls.stopOther(o.id);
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
