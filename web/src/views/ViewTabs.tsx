// The views' tabs in the top bar. Some languages name the views at length: when the names do not
// fit, the tabs draw tighter, and what still does not fit scrolls, fading at the cut edge, with the
// current view kept in sight.
import { useLayoutEffect, useRef, useState } from 'react';

export interface ViewTab<T extends string> {
  id: T;
  label: string;
}

export function ViewTabs<T extends string>({
  tabs,
  current,
  onPick,
  label,
}: {
  tabs: ReadonlyArray<ViewTab<T>>;
  current: T;
  onPick: (id: T) => void;
  label: string;
}) {
  const nav = useRef<HTMLElement>(null);
  const [fit, setFit] = useState<'' | 'tight' | 'scroll'>('');
  const names = tabs.map((t) => t.label).join('\n');
  useLayoutEffect(() => {
    const el = nav.current;
    if (!el) return;
    const fits = () => el.scrollWidth <= el.clientWidth + 1;
    const measure = () => {
      // Measured at the normal size first, so that a wider window goes back to it; the attribute is
      // set here too, as React leaves it alone when the state does not change.
      el.dataset.fit = '';
      let next: '' | 'tight' | 'scroll' = '';
      if (!fits()) {
        el.dataset.fit = 'tight';
        next = fits() ? 'tight' : 'scroll';
      }
      el.dataset.fit = next;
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
  useLayoutEffect(() => {
    if (fit !== 'scroll') return;
    nav.current?.querySelector('.tab-current')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [fit, current]);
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
