// Small pieces the Data view's panels share.
import { useCallback, useState, type ReactNode } from 'react';

// What the last save said, then the save button.
export function SaveButton({
  note,
  busy,
  onSave,
  action,
  label,
}: {
  note: string;
  busy: boolean;
  onSave: () => void;
  action: string;
  label: string;
}) {
  return (
    <>
      {note && (
        <span className="status" data-note="">
          {note}
        </span>
      )}
      <button type="button" className="button button-primary" disabled={busy} onClick={onSave} data-action={action}>
        {label}
      </button>
    </>
  );
}

// A panel's head: its title (if any), then a reload at the right.
export function ReloadHead({
  children,
  label,
  onReload,
  action,
}: {
  children?: ReactNode;
  label: string;
  onReload: () => void;
  action: string;
}) {
  return (
    <header className="data-panel-head">
      {children}
      <span className="topbar-spacer" />
      <button type="button" className="button button-small button-ghost" onClick={onReload} data-action={action}>
        {label}
      </button>
    </header>
  );
}

// What the owner typed or opened in a panel, kept by `slot` for as long as the page is open: the
// view coming back (or a connection chosen again) shows it as it was left.
const kept = new Map<string, unknown>();

export function useKept<T>(slot: string, initial: T): [T, (next: T | ((was: T) => T)) => void] {
  const [value, setValue] = useState<T>(() => (kept.has(slot) ? (kept.get(slot) as T) : initial));
  const set = useCallback(
    (next: T | ((was: T) => T)) =>
      setValue((was) => {
        const v = typeof next === 'function' ? (next as (w: T) => T)(was) : next;
        kept.set(slot, v);
        return v;
      }),
    [slot],
  );
  return [value, set];
}

// The same slots outside a panel: what a call that answers after the panel has gone leaves there.
export function keptAt<T>(slot: string, initial: T): T {
  return kept.has(slot) ? (kept.get(slot) as T) : initial;
}
export function keepAt<T>(slot: string, value: T): void {
  kept.set(slot, value);
}
