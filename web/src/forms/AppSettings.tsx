// Application settings: the language, the theme, where the agent programs are, and the shortcuts.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Invoke } from '../ipcCore';
import { failureText } from '../offline';
import type { KeyPress } from '../nav';
import { pathsKey, toolFinding, type ProgramChecks, type Tools } from '../programs';
import { THEMES, updateSettings } from '../setup';
import type { PageState } from '../store';
import { LANGUAGES, type Texts } from '../texts';
import type { MenuItem } from '../types';
import { Dialog, Failure, Field } from './Dialog';
import type { Save } from './ProjectDialog';

const PROGRAMS = [
  ['claude', 'claude_path', 'Claude'],
  ['codex', 'codex_path', 'Codex'],
  ['gemini', 'gemini_path', 'Gemini'],
  ['opencode', 'opencode_path', 'OpenCode'],
] as const;

// A key press as menu-accelerator text ("CmdOrCtrl+Shift+K"), or '' for a bare modifier.
export function pressText(e: KeyPress): string {
  if (['Control', 'Shift', 'Alt', 'Meta', 'AltGraph'].includes(e.key)) return '';
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('CmdOrCtrl');
  if (e.metaKey) parts.push('Super');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  const code = e.code ?? '';
  let key = e.key.length === 1 ? e.key.toUpperCase() : e.key;
  if (/^Key[A-Z]$/.test(code)) key = code.slice(3);
  else if (/^Digit\d$/.test(code)) key = code.slice(5);
  else if (code === 'Backquote') key = '`';
  parts.push(key === ' ' ? 'Space' : key);
  return parts.join('+');
}

export function AppSettings({
  state,
  texts,
  invoke,
  save,
  onClose,
  onShortcuts,
  programs,
}: {
  state: PageState;
  texts: Texts;
  invoke: Invoke;
  save: Save;
  onClose: () => void;
  onShortcuts: () => void;
  programs: ProgramChecks;
}) {
  const settings = state.config.settings ?? {};
  const [paths, setPaths] = useState<Record<string, string>>(() =>
    Object.fromEntries(
      PROGRAMS.map(([, key]) => [key, typeof settings[key] === 'string' ? (settings[key] as string) : '']),
    ),
  );
  const key = pathsKey(state.config.settings);
  const [tools, setTools] = useState<Tools | null>(() => programs.current(key));
  const [checking, setChecking] = useState(false);
  const [items, setItems] = useState<MenuItem[]>([]);
  const [recording, setRecording] = useState('');
  const [failure, setFailure] = useState<{ title: string; text: string } | null>(null);

  // Checks can overlap (each saved path starts one); an older answer arriving late must not
  // overwrite the newer one. The same paths are checked once for the page, not at each opening.
  const latest = useRef(0);
  const failedTitle = texts.programs;
  const check = useCallback(
    async (again: boolean) => {
      const mine = ++latest.current;
      setChecking(true);
      try {
        const found = await programs.check(key, again);
        if (mine === latest.current) setTools(found);
      } catch (err) {
        if (mine === latest.current) setFailure({ title: failedTitle, text: failureText(err, texts) });
      } finally {
        if (mine === latest.current) setChecking(false);
      }
    },
    [programs, key, failedTitle],
  );
  const loadShortcuts = useCallback(async () => {
    try {
      const list = await invoke('shortcuts');
      setItems(Array.isArray(list) ? list : []);
    } catch (err) {
      setFailure({ title: texts.shortcutsTitle, text: failureText(err, texts) });
    }
  }, [invoke, texts]);

  // A language change gives new texts, not new paths: neither checks again.
  const checkRef = useRef(check);
  checkRef.current = check;
  useEffect(() => void checkRef.current(false), [key]);
  useEffect(() => void loadShortcuts(), [loadShortcuts]);

  const act = async (title: string, job: () => Promise<unknown>) => {
    try {
      await job();
      setFailure(null);
    } catch (err) {
      setFailure({ title, text: failureText(err, texts) });
    }
  };

  const lang = state.lang;
  const theme = typeof settings.theme === 'string' && settings.theme ? settings.theme : 'light';

  const savePaths = () =>
    act(texts.saveFailed, async () => {
      // The saved paths come back as the config event, and a new key checks them.
      await save(updateSettings(state.config, Object.fromEntries(PROGRAMS.map(([, key]) => [key, paths[key].trim()]))));
    });

  const record = (id: string) => {
    setRecording(id);
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === 'Escape') {
        window.removeEventListener('keydown', onKey, true);
        setRecording('');
        return;
      }
      const keys = pressText(e);
      if (!keys) return;
      window.removeEventListener('keydown', onKey, true);
      setRecording('');
      void act(texts.shortcutsTitle, async () => {
        await invoke('set_shortcut', { id, keys });
        await loadShortcuts();
      });
    };
    window.addEventListener('keydown', onKey, true);
  };

  return (
    <Dialog
      title={texts.appSettings}
      name="app-settings"
      wide
      onClose={onClose}
      foot={
        <button type="button" className="button button-primary" onClick={onClose}>
          {texts.done}
        </button>
      }
    >
      {failure && (
        <Failure title={failure.title} text={failure.text} onDismiss={() => setFailure(null)} dismiss={texts.dismiss} />
      )}
      <div className="form form-grid">
        <Field label={texts.language} name="lang">
          <select
            className="input"
            value={lang}
            onChange={(e) => void act(texts.language, () => invoke('set_lang', { lang: e.target.value }))}
          >
            {LANGUAGES.map(([code, name]) => (
              <option key={code} value={code}>
                {name}
              </option>
            ))}
          </select>
        </Field>
        <Field label={texts.theme} name="theme">
          <select
            className="input"
            value={theme}
            onChange={(e) => void act(texts.theme, () => invoke('set_theme', { theme: e.target.value }))}
          >
            {THEMES.map((t) => (
              <option key={t} value={t}>
                {t === 'dark' ? texts.themeDark : texts.themeLight}
              </option>
            ))}
          </select>
        </Field>
      </div>
      <section className="settings-block" aria-label={texts.programs}>
        <h3>{texts.programs}</h3>
        <p className="field-hint">{texts.programsHint}</p>
        <div className="programs">
          {PROGRAMS.map(([tool, key, label]) => {
            const found = toolFinding(tools, tool);
            return (
              <div key={tool} className="program" data-tool={tool}>
                <span className="program-name">{label}</span>
                <input
                  className="input mono"
                  value={paths[key]}
                  placeholder={tool}
                  spellCheck={false}
                  onChange={(e) => setPaths({ ...paths, [key]: e.target.value })}
                  onBlur={() => settings[key] !== paths[key].trim() && void savePaths()}
                />
                <span
                  className={
                    found.kind === 'found' ? 'tool-found' : found.kind === 'missing' ? 'tool-missing' : 'faint'
                  }
                  data-found={found.kind === 'found' ? 'yes' : found.kind === 'missing' ? 'no' : ''}
                  title={found.kind === 'found' ? found.version : undefined}
                >
                  {found.kind === 'found'
                    ? [texts.found, found.version].filter(Boolean).join(' · ')
                    : found.kind === 'missing'
                      ? texts.notFound
                      : checking
                        ? texts.checking
                        : ''}
                </span>
              </div>
            );
          })}
        </div>
        <button
          type="button"
          className="button button-small"
          disabled={checking}
          onClick={() => void check(true)}
          data-action="check-programs"
        >
          {checking ? texts.checking : texts.checkPrograms}
        </button>
      </section>
      <section className="settings-block" aria-label={texts.shortcutsTitle}>
        <h3>
          {texts.shortcutsTitle}
          <button type="button" className="link-button" onClick={onShortcuts}>
            {texts.showAll}
          </button>
        </h3>
        <ShortcutTable
          items={items.filter((i) => ['new-project', 'settings', 'palette', 'go-home', 'go-chat'].includes(i.id))}
          texts={texts}
          recording={recording}
          onRecord={record}
          onReset={(id) =>
            void act(texts.shortcutsTitle, async () => {
              await invoke('set_shortcut', { id });
              await loadShortcuts();
            })
          }
        />
      </section>
    </Dialog>
  );
}

// Keys as this desktop names them: CmdOrCtrl is Control here.
export function keysText(keys: string): string {
  return keys.replace(/\b(CmdOrCtrl|CommandOrControl)\b/gi, 'Ctrl');
}

export function ShortcutTable({
  items,
  texts,
  recording,
  onRecord,
  onReset,
}: {
  items: MenuItem[];
  texts: Texts;
  recording: string;
  onRecord: (id: string) => void;
  onReset: (id: string) => void;
}) {
  return (
    <table className="shortcuts">
      <tbody>
        {items.map((i) => (
          <tr key={i.id} data-shortcut={i.id}>
            <td className="shortcut-label">
              {i.label}
              {i.coming && (
                <span className="badge shortcut-coming" data-coming="">
                  {texts.shortcutComing}
                </span>
              )}
            </td>
            <td>
              <button
                type="button"
                className={recording === i.id ? 'keys keys-recording' : 'keys'}
                onClick={() => onRecord(i.id)}
              >
                {recording === i.id ? texts.shortcutPress : keysText(i.keys) || texts.shortcutNone}
              </button>
            </td>
            <td>
              {i.keys !== i.default && (
                <button type="button" className="link-button" onClick={() => onReset(i.id)}>
                  {texts.shortcutReset}
                </button>
              )}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// Every shortcut the desk lists, each one changeable.
export function ShortcutsDialog({ texts, invoke, onClose }: { texts: Texts; invoke: Invoke; onClose: () => void }) {
  const [items, setItems] = useState<MenuItem[]>([]);
  const [recording, setRecording] = useState('');
  const [failure, setFailure] = useState('');
  const load = useCallback(
    () =>
      invoke('shortcuts').then(
        (l) => setItems(Array.isArray(l) ? l : []),
        (e) => setFailure(failureText(e, texts)),
      ),
    [invoke],
  );
  useEffect(() => void load(), [load]);
  const change = (args: { id: string; keys?: string }) =>
    invoke('set_shortcut', args).then(
      () => {
        setFailure('');
        return load();
      },
      (e) => setFailure(failureText(e, texts)),
    );
  const record = (id: string) => {
    setRecording(id);
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const keys = e.key === 'Escape' ? null : pressText(e);
      if (keys === '') return;
      window.removeEventListener('keydown', onKey, true);
      setRecording('');
      if (keys) void change({ id, keys });
    };
    window.addEventListener('keydown', onKey, true);
  };
  return (
    <Dialog
      title={texts.shortcutsTitle}
      name="shortcuts"
      onClose={onClose}
      foot={
        <button type="button" className="button button-primary" onClick={onClose}>
          {texts.done}
        </button>
      }
    >
      {failure && (
        <Failure title={texts.shortcutsTitle} text={failure} onDismiss={() => setFailure('')} dismiss={texts.dismiss} />
      )}
      <div className="shortcuts-scroll">
        <ShortcutTable
          items={items}
          texts={texts}
          recording={recording}
          onRecord={record}
          onReset={(id) => void change({ id })}
        />
      </div>
    </Dialog>
  );
}
