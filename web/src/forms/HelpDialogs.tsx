// The Help menu's own dialogs: what is new in this version, and the product's site when no browser
// could open it (its address to copy).
import { useEffect, useState } from 'react';
import type { Invoke } from '../commands';
import { failureText } from '../offline';
import { format, type Texts } from '../texts';
import { CopyButton } from '../views/parts';
import { Dialog } from './Dialog';

// The lines of this version's news, in the order they are shown.
const NEWS = ['whatsNew1', 'whatsNew2', 'whatsNew3', 'whatsNew4', 'whatsNew5'] as const;

export function WhatsNewDialog({ texts, invoke, onClose }: { texts: Texts; invoke: Invoke; onClose: () => void }) {
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    invoke('app_version').then(
      (v) => live && setVersion(v),
      (err) => live && setError(failureText(err, texts)),
    );
    return () => {
      live = false;
    };
  }, [invoke, texts]);
  return (
    <Dialog
      title={texts.whatsNewTitle}
      name="whats-new"
      onClose={onClose}
      foot={
        <button type="button" className="button" data-action="close" onClick={onClose}>
          {texts.close}
        </button>
      }
    >
      {version !== null && (
        <p className="row-sub" data-version={version}>
          {format(texts.whatsNewVersion, { version })}
        </p>
      )}
      {error && (
        <p className="field-error" role="alert">
          {error}
        </p>
      )}
      <ul className="whats-new" data-news="">
        {NEWS.map((key) => (
          <li key={key}>{texts[key]}</li>
        ))}
      </ul>
    </Dialog>
  );
}

export function SiteDialog({ url, texts, onClose }: { url: string; texts: Texts; onClose: () => void }) {
  return (
    <Dialog
      title={texts.siteTitle}
      name="site"
      onClose={onClose}
      foot={
        <button type="button" className="button" data-action="close" onClick={onClose}>
          {texts.close}
        </button>
      }
    >
      <p className="panel-hint" role="alert" data-site-refused="">
        {texts.siteNoBrowser}
      </p>
      <div className="site-row" data-link="site">
        <input
          className="input mono"
          readOnly
          value={url}
          aria-label={texts.siteTitle}
          dir="ltr"
          onFocus={(e) => e.target.select()}
        />
        <CopyButton text={url} texts={texts} name="copy-site" />
      </div>
    </Dialog>
  );
}
