// Design Mode: a live page of the project in the desk's driven browser, shown as the picture each
// act answers with. The owner clicks, types, presses keys and scrolls on the picture as on the page;
// in pick mode a click picks the part under the pointer, and the picks with the owner's notes go to
// a member as a message or a task.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type WheelEvent } from 'react';
import {
  actOfKey,
  addPick,
  asPageView,
  asPeek,
  asPick,
  asPicks,
  boxOnShown,
  keepNotes,
  offerPeek,
  PAGE_SIZES,
  pageAddress,
  peekAnswered,
  queueAct,
  toPage,
  type Act,
  type PageView,
  type Peek,
  type PeekGate,
  type Pick,
} from '../../designMode';
import type { Ipc } from '../../ipcCore';
import { failureText } from '../../offline';
import { format, type Texts } from '../../texts';
import type { Team } from '../../types';
import { Refusal, useRefusal } from '../parts';
import { PickList } from './PickList';
import './DesignMode.css';
import { useDesignModeCalls } from '../../hooks/design';

// What the owner typed here, kept while the view is away (by project).
interface Draft {
  address: string;
  size: string;
  notes: Record<number, string>;
}
const drafts = new Map<string, Draft>();

function useDraft(team: string, preview: string) {
  const [draft, setDraftState] = useState<Draft>(
    () => drafts.get(team) ?? { address: preview, size: 'desktop', notes: {} },
  );
  const setDraft = useCallback(
    (change: (d: Draft) => Draft) =>
      setDraftState((d) => {
        const next = change(d);
        drafts.set(team, next);
        return next;
      }),
    [team],
  );
  return [draft, setDraft] as const;
}

export function DesignMode({ ipc, texts, team, project }: { ipc: Ipc; texts: Texts; team: string; project: Team }) {
  const preview = typeof project.preview_url === 'string' ? project.preview_url : '';
  const [draft, setDraft] = useDraft(team, preview);
  const [view, setView] = useState<PageView | null>(null);
  const [picking, setPicking] = useState(false);
  const [peek, setPeek] = useState<Peek | null>(null);
  const [picks, setPicks] = useState<Pick[]>([]);
  const [actError, setActError] = useState('');
  const { run, at, busy } = useRefusal(texts);
  const mode = useDesignModeCalls(ipc, team);
  const shown = useRef<HTMLImageElement | null>(null);
  const queue = useRef<Act[]>([]);
  const acting = useRef(false);
  const gate = useRef<PeekGate>({ busy: false, waiting: null });
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    void mode.picks().then(
      (list) => alive.current && setPicks(asPicks(list)),
      () => {},
    );
    return () => {
      alive.current = false;
    };
  }, [mode]);

  const open = () =>
    run('open', async () => {
      const answer = asPageView(await mode.open(pageAddress(draft.address), draft.size));
      if (alive.current && answer) setView(answer);
    });

  // Acts go one at a time; each answers with the page as it is after it.
  const drain = useCallback(async () => {
    if (acting.current) return;
    acting.current = true;
    try {
      while (queue.current.length > 0 && alive.current) {
        const [next, ...rest] = queue.current;
        queue.current = rest;
        try {
          const answer = asPageView(await mode.act(next));
          if (alive.current && answer) {
            setView(answer);
            setActError('');
          }
        } catch (err) {
          if (alive.current) setActError(failureText(err, texts));
          queue.current = [];
        }
      }
    } finally {
      acting.current = false;
    }
  }, [mode, texts]);
  const act = useCallback(
    (a: Act) => {
      queue.current = queueAct(queue.current, a);
      void drain();
    },
    [drain],
  );

  const pointAt = (e: { clientX: number; clientY: number }) => {
    const img = shown.current;
    if (!img || !view) return null;
    return toPage({ x: e.clientX, y: e.clientY }, img.getBoundingClientRect(), view);
  };

  const askPeek = useCallback(
    (p: { x: number; y: number } | null) => {
      if (!p) return;
      void mode.peek(p).then(
        (answer) => {
          if (!alive.current) return;
          setPeek(asPeek(answer));
          const next = peekAnswered(gate.current);
          gate.current = next.gate;
          askPeek(next.send);
        },
        () => {
          gate.current = { busy: false, waiting: null };
        },
      );
    },
    [mode],
  );
  const onMove = (e: MouseEvent) => {
    const p = pointAt(e);
    if (!p) return;
    const next = offerPeek(gate.current, p);
    gate.current = next.gate;
    askPeek(next.send);
  };

  const onClick = (e: MouseEvent) => {
    const p = pointAt(e);
    if (!p) return;
    (e.currentTarget as HTMLElement).focus();
    if (!picking) return act({ act: 'click', ...p });
    void run('pick', async () => {
      const pick = asPick(await mode.pick(p));
      if (alive.current && pick) setPicks((list) => addPick(list, pick));
    });
  };
  const onWheel = (e: WheelEvent) => {
    const p = pointAt(e);
    if (p) act({ act: 'scroll', ...p, dy: Math.round(e.deltaY) });
  };
  const onKey = (e: KeyboardEvent) => {
    const a = actOfKey(e);
    if (!a) return;
    e.preventDefault();
    act(a);
  };

  const unpick = (id: number) =>
    run(`unpick-${id}`, async () => {
      await mode.unpick(id);
      // From the list as it is now: another unpick may have answered meanwhile.
      setPicks((list) => list.filter((p) => p.id !== id));
      setDraft((d) => ({ ...d, notes: Object.fromEntries(Object.entries(d.notes).filter(([n]) => Number(n) !== id)) }));
    });
  const close = () =>
    run('close', async () => {
      await mode.close();
      queue.current = [];
      setView(null);
      setPeek(null);
      setPicking(false);
    });
  // What was sent left the desk's list: read it again, and drop the notes of what went.
  const sent = async () => {
    const list = asPicks(await mode.picks());
    if (!alive.current) return;
    setPicks(list);
    setDraft((d) => ({ ...d, notes: keepNotes(d.notes, list) }));
  };

  const outline = view && peek ? boxOnShown(peek, view) : null;
  const refusal = at('open') || at('close') || at('pick') || actError;
  return (
    <section className="panel design-live" aria-label={texts.designMode} data-panel="design-mode">
      <form
        className="live-bar"
        onSubmit={(e) => {
          e.preventDefault();
          void open();
        }}
      >
        <label className="live-address">
          <span className="field-label">{texts.liveAddress}</span>
          <input
            className="input"
            value={draft.address}
            placeholder="http://127.0.0.1:5173"
            onChange={(e) => setDraft((d) => ({ ...d, address: e.target.value }))}
            data-field="live-address"
          />
        </label>
        <label>
          <span className="field-label">{texts.liveSize}</span>
          <select
            className="input"
            value={draft.size}
            onChange={(e) => {
              const size = e.target.value;
              setDraft((d) => ({ ...d, size }));
              if (view) act({ act: 'size', text: size });
            }}
            data-field="live-size"
          >
            {PAGE_SIZES.map((s) => (
              <option key={s} value={s}>
                {texts[s === 'desktop' ? 'sizeDesktop' : s === 'tablet' ? 'sizeTablet' : 'sizePhone']}
              </option>
            ))}
          </select>
        </label>
        <button type="submit" className="button button-primary" disabled={busy} data-action="live-open">
          {view ? texts.liveGo : texts.liveOpen}
        </button>
        {view && (
          <>
            <button type="button" className="button" onClick={() => act({ act: 'back' })} data-action="live-back">
              {texts.liveBack}
            </button>
            <button type="button" className="button" onClick={() => act({ act: 'reload' })} data-action="live-reload">
              {texts.liveReload}
            </button>
            <button
              type="button"
              className={picking ? 'button button-primary' : 'button'}
              aria-pressed={picking}
              onClick={() => setPicking((p) => !p)}
              data-action="live-pick"
            >
              {picking ? texts.livePicking : texts.livePick}
            </button>
            <button
              type="button"
              className="button"
              disabled={busy}
              onClick={() => void close()}
              data-action="live-close"
            >
              {texts.liveClose}
            </button>
          </>
        )}
      </form>
      <Refusal text={refusal} />
      {!view && <p className="panel-hint">{texts.liveHint}</p>}
      {(view || picks.length > 0) && (
        <div className="live-body">
          {view && (
            <div className="live-page">
              <p className="row-sub live-title" data-live-url={view.url}>
                {view.title ? `${view.title} · ` : ''}
                {view.url} · {view.w}×{view.h}
              </p>
              <div
                className={picking ? 'live-shot live-shot-picking' : 'live-shot'}
                tabIndex={0}
                role="application"
                aria-label={picking ? texts.livePickHint : texts.livePageHint}
                onClick={onClick}
                onMouseMove={onMove}
                onMouseLeave={() => setPeek(null)}
                onWheel={onWheel}
                onKeyDown={onKey}
                data-live-size={view.size}
              >
                <img
                  ref={shown}
                  src={`data:image/png;base64,${view.png}`}
                  alt={view.title || view.url}
                  draggable={false}
                />
                {outline && (
                  <span
                    className="live-outline"
                    style={{
                      left: `${outline.left}%`,
                      top: `${outline.top}%`,
                      width: `${outline.width}%`,
                      height: `${outline.height}%`,
                    }}
                    data-peek={peek?.label}
                  >
                    <span className="live-outline-label">{peek?.label}</span>
                  </span>
                )}
              </div>
              <p className="panel-hint">{picking ? texts.livePickHint : texts.livePageHint}</p>
              {view.console.length > 0 && (
                <details className="live-console">
                  <summary>{format(texts.liveConsole, { n: view.console.length })}</summary>
                  <pre>{view.console.join('\n')}</pre>
                </details>
              )}
            </div>
          )}
          <PickList
            ipc={ipc}
            texts={texts}
            team={team}
            project={project}
            picks={picks}
            notes={draft.notes}
            onNote={(id, note) => setDraft((d) => ({ ...d, notes: { ...d.notes, [id]: note } }))}
            onUnpick={(id) => void unpick(id)}
            unpickRefusal={(id) => at(`unpick-${id}`)}
            onSent={sent}
          />
        </div>
      )}
    </section>
  );
}
