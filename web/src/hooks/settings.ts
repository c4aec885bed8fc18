// The application settings' calls: the language and theme, the menu shortcuts, the desktop part (the
// quick bar's keys, the dot, holding turns, the voice), the notices and their outside chat, the
// phone, help, and what the palette reads.
import { useCallback, useEffect, useRef, useState } from 'react';
import { asBoard } from '../board';
import { problemReport, reportName } from '../help';
import type { Invoke } from '../ipcCore';
import { findCall, readOutState, saveArgs, systemOff, type ChannelDraft, type OutState } from '../notices';
import { failureText } from '../offline';
import { asFiles, type PaletteTask } from '../palette';
import { phoneWords } from '../phone';
import { pairingOf, phoneStatusOf } from '../sharing';
import type { PageState } from '../store';
import type { Texts } from '../texts';
import type { Config, MenuItem } from '../types';

export function settingsCalls(invoke: Invoke) {
  return {
    setLang: (lang: string) => invoke('set_lang', { lang }),
    setTheme: (theme: string) => invoke('set_theme', { theme }),
    setShortcut: (id: string, keys?: string) => invoke('set_shortcut', keys === undefined ? { id } : { id, keys }),
    // Answers the keys in effect.
    setSummonKeys: (keys: string) => invoke('set_summon_keys', { keys }),
    setDot: (on: boolean) => invoke('set_dot', { on }),
    holdTurns: (on: boolean) => invoke('update_when_idle', { on }),
    speak: (text: string, lang: string) => invoke('speak', { text, lang }),
    openNotices: () => invoke('open_notices'),
  };
}

// Composes the problem report, has the desk save and open it, and answers where it went.
export async function saveProblemReport(invoke: Invoke, state: PageState): Promise<string> {
  const at = new Date();
  return invoke('open_report', { name: reportName(at), html: problemReport(state, at, navigator.userAgent) });
}

// The menu's shortcuts as the desk lists them; a failed read goes to `onFailure` in the owner's words.
export function useShortcuts(invoke: Invoke, texts: Texts, onFailure: (text: string) => void) {
  const [items, setItems] = useState<MenuItem[]>([]);
  const onFailureRef = useRef(onFailure);
  onFailureRef.current = onFailure;
  const load = useCallback(
    () =>
      invoke('shortcuts').then(
        (list) => setItems(Array.isArray(list) ? list : []),
        (err) => onFailureRef.current(failureText(err, texts)),
      ),
    [invoke, texts],
  );
  useEffect(() => void load(), [load]);
  return { items, load };
}

// The quick bar's keys in force: the stored ones, or the desk's default when none are. Read again
// when the stored keys change.
export function useSummonKeys(invoke: Invoke, stored: string) {
  const [effective, setEffective] = useState('');
  useEffect(() => {
    let live = true;
    invoke('summon_state').then(
      (v) => {
        const keys = (v as { keys?: unknown } | null)?.keys;
        if (live && typeof keys === 'string') setEffective(keys);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [invoke, stored]);
  return [effective, setEffective] as const;
}

// The outside channel and whether the system turned notices off, read again whenever the desk's
// configuration changes (its `config` event); a failed read keeps the last answer.
export function useNoticeStates(invoke: Invoke, config: Config) {
  const [system, setSystem] = useState<boolean | null>(null);
  const [out, setOut] = useState<OutState | null>(null);
  useEffect(() => {
    let live = true;
    invoke('notify_out_state').then(
      (v) => {
        const read = readOutState(v);
        if (live && read) setOut(read);
      },
      () => {},
    );
    invoke('notify_state').then(
      (v) => live && setSystem(systemOff(v)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [invoke, config]);
  return { system, out };
}

export function noticeCalls(invoke: Invoke) {
  return {
    chimeTest: () => invoke('chime_test'),
    notifyTest: () => invoke('notify_test'),
    openSystemSettings: () => invoke('notify_open_settings'),
    saveOutside: (draft: ChannelDraft) => invoke('notify_out_set', saveArgs(draft)),
    testOutside: () => invoke('notify_out_test'),
    setTwoWay: (on: boolean) => invoke('notify_in_set', { on }),
    // Asks the service who wrote to the bot last; null for a kind that cannot be asked.
    findChat: (draft: ChannelDraft): Promise<unknown> | null => {
      const call = findCall(draft);
      if (!call) return null;
      return call.cmd === 'telegram_find_chat'
        ? invoke(call.cmd, { token: call.token })
        : invoke(call.cmd, { token: call.token, channel: call.channel });
    },
    lineCheck: (token: string) => invoke('line_check', { token }),
    lineHook: (secret: string) => invoke('line_hook', secret ? { secret } : {}),
  };
}

export function phoneCalls(invoke: Invoke) {
  return {
    status: async () => phoneStatusOf(await invoke('remote_status')),
    pair: async () => pairingOf(await invoke('remote_pair')),
    // The phone reads its words from the next state the desk sends.
    sendWords: (texts: Texts) => invoke('remote_ui', { words: phoneWords(texts) }),
    unpair: () => invoke('remote_unpair'),
  };
}

// What the palette has read of a project, kept for the page's life: opening it again shows the
// last list at once while a fresh one is read.
const kept = new Map<string, { files: string[]; tasks: PaletteTask[] }>();

// The menu's entries and the project's files and tasks for the palette.
export function usePaletteSources(invoke: Invoke, team: string, texts: Texts) {
  const [menu, setMenu] = useState<MenuItem[]>([]);
  const [files, setFiles] = useState<string[]>(() => kept.get(team)?.files ?? []);
  const [tasks, setTasks] = useState<PaletteTask[]>(() => kept.get(team)?.tasks ?? []);
  const [reading, setReading] = useState(team !== '');
  const [failed, setFailed] = useState('');
  // The texts only word a failure: a language change reads nothing again.
  const textsRef = useRef(texts);
  textsRef.current = texts;
  useEffect(() => {
    let live = true;
    invoke('shortcuts').then(
      (v) => live && setMenu(Array.isArray(v) ? v : []),
      () => {},
    );
    if (team) {
      Promise.allSettled([invoke('project_files', { team }), invoke('board_get', { team })]).then(([f, b]) => {
        if (!live) return;
        const next = kept.get(team) ?? { files: [], tasks: [] };
        if (f.status === 'fulfilled') next.files = asFiles(f.value);
        else setFailed(failureText(f.reason, textsRef.current));
        if (b.status === 'fulfilled')
          next.tasks = asBoard(b.value).tasks.map((t) => ({ id: t.id, title: t.title, status: t.status }));
        kept.set(team, next);
        setFiles(next.files);
        setTasks(next.tasks);
        setReading(false);
      });
    }
    return () => {
      live = false;
    };
  }, [invoke, team]);
  return { menu, files, tasks, reading, failed };
}
