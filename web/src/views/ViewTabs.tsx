// The views' tabs in the top bar. Some languages name the views at length, and a narrow window has
// room for few: when the names do not fit, the tabs draw tighter, then the bar's New project button
// shows only its mark and the brand steps aside, and the tabs that still do not fit go into a "More"
// menu at the end of the row, the current view always kept in the row. The stage is set on the bar
// too (data-fit), where the button's look follows it.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';

export interface ViewTab<T extends string> {
  id: T;
  label: string;
}

export type TabsFit = '' | 'tight' | 'narrow' | 'more';
const STAGES: TabsFit[] = ['', 'tight', 'narrow'];

// Which tabs stay in a row `room` wide, given each tab's width and the More button's: the first ones
// that fit beside the button, the current one always among them (in place of the last that fits).
export function keptTabs(widths: number[], more: number, room: number, current: number): boolean[] {
  let spare = room - more - (current >= 0 ? widths[current] : 0);
  let full = false;
  return widths.map((w, i) => {
    if (i === current) return true;
    if (full || w > spare) {
      full = true;
      return false;
    }
    spare -= w;
    return true;
  });
}

export function ViewTabs<T extends string>({
  tabs,
  current,
  onPick,
  label,
  moreLabel,
  onFit,
}: {
  tabs: ReadonlyArray<ViewTab<T>>;
  current: T;
  onPick: (id: T) => void;
  label: string;
  moreLabel: string;
  onFit?: (fit: TabsFit) => void;
}) {
  const nav = useRef<HTMLElement>(null);
  const moreButton = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const [fit, setFit] = useState<TabsFit>('');
  const [folded, setFolded] = useState<string>('');
  const [open, setOpen] = useState(false);
  const names = tabs.map((t) => t.label).join('\n');
  const currentIndex = tabs.findIndex((t) => t.id === current);
  useLayoutEffect(() => {
    const el = nav.current;
    if (!el) return;
    const row = () => [...el.querySelectorAll<HTMLElement>(':scope > .tab')];
    const moreWrap = el.querySelector<HTMLElement>(':scope > .tabs-more');
    const fits = () => el.scrollWidth <= el.clientWidth + 1;
    const show = (stage: TabsFit) => {
      el.dataset.fit = stage;
      if (el.parentElement) el.parentElement.dataset.fit = stage;
    };
    const fold = (kept: boolean[] | null) => {
      row().forEach((tab, i) => (tab.hidden = kept ? !kept[i] : false));
      if (moreWrap) moreWrap.hidden = !kept || kept.every(Boolean);
    };
    const measure = () => {
      // Each stage is tried from the roomiest, so that a wider window goes back to it; the attributes
      // are set here too, as React leaves them alone when the state does not change.
      fold(null);
      for (const stage of STAGES) {
        show(stage);
        if (fits()) {
          setFit(stage);
          setFolded('');
          return;
        }
      }
      show('more');
      if (moreWrap) moreWrap.hidden = false;
      const widths = row().map((tab) => tab.getBoundingClientRect().width);
      const more = moreWrap?.getBoundingClientRect().width ?? 0;
      fold(null);
      const kept = keptTabs(widths, more, el.clientWidth, currentIndex);
      fold(kept);
      setFit('more');
      setFolded(kept.map((k) => (k ? '1' : '0')).join(''));
    };
    measure();
    // The page's fonts can arrive after the first measure and change every width.
    void document.fonts?.ready.then(measure);
    const seen = new ResizeObserver(measure);
    // The bar, not the tabs: their own width is what the measure changes.
    if (el.parentElement) seen.observe(el.parentElement);
    return () => seen.disconnect();
    // Measured again on a change of view too: the buttons beside the tabs depend on the view.
  }, [names, currentIndex]);
  useLayoutEffect(() => onFit?.(fit), [fit, onFit]);
  const hidden = (i: number) => fit === 'more' && folded[i] === '0';
  const rest = tabs.filter((_, i) => hidden(i));
  useEffect(() => {
    if (rest.length === 0 && open) setOpen(false);
  }, [rest.length, open]);
  // An open menu closes on a click anywhere else; its first item takes the focus.
  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    const away = (e: PointerEvent) => {
      const wrap = moreButton.current?.parentElement;
      if (wrap && !wrap.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', away);
    return () => document.removeEventListener('pointerdown', away);
  }, [open]);
  const close = () => {
    setOpen(false);
    moreButton.current?.focus();
  };
  const onMenuKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const items = [...(menu.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const step = { ArrowDown: 1, ArrowUp: -1 }[e.key];
    if (step) {
      e.preventDefault();
      items[(at + step + items.length) % items.length]?.focus();
    } else if (e.key === 'Home' || e.key === 'End') {
      e.preventDefault();
      items[e.key === 'Home' ? 0 : items.length - 1]?.focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (e.key === 'Tab') {
      setOpen(false);
    }
  };
  return (
    <nav className="tabs" aria-label={label} ref={nav} data-fit={fit}>
      {tabs.map((t, i) => (
        <button
          key={t.id}
          type="button"
          className={t.id === current ? 'tab tab-current' : 'tab'}
          aria-current={t.id === current ? 'page' : undefined}
          data-view={t.id}
          hidden={hidden(i)}
          onClick={() => onPick(t.id)}
        >
          {t.label}
        </button>
      ))}
      <span className="tabs-more" hidden={rest.length === 0}>
        <button
          type="button"
          className={open ? 'tab tab-more-button tab-more-open' : 'tab tab-more-button'}
          aria-haspopup="menu"
          aria-expanded={open}
          data-action="more-views"
          ref={moreButton}
          onClick={() => setOpen((o) => !o)}
          onKeyDown={(e) => {
            if (e.key === 'ArrowDown' && !open) {
              e.preventDefault();
              setOpen(true);
            }
          }}
        >
          {moreLabel}
          <span className="tab-more-caret" aria-hidden="true">
            ▾
          </span>
        </button>
        {open && rest.length > 0 && (
          <div className="tabs-more-menu" role="menu" aria-label={moreLabel} ref={menu} onKeyDown={onMenuKey}>
            {rest.map((t) => (
              <button
                key={t.id}
                type="button"
                role="menuitem"
                className="tabs-more-item"
                data-more-view={t.id}
                onClick={() => {
                  close();
                  onPick(t.id);
                }}
              >
                {t.label}
              </button>
            ))}
          </div>
        )}
      </span>
    </nav>
  );
}
