// Molvane's own update: looked for once at start and again from the menu; installed with its
// progress from the `update` events, then the restart notice. Nothing shows while updates are off.
import { useState } from 'react';
import { useUpdate } from '../hooks/update';
import type { Ipc } from '../ipcCore';
import { format, type Texts } from '../texts';

export function UpdateBanner({ ipc, texts, asked }: { ipc: Ipc; texts: Texts; asked: number }) {
  const { view, error, install, close } = useUpdate(ipc, texts, asked);
  const [notes, setNotes] = useState(false);

  if (view.kind === 'none' && !error) return null;
  return (
    <div className="notice app-banner update-banner" role="status" data-banner="update" data-state={view.kind}>
      {view.kind === 'latest' && (
        <span className="update-line">{format(texts.updateLatest, { version: view.current })}</span>
      )}
      {view.kind === 'off' && <span className="update-line">{format(texts.updateOff, { version: view.current })}</span>}
      {(view.kind === 'available' || view.kind === 'download' || view.kind === 'install') && (
        <span className="update-line">
          <strong>{format(texts.updateAvailable, { version: view.version })}</strong>
          {view.kind === 'download' && (
            <span className="usage-meter update-meter" aria-label={texts.updateDownloading}>
              <span className="usage-meter-fill" style={{ width: `${(view.share ?? 0) * 100}%` }} />
            </span>
          )}
          {view.kind === 'download' && (
            <span className="row-sub">
              {view.share === null ? texts.updateDownloading : `${Math.round(view.share * 100)}%`}
            </span>
          )}
          {view.kind === 'install' && <span className="row-sub">{texts.updateInstalling}</span>}
        </span>
      )}
      {view.kind === 'restart' && (
        <span className="update-line">{format(texts.updateRestart, { version: view.version })}</span>
      )}
      {error && (
        <span className="page-refusal" role="alert" data-error="update">
          {error}
        </span>
      )}
      <span className="summon-row">
        {view.kind === 'available' && view.notes && (
          <button
            type="button"
            className="button button-small button-ghost"
            data-action="update-notes"
            onClick={() => setNotes((n) => !n)}
          >
            {texts.updateNotes}
          </button>
        )}
        {view.kind === 'available' && (
          <button type="button" className="button button-small" data-action="update-install" onClick={install}>
            {texts.updateInstall}
          </button>
        )}
        {view.kind !== 'download' && view.kind !== 'install' && view.kind !== 'restart' && (
          <button type="button" className="button button-small button-ghost" onClick={close}>
            {texts.dismiss}
          </button>
        )}
      </span>
      {notes && 'notes' in view && view.notes && (
        <pre className="update-notes" data-update-notes="">
          {view.notes}
        </pre>
      )}
    </div>
  );
}
