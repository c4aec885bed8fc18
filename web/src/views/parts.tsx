// Pieces the project-wide views share: the project picker, an action that reports its refusal
// where it was taken, and a value that a command loads and an event keeps current.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import type { EventName, PayloadOf } from '../events';
import { errorText, type Ipc } from '../ipcCore';
import type { Texts } from '../texts';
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
export function useRefusal() {
  const [refusal, setRefusal] = useState<{ at: string; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const run = useCallback(async (at: string, call: () => Promise<unknown>): Promise<boolean> => {
    setBusy(true);
    setRefusal(null);
    try {
      await call();
      return true;
    } catch (err) {
      setRefusal({ at, text: errorText(err) });
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  const at = (place: string) => (refusal?.at === place ? refusal.text : '');
  return { run, at, busy, clear: () => setRefusal(null) };
}

export function Refusal({ text }: { text: string }) {
  return text ? (
    <p className="page-refusal" role="alert">
      {text}
    </p>
  ) : null;
}

// A value loaded by `load` and replaced by each `event` payload that `take` accepts (null: not for
// this view); without an event it changes only by `reload`. Loads again when `key` changes.
export function useLive<T, E extends EventName>(
  ipc: Ipc,
  key: string,
  load: () => Promise<T>,
  event?: E,
  take: (payload: PayloadOf<E>) => T | null = () => null,
) {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState('');
  const takeRef = useRef(take);
  takeRef.current = take;
  const loadRef = useRef(load);
  loadRef.current = load;
  const reload = useCallback(() => {
    let live = true;
    loadRef.current().then(
      (v) => live && (setValue(v), setError('')),
      (err) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => {
    if (!key) return;
    setValue(null);
    const stop = reload();
    const off = event
      ? ipc.listen(event, (payload) => {
          const next = takeRef.current(payload);
          if (next !== null) setValue(next);
        })
      : () => {};
    return () => {
      stop();
      off();
    };
  }, [ipc, key, event, reload]);
  return { value, error, reload };
}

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
