// Application settings: the language, the theme, where the agent programs are, the desktop, the
// shortcuts and help.
import { useCallback, useEffect, useRef, useState } from 'react';
import { settingsCalls, useShortcuts } from '../hooks/settings';
import type { Invoke } from '../ipcCore';
import { languageChoices } from '../languages';
import { failureText } from '../offline';
import { pathsKey, toolFinding, type ProgramChecks, type Tools } from '../programs';
import { THEMES, updateSettings } from '../setup';
import type { PageState } from '../store';
import { format, isTextLanguage, type Texts } from '../texts';
import { Dialog, Failure, Field } from './Dialog';
import type { Save } from './ProjectDialog';
import { DesktopSettings } from './SettingsDesktop';
import { HelpSettings } from './SettingsHelp';
import { NoticesSettings } from './SettingsNotices';
import { PhoneSettings } from './SettingsPhone';
import { recordKeys, ShortcutTable } from './Shortcuts';

export { keysText, pressText, ShortcutsDialog, ShortcutTable } from './Shortcuts';

const PROGRAMS = [
  ['claude', 'claude_path', 'Claude'],
  ['codex', 'codex_path', 'Codex'],
  ['gemini', 'gemini_path', 'Gemini'],
  ['opencode', 'opencode_path', 'OpenCode'],
] as const;

const PATH_PAUSE_MS = 600;

export function AppSettings({
  state,
  texts,
  invoke,
  save,
  onClose,
  onShortcuts,
  programs,
  program,
}: {
  state: PageState;
  texts: Texts;
  invoke: Invoke;
  save: Save;
  onClose: () => void;
  onShortcuts: () => void;
  programs: ProgramChecks;
  // The program whose path field to open at.
  program?: string;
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
    [programs, key, failedTitle, texts],
  );
  const calls = settingsCalls(invoke);
  const shortcutsTitle = texts.shortcutsTitle;
  const shortcuts = useShortcuts(invoke, texts, (text) => setFailure({ title: shortcutsTitle, text }));
  const { items, load: loadShortcuts } = shortcuts;

  // A language change gives new texts, not new paths: neither checks again.
  const checkRef = useRef(check);
  checkRef.current = check;
  useEffect(() => void checkRef.current(false), [key]);

  const act = async (title: string, job: () => Promise<unknown>) => {
    try {
      await job();
      setFailure(null);
    } catch (err) {
      setFailure({ title, text: failureText(err, texts) });
    }
  };

  const lang = state.lang;
  const languages = languageChoices(isTextLanguage, lang);
  const theme = typeof settings.theme === 'string' && settings.theme ? settings.theme : 'light';

  const savePaths = (next: Record<string, string>) =>
    act(texts.saveFailed, async () => {
      // The saved paths come back as the config event, and a new key checks them.
      await save(updateSettings(state.config, Object.fromEntries(PROGRAMS.map(([, key]) => [key, next[key].trim()]))));
    });
  // A typed path is saved, and so checked, once the typing pauses.
  const typing = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(typing.current), []);
  const typePath = (key: string, value: string) => {
    const next = { ...paths, [key]: value };
    setPaths(next);
    clearTimeout(typing.current);
    typing.current = setTimeout(() => {
      if ((settings[key] ?? '') !== value.trim()) void savePaths(next);
    }, PATH_PAUSE_MS);
  };
  const leavePath = (key: string) => {
    clearTimeout(typing.current);
    if ((settings[key] ?? '') !== paths[key].trim()) void savePaths(paths);
  };

  // Opened for one program: its path field has the focus (after the dialog's own first field).
  const fields = useRef<Record<string, HTMLInputElement | null>>({});
  useEffect(() => {
    const key = PROGRAMS.find(([tool]) => tool === program)?.[1];
    const input = key ? fields.current[key] : null;
    if (!input) return;
    input.focus();
    input.scrollIntoView({ block: 'center' });
  }, [program]);

  const record = (id: string) => {
    setRecording(id);
    recordKeys((keys) => {
      setRecording('');
      if (keys)
        void act(texts.shortcutsTitle, async () => {
          await calls.setShortcut(id, keys);
          await loadShortcuts();
        });
    });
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
        <Field
          label={texts.language}
          name="lang"
          hint={languages.find((l) => l.code === lang)?.translated === false ? texts.langNotTranslatedHint : undefined}
        >
          <select
            className="input"
            value={lang}
            onChange={(e) => void act(texts.language, () => calls.setLang(e.target.value))}
          >
            {languages.map((l) => (
              <option key={l.code} value={l.code} data-translated={l.translated ? 'yes' : 'no'}>
                {l.translated ? l.name : format(texts.langNotTranslated, { name: l.name })}
              </option>
            ))}
          </select>
        </Field>
        <Field label={texts.theme} name="theme">
          <select
            className="input"
            value={theme}
            onChange={(e) => void act(texts.theme, () => calls.setTheme(e.target.value))}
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
                  placeholder={tool === 'gemini' ? 'agy' : tool}
                  title={tool === 'gemini' ? texts.programAgyHint : undefined}
                  spellCheck={false}
                  ref={(el) => {
                    fields.current[key] = el;
                  }}
                  data-path={tool}
                  onChange={(e) => typePath(key, e.target.value)}
                  onBlur={() => leavePath(key)}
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
                {tool === 'gemini' && (
                  <span className="field-hint program-hint" data-hint="agy">
                    {texts.programAgyHint}
                  </span>
                )}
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
      <DesktopSettings state={state} texts={texts} invoke={invoke} act={act} />
      <NoticesSettings state={state} texts={texts} invoke={invoke} act={act} save={save} />
      <PhoneSettings texts={texts} invoke={invoke} lang={lang} />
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
              await calls.setShortcut(id);
              await loadShortcuts();
            })
          }
        />
      </section>
      <HelpSettings state={state} texts={texts} invoke={invoke} act={act} />
    </Dialog>
  );
}
