// The edge between the editor and the bottom panel: dragged (or moved with the arrow keys) it sets
// the panel's height; a double click gives the panel its first height back. The height is kept for
// the next start.
import { useRef, type KeyboardEvent, type PointerEvent, type RefObject } from 'react';

const KEPT = 'molvane.codePanelHeight';
export const PANEL_MIN = 120;
// What the editor keeps above the panel however far it is dragged.
const EDITOR_MIN = 120;
const STEP = 24;

export function keptPanelHeight(): number | null {
  try {
    const n = Number(localStorage.getItem(KEPT));
    return Number.isFinite(n) && n >= PANEL_MIN ? n : null;
  } catch {
    return null;
  }
}

function keep(height: number | null): void {
  try {
    if (height === null) localStorage.removeItem(KEPT);
    else localStorage.setItem(KEPT, String(Math.round(height)));
  } catch {
    // Without storage the height lasts until the page is reloaded.
  }
}

// The height within what the area holds: never under PANEL_MIN, never over the area less the editor's part.
export function clampHeight(height: number, area: number): number {
  return Math.max(PANEL_MIN, Math.min(height, Math.max(PANEL_MIN, area - EDITOR_MIN)));
}

export function PanelSplitter({
  label,
  panel,
  onHeight,
}: {
  label: string;
  panel: RefObject<HTMLElement | null>; // the bottom panel, whose parent is the area it shares
  onHeight: (height: number | null) => void;
}) {
  const drag = useRef<{ pointer: number; y: number; height: number } | null>(null);
  const area = () => panel.current?.parentElement?.clientHeight ?? 0;
  const now = () => panel.current?.getBoundingClientRect().height ?? PANEL_MIN;
  const set = (height: number | null) => {
    const h = height === null ? null : clampHeight(height, area());
    keep(h);
    onHeight(h);
  };

  const down = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = { pointer: e.pointerId, y: e.clientY, height: now() };
  };
  const move = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || d.pointer !== e.pointerId) return;
    set(d.height + (d.y - e.clientY));
  };
  const up = (e: PointerEvent<HTMLDivElement>) => {
    if (drag.current?.pointer === e.pointerId) drag.current = null;
  };
  const key = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
      e.preventDefault();
      set(now() + (e.key === 'ArrowUp' ? STEP : -STEP));
    } else if (e.key === 'Home') {
      e.preventDefault();
      set(null);
    }
  };

  return (
    <div
      className="code-splitter"
      role="separator"
      aria-orientation="horizontal"
      aria-label={label}
      title={label}
      tabIndex={0}
      data-splitter="bottom"
      onPointerDown={down}
      onPointerMove={move}
      onPointerUp={up}
      onPointerCancel={up}
      onDoubleClick={() => set(null)}
      onKeyDown={key}
    />
  );
}
