// The account dialog's pieces: one form with its own refusal line, a field, and a code shown once.
import type { FormEvent, ReactNode } from 'react';
import type { Texts } from '../texts';
import { CopyButton } from '../views/parts';

export type Busy = string | null;

// One form: its fields, a button, and its own refusal line.
export function Form({
  name,
  label,
  busy,
  error,
  onSubmit,
  children,
  danger,
  ready = true,
}: {
  name: string;
  label: string;
  busy: Busy;
  error: string;
  onSubmit: () => void;
  children?: ReactNode;
  danger?: boolean;
  // False while the form still asks for something (a confirmation), so a press is never a silent no-op.
  ready?: boolean;
}) {
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onSubmit();
  };
  return (
    <form className="form account-form" data-form={name} onSubmit={submit}>
      {children}
      {error && (
        <p className="field-error" role="alert" data-error={name}>
          {error}
        </p>
      )}
      <div className="summon-row">
        <button
          type="submit"
          className={danger ? 'button button-small button-danger' : 'button button-small'}
          disabled={busy !== null || !ready}
        >
          {busy === name ? '…' : label}
        </button>
      </div>
    </form>
  );
}

export function Input({
  value,
  onChange,
  type = 'text',
  name,
  auto,
}: {
  value: string;
  onChange: (v: string) => void;
  type?: string;
  name: string;
  auto?: string;
}) {
  return (
    <input
      className="input"
      type={type}
      name={name}
      autoComplete={auto}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

// A code shown once: the owner copies it now or never sees it again.
export function OnceCode({ code, texts, onDone }: { code: string; texts: Texts; onDone: () => void }) {
  return (
    <div className="notice notice-warn account-code" role="status" data-recovery-code="">
      <strong>{texts.recoveryCodeTitle}</strong>
      <span className="notice-text">{texts.recoveryCodeBody}</span>
      <code className="mono account-code-text">{code}</code>
      <div className="summon-row">
        <CopyButton text={code} texts={texts} name="copy-code" />
        <button type="button" className="button button-small button-ghost" data-action="code-kept" onClick={onDone}>
          {texts.recoveryCodeKept}
        </button>
      </div>
    </div>
  );
}

// A time as the page's language writes it (Thai counts years from the Buddha's era).
export function when(ms: number, lang: string): string {
  if (!ms) return '';
  const locale = lang === 'th' ? 'th-TH' : lang === 'en' || !lang ? 'en-GB' : lang;
  try {
    return new Date(ms).toLocaleString(locale);
  } catch {
    return new Date(ms).toLocaleString('en-GB');
  }
}

// A line's parts joined by " · ", each in its own direction: a size, a date or a folder in a
// right-to-left line keeps its order and does not run into the next.
export function MetaParts({ parts }: { parts: string[] }) {
  return (
    <>
      {parts.filter(Boolean).map((part, i) => (
        <span key={i}>
          {i > 0 && ' · '}
          <bdi>{part}</bdi>
        </span>
      ))}
    </>
  );
}
