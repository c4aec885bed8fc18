// Molvane's own update: looked for once at start and again from the menu; installed with its
// progress from the `update` events, then the restart notice. Nothing shows while updates are off.
import { useEffect, useState } from 'react';
import type { Ipc } from '../ipcCore';
import { failureText } from '../offline';
import { format, type Texts } from '../texts';
import { checked, onUpdateEvent, type UpdateView } from '../update';

export function UpdateBanner({ ipc, texts, asked }: { ipc: Ipc; texts: Texts; asked: number }) {
  const [view, setView] = useState<UpdateView>({ kind: 'none' });
  const [error, setError] = useState('');
  const [notes, setNotes] = useState(false);
  // At start quietly (asked 0), then each time the owner asks from the menu.
  useEffect(() => {
    let live = true;
    setError('');
    ipc.invoke('update_check', {}).then(
      (v) => live && setView(checked(v, asked > 0)),
      (err) => live && asked > 0 && (setView({ kind: 'none' }), setError(failureText(err, texts))),
    );
    return () => {
      live = false;
    };
  }, [ipc, asked]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => ipc.listen('update', (payload) => setView((v) => onUpdateEvent(v, payload))), [ipc]);

  const install = () => {
    setError('');
    // The download starts before its first event: the button goes now, so a second press cannot
    // race the first.
    setView((v) =>
      v.kind === 'available' ? { kind: 'download', version: v.version, notes: v.notes, share: null } : v,
    );
    ipc.invoke('update_install', {}).then(
      (version) => setView({ kind: 'restart', version: typeof version === 'string' ? version : '' }),
      (err) => (
        setView((v) =>
          v.kind === 'download' || v.kind === 'install' ? { kind: 'available', version: v.version, notes: v.notes } : v,
        ),
        setError(failureText(err, texts))
      ),
    );
  };
  const close = () => (setView({ kind: 'none' }), setError(''));

  if (view.kind === 'none' && !error) return null;
  return (
    <div className="notice app-banner update-banner" role="status" data-banner="update" data-state={view.kind}>
      {view.kind === 'latest' && (
        <span className="update-line">{format(texts.updateLatest, { version: view.current })}</span>
      )}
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
