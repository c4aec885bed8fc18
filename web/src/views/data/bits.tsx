// Small pieces the Data view's panels share.
import type { ReactNode } from 'react';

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
