// The answer of a command run from the palette or the menu (where a file went, or why it failed),
// until the owner dismisses it.
import type { Texts } from '../texts';

export interface Note {
  text: string;
  failed: boolean;
}

export function ActionNote({ note, texts, onDismiss }: { note: Note | null; texts: Texts; onDismiss: () => void }) {
  if (!note) return null;
  return (
    <div
      className={note.failed ? 'notice notice-warn notice-prose app-banner' : 'notice notice-prose app-banner'}
      role={note.failed ? 'alert' : 'status'}
      data-banner="action-note"
    >
      <span className="notice-text">{note.text}</span>
      <button type="button" className="button button-small" onClick={onDismiss}>
        {texts.dismiss}
      </button>
    </div>
  );
}
