// The views' tabs in the top bar. Some languages name the views at length: when the names do not
// fit, the tabs draw tighter, then the bar's New project button shows only its mark and the brand
// steps aside, and what still
// does not fit scrolls, fading at the cut edge, with the current view kept in sight. The stage is set
// on the bar too (data-fit), where the button's look follows it.
import { useLayoutEffect, useRef, useState } from 'react';

export interface ViewTab<T extends string> {
  id: T;
  label: string;
}

export type TabsFit = '' | 'tight' | 'narrow' | 'scroll';
const STAGES: TabsFit[] = ['', 'tight', 'narrow'];

export function ViewTabs<T extends string>({
  tabs,
  current,
  onPick,
  label,
  onFit,
}: {
  tabs: ReadonlyArray<ViewTab<T>>;
  current: T;
  onPick: (id: T) => void;
  label: string;
  onFit?: (fit: TabsFit) => void;
}) {
  const nav = useRef<HTMLElement>(null);
  const [fit, setFit] = useState<TabsFit>('');
  const names = tabs.map((t) => t.label).join('\n');
  useLayoutEffect(() => {
    const el = nav.current;
    if (!el) return;
    const fits = () => el.scrollWidth <= el.clientWidth + 1;
    const show = (stage: TabsFit) => {
      el.dataset.fit = stage;
      if (el.parentElement) el.parentElement.dataset.fit = stage;
    };
    const measure = () => {
      // Each stage is tried from the roomiest, so that a wider window goes back to it; the attributes
      // are set here too, as React leaves them alone when the state does not change.
      let next: TabsFit = 'scroll';
      for (const stage of STAGES) {
        show(stage);
        if (fits()) {
          next = stage;
          break;
        }
      }
      show(next);
      setFit(next);
    };
    measure();
    // The page's fonts can arrive after the first measure and change every width.
    void document.fonts?.ready.then(measure);
    const seen = new ResizeObserver(measure);
    // The bar, not the tabs: their own width is what the measure changes.
    if (el.parentElement) seen.observe(el.parentElement);
    return () => seen.disconnect();
    // Measured again on a change of view too: the buttons beside the tabs depend on the view.
  }, [names, current]);
  useLayoutEffect(() => onFit?.(fit), [fit, onFit]);
  useLayoutEffect(() => {
    if (fit !== 'scroll') return;
    nav.current?.querySelector('.tab-current')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [fit, current]);
  // A mouse wheel scrolls the tabs sideways when they scroll at all.
  useLayoutEffect(() => {
    const el = nav.current;
    if (!el || fit !== 'scroll') return;
    const wheel = (e: WheelEvent) => {
      if (Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
      e.preventDefault();
      const rtl = getComputedStyle(el).direction === 'rtl';
      el.scrollLeft += rtl ? -e.deltaY : e.deltaY;
    };
    el.addEventListener('wheel', wheel, { passive: false });
    return () => el.removeEventListener('wheel', wheel);
  }, [fit]);
  return (
    <nav className="tabs" aria-label={label} ref={nav} data-fit={fit}>
      {tabs.map((t) => (
        <button
          key={t.id}
          type="button"
          className={t.id === current ? 'tab tab-current' : 'tab'}
          aria-current={t.id === current ? 'page' : undefined}
          data-view={t.id}
          onClick={() => onPick(t.id)}
        >
          {t.label}
        </button>
      ))}
    </nav>
  );
}
