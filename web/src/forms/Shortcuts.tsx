// The menu shortcuts: a key press as accelerator text, the table of entries with their keys, and
// the dialog listing every entry.
import { useState } from 'react';
import { settingsCalls, useShortcuts } from '../hooks/settings';
import type { Invoke } from '../ipcCore';
import { failureText } from '../offline';
import type { KeyPress } from '../nav';
import type { Texts } from '../texts';
import type { MenuItem } from '../types';
import { Dialog, Failure } from './Dialog';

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

// Takes the next key press (a bare modifier waits for the key) as accelerator text, before anything
// else on the page sees it; Escape gives null.
export function recordKeys(done: (keys: string | null) => void): void {
  const onKey = (e: KeyboardEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const keys = e.key === 'Escape' ? null : pressText(e);
    if (keys === '') return;
    window.removeEventListener('keydown', onKey, true);
    done(keys);
  };
  window.addEventListener('keydown', onKey, true);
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
            <td className="shortcut-label">{i.label}</td>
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
  const [recording, setRecording] = useState('');
  const [failure, setFailure] = useState('');
  const { items, load } = useShortcuts(invoke, texts, setFailure);
  const change = (args: { id: string; keys?: string }) =>
    settingsCalls(invoke)
      .setShortcut(args.id, args.keys)
      .then(
        () => {
          setFailure('');
          return load();
        },
        (e) => setFailure(failureText(e, texts)),
      );
  const record = (id: string) => {
    setRecording(id);
    recordKeys((keys) => {
      setRecording('');
      if (keys) void change({ id, keys });
    });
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
