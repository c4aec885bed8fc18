// The status dot: green while a member works, the count of what waits for the owner when anything
// does. A click brings the main window forward; a drag moves the dot and the desk keeps its place.
import { useRef, type PointerEvent } from 'react';
import { summonCalls } from '../hooks/small';
import type { Ipc } from '../ipcCore';
import { dotFace, dragPlace, type SummonState } from '../summon';
import { countText, type Texts } from '../texts';
import './Dot.css';

interface Drag {
  pointer: number;
  origin: { x: number; y: number };
  press: { x: number; y: number };
  at: { x: number; y: number } | null;
}

export function Dot({ ipc, texts, summon }: { ipc: Ipc; texts: Texts; summon: SummonState | null }) {
  const drag = useRef<Drag | null>(null);
  const face = dotFace(summon ?? { working: false, need: 0 });
  const parts = [summon?.working ? texts.stateRunning : texts.stateIdle];
  if (face.badge) parts.push(countText(texts, 'dotNeed', summon!.need));
  const label = parts.join(' · ');

  const down = (e: PointerEvent<HTMLButtonElement>) => {
    if (e.button !== 0) return;
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = {
      pointer: e.pointerId,
      origin: { x: window.screenX, y: window.screenY },
      press: { x: e.screenX, y: e.screenY },
      at: null,
    };
  };
  const move = (e: PointerEvent<HTMLButtonElement>) => {
    const d = drag.current;
    if (!d || d.pointer !== e.pointerId) return;
    const at = dragPlace(d.origin, d.press, { x: e.screenX, y: e.screenY }) ?? d.at;
    if (!at) return;
    d.at = at;
    // The window follows where the host lets a page move it; the desk keeps the place either way.
    window.moveTo(at.x, at.y);
  };
  const up = (e: PointerEvent<HTMLButtonElement>) => {
    const d = drag.current;
    if (!d || d.pointer !== e.pointerId) return;
    drag.current = null;
    if (d.at)
      void summonCalls(ipc)
        .placed(d.at)
        .catch(() => {});
    else
      void summonCalls(ipc)
        .open()
        .catch(() => {});
  };

  return (
    <main className="dot-page small-dot">
      <button
        type="button"
        className={`dot-face dot-${face.tone}`}
        data-tone={face.tone}
        data-need={summon?.need ?? 0}
        data-working={summon?.working ? 'yes' : 'no'}
        title={label}
        aria-label={label}
        onPointerDown={down}
        onPointerMove={move}
        onPointerUp={up}
        onPointerCancel={() => (drag.current = null)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            void summonCalls(ipc)
              .open()
              .catch(() => {});
          }
        }}
      >
        <span className="dot-core" aria-hidden="true" />
        {face.badge && (
          <span className="dot-badge" aria-hidden="true">
            {face.badge}
          </span>
        )}
      </button>
    </main>
  );
}
