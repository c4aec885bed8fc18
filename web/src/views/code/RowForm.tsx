// A one-line form of the Code view's panels: its fields, then the button that sends it.
import type { ReactNode, Ref } from 'react';

export function RowForm({
  label,
  action,
  disabled = false,
  primary = false,
  onSubmit,
  children,
}: {
  label: string;
  action?: string;
  disabled?: boolean;
  primary?: boolean;
  onSubmit: () => void;
  children: ReactNode;
}) {
  return (
    <form
      className="code-row"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit();
      }}
    >
      {children}
      <button
        type="submit"
        className={primary ? 'button button-small button-primary' : 'button button-small'}
        disabled={disabled}
        data-action={action}
      >
        {label}
      </button>
    </form>
  );
}

// A text field named by its hint.
export function TextBox({
  value,
  hint,
  field,
  type = 'text',
  onChange,
  inputRef,
}: {
  value: string;
  hint: string;
  field?: string;
  type?: 'text' | 'search';
  onChange: (value: string) => void;
  inputRef?: Ref<HTMLInputElement>;
}) {
  return (
    <input
      ref={inputRef}
      className="input"
      type={type}
      value={value}
      placeholder={hint}
      aria-label={hint}
      onChange={(e) => onChange(e.target.value)}
      data-field={field}
    />
  );
}
