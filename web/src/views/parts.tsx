// Pieces the project-wide views share: the project picker, an action that reports its refusal
// where it was taken, and (from the hooks) a value that a command loads and an event keeps current.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { failureText } from '../offline';
import { providerName } from '../projects';
import { format, type Texts } from '../texts';
import type { Config } from '../types';

export function ProjectPick({
  config,
  team,
  onTeam,
  texts,
}: {
  config: Config;
  team: string;
  onTeam: (id: string) => void;
  texts: Texts;
}) {
  const teams = config.teams ?? [];
  return (
    <label className="page-pick">
      <span className="field-label">{texts.project}</span>
      <select className="input" value={team} onChange={(e) => onTeam(e.target.value)} data-field="project">
        {teams.map((t) => (
          <option key={t.id} value={t.id}>
            {t.name || texts.unnamedProject}
          </option>
        ))}
      </select>
    </label>
  );
}

// The project a view shows: the one chosen, else the first.
export function pickedTeam(config: Config, team: string): string {
  const teams = config.teams ?? [];
  return teams.some((t) => t.id === team) ? team : (teams[0]?.id ?? '');
}

// Runs one action at a time; the desk's refusal stays on show under `at` until the next action.
export function useRefusal(texts: Texts) {
  const [refusal, setRefusal] = useState<{ at: string; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  // The texts of the moment a refusal comes: `run` stays the same, so effects that run it do not
  // run again when the language changes.
  const textsRef = useRef(texts);
  textsRef.current = texts;
  const run = useCallback(async (at: string, call: () => Promise<unknown>): Promise<boolean> => {
    setBusy(true);
    setRefusal(null);
    try {
      await call();
      return true;
    } catch (err) {
      setRefusal({ at, text: failureText(err, textsRef.current) });
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  const at = (place: string) => (refusal?.at === place ? refusal.text : '');
  const clear = useCallback(() => setRefusal(null), []);
  return { run, at, busy, clear };
}

// Its direction follows the text: a program's own English words stay in order on a right-to-left page.
export function Refusal({ text }: { text: string }) {
  return text ? (
    <p className="page-refusal" role="alert" dir="auto">
      {text}
    </p>
  ) : null;
}

export { Kept, useLive } from '../hooks/live';

// A share in percent as a bar, kept within 0–100.
export function MeterBar({ share, warn = false }: { share: number; warn?: boolean }) {
  return (
    <span className={warn ? 'meter meter-warn' : 'meter'}>
      <span style={{ width: `${Math.max(0, Math.min(100, share))}%` }} />
    </span>
  );
}

export interface HeadAction {
  label: string;
  action: string;
  onClick: () => void;
  primary?: boolean;
  disabled?: boolean;
}

// A view's title row: the title, what picks its subject, then its actions at the right.
export function PageHead({
  title,
  children,
  actions = [],
}: {
  title: string;
  children?: ReactNode;
  actions?: HeadAction[];
}) {
  return (
    <header className="page-head">
      <h1>{title}</h1>
      {children}
      <span className="topbar-spacer" />
      {actions.map((a) => (
        <button
          key={a.action}
          type="button"
          className={a.primary ? 'button button-primary' : 'button'}
          onClick={a.onClick}
          disabled={a.disabled}
          data-action={a.action}
        >
          {a.label}
        </button>
      ))}
    </header>
  );
}

// A row of tabs; `data-<attr>` names each tab for the tests and the keyboard.
export function TabBar<T extends string>({
  tabs,
  current,
  onPick,
  className,
  attr,
  tabClass = 'tab',
  currentClass = 'tab tab-current',
  Tag = 'div',
  children,
}: {
  tabs: ReadonlyArray<readonly [T, string]>;
  current: T;
  onPick: (tab: T) => void;
  className: string;
  attr: 'tab' | 'way';
  tabClass?: string;
  currentClass?: string;
  Tag?: 'div' | 'nav';
  children?: ReactNode;
}) {
  return (
    <Tag className={className} role="tablist">
      {tabs.map(([id, label]) => (
        <button
          key={id}
          type="button"
          role="tab"
          aria-selected={id === current}
          className={id === current ? currentClass : tabClass}
          {...{ [`data-${attr}`]: id }}
          onClick={() => onPick(id)}
        >
          {label}
        </button>
      ))}
      {children}
    </Tag>
  );
}

// A button that asks once before it acts: the question, the act and a Cancel that has the focus,
// so Enter on the question keeps things as they are.
export function ConfirmInline({
  asking,
  onAsk,
  onCancel,
  question,
  label,
  cancel,
  onConfirm,
  disabled,
  action,
  small = false,
}: {
  asking: boolean;
  onAsk: () => void;
  onCancel: () => void;
  question: string;
  label: string;
  cancel: string;
  onConfirm: () => void;
  disabled?: boolean;
  action: string;
  small?: boolean;
}) {
  if (!asking)
    return (
      <button
        type="button"
        className={small ? 'button button-small button-quiet-danger' : 'button button-quiet-danger'}
        disabled={disabled}
        onClick={onAsk}
        data-action={action}
      >
        {label}
      </button>
    );
  return (
    <span className="confirm-inline">
      {question}
      <button
        type="button"
        className="button button-small button-danger"
        disabled={disabled}
        onClick={onConfirm}
        data-action={`confirm-${action}`}
      >
        {label}
      </button>
      <button type="button" className="button button-small" onClick={onCancel} autoFocus>
        {cancel}
      </button>
    </span>
  );
}

// The clipboard may be missing (an insecure page) or refuse (no permission): false then.
export async function copyToClipboard(text: string): Promise<boolean> {
  try {
    if (!navigator.clipboard) return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

// A button that copies a text and says whether it did; a refusal says how to copy it by hand.
export function CopyButton({
  text,
  texts,
  name,
  className = 'button button-small',
}: {
  text: string;
  texts: Texts;
  name: string;
  className?: string;
}) {
  const [copied, setCopied] = useState<'yes' | 'no' | ''>('');
  useEffect(() => setCopied(''), [text]);
  return (
    <>
      <button
        type="button"
        className={className}
        data-action={name}
        onClick={() => void copyToClipboard(text).then((ok) => setCopied(ok ? 'yes' : 'no'))}
      >
        {copied === 'yes' ? texts.copied : texts.copy}
      </button>
      {copied === 'no' && (
        <span className="faint" role="status" data-copy-refused="">
          {texts.copyRefused}
        </span>
      )}
    </>
  );
}

// A member's mark when its agent program is not on this computer.
export function ProgramMissingBadge({ provider, texts }: { provider: string; texts: Texts }) {
  return (
    <span
      className="badge badge-missing"
      data-missing-program={provider}
      title={format(texts.programMissing, { program: providerName(provider) })}
    >
      {texts.notInstalled}
    </span>
  );
}
