// A modal dialog: a title, its body, and the actions at the foot. Escape and the backdrop close it.
import { useEffect, useRef, type ReactNode } from 'react';
import './forms.css';

export function Dialog({
  title,
  onClose,
  children,
  foot,
  wide,
  name,
}: {
  title: string;
  onClose: () => void;
  children: ReactNode;
  foot?: ReactNode;
  wide?: boolean;
  name: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  // Once, when the dialog opens: focus on its first field and Escape to close.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // Only the dialog on top answers.
      const all = document.querySelectorAll('.dialog-backdrop');
      if (e.key === 'Escape' && all[all.length - 1] === box.current?.parentElement) {
        e.stopPropagation();
        close.current();
      }
    };
    window.addEventListener('keydown', onKey);
    const first = box.current?.querySelector<HTMLElement>('input, select, textarea, button');
    first?.focus();
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div className="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        className={wide ? 'dialog dialog-wide' : 'dialog'}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        data-dialog={name}
        ref={box}
      >
        <header className="dialog-head">
          <h2>{title}</h2>
        </header>
        <div className="dialog-body">{children}</div>
        {foot && <footer className="dialog-foot">{foot}</footer>}
      </div>
    </div>
  );
}

export function Field({
  label,
  hint,
  error,
  children,
  name,
}: {
  label: string;
  hint?: string;
  error?: string;
  children: ReactNode;
  name?: string;
}) {
  return (
    <label className="field" data-field={name}>
      <span className="field-label">{label}</span>
      {children}
      {error ? (
        <span className="field-error" role="alert">
          {error}
        </span>
      ) : (
        hint && <span className="field-hint">{hint}</span>
      )}
    </label>
  );
}

export function Check({
  label,
  hint,
  checked,
  onChange,
  disabled,
  name,
}: {
  label: string;
  hint?: string;
  checked: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
  name?: string;
}) {
  return (
    <label className={disabled ? 'check check-disabled' : 'check'} data-field={name}>
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span className="check-text">
        <span>{label}</span>
        {hint && <span className="field-hint">{hint}</span>}
      </span>
    </label>
  );
}

export function Failure({
  title,
  text,
  onDismiss,
  dismiss,
  action,
}: {
  title: string;
  text: string;
  onDismiss: () => void;
  dismiss: string;
  action?: { label: string; name: string; onClick: () => void }; // what to do next, where there is a place for it
}) {
  return (
    <div className="notice notice-error dialog-notice" role="alert">
      <strong>{title}</strong>
      <span className="notice-text">{text}</span>
      {action && (
        <button
          type="button"
          className="button button-small button-primary"
          data-action={action.name}
          onClick={action.onClick}
        >
          {action.label}
        </button>
      )}
      <button type="button" className="button button-small" onClick={onDismiss}>
        {dismiss}
      </button>
    </div>
  );
}
