// The notice centre: the toasts of the moment in a strip under the top bar (in the page's flow, so
// they never cover a control, a card or a dialog), and the count of what is still open on the top
// bar's corner, which lists it.
import { useEffect, useRef, useState } from 'react';
import type { NoticeCentre } from '../hooks/notices';
import type { Texts } from '../texts';
import { noticeWords, type Notice } from '../toasts';
import './NoticeCentre.css';

type Named = (team: string) => string;

function NoticeLine({
  n,
  texts,
  teamName,
  onOpen,
  onDismiss,
}: {
  n: Notice;
  texts: Texts;
  teamName: Named;
  onOpen: (team: string) => void;
  onDismiss: (id: number) => void;
}) {
  const words = noticeWords(n, texts, teamName);
  return (
    <>
      <span className="notice-text">
        {words.title && <strong className="owner-notice-title">{words.title}</strong>} {words.body}
      </span>
      <span className="owner-notice-actions">
        {n.team && (
          <button type="button" className="button button-small" data-notice-open onClick={() => onOpen(n.team)}>
            {texts.noticeOpen}
          </button>
        )}
        <button type="button" className="button button-small button-ghost" onClick={() => onDismiss(n.id)}>
          {texts.dismiss}
        </button>
      </span>
    </>
  );
}

// What the strip and the count are given.
interface NoticeProps {
  centre: NoticeCentre;
  texts: Texts;
  teamName: Named;
  onOpen: (team: string) => void;
}

export function NoticeToasts({ centre, texts, teamName, onOpen }: NoticeProps) {
  if (centre.toasts.length === 0) return null;
  return (
    <div className="owner-notices" aria-live="polite">
      {centre.toasts.map((n) => (
        <div key={n.id} className="notice notice-prose owner-notice app-banner" role="status" data-notice="say">
          <NoticeLine n={n} texts={texts} teamName={teamName} onOpen={onOpen} onDismiss={centre.dismiss} />
        </div>
      ))}
    </div>
  );
}

export function NoticeCount({ centre, texts, teamName, onOpen }: NoticeProps) {
  const [shown, setShown] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const count = centre.open.length;
  const listed = shown && count > 0;
  useEffect(() => {
    if (!listed) return;
    const away = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) setShown(false);
    };
    const key = (e: KeyboardEvent) => e.key === 'Escape' && setShown(false);
    document.addEventListener('mousedown', away);
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('mousedown', away);
      document.removeEventListener('keydown', key);
    };
  }, [listed]);
  if (count === 0) return null;
  const open = (team: string) => {
    setShown(false);
    onOpen(team);
  };
  return (
    <div className="notice-centre" ref={box}>
      <button
        type="button"
        className="notice-centre-button"
        data-action="notices"
        aria-expanded={listed}
        aria-label={`${texts.noticesSection}: ${count}`}
        title={texts.noticesSection}
        onClick={() => setShown((s) => !s)}
      >
        <span className="notice-centre-count">{count}</span>
      </button>
      {listed && (
        <div className="notice-centre-panel" role="region" aria-label={texts.noticesSection}>
          <ul className="notice-centre-list">
            {[...centre.open].reverse().map((n) => (
              <li key={n.id} className="notice-centre-item" data-notice="say">
                <NoticeLine n={n} texts={texts} teamName={teamName} onOpen={open} onDismiss={centre.dismiss} />
              </li>
            ))}
          </ul>
          <footer className="notice-centre-foot">
            <button type="button" className="button button-small" onClick={centre.dismissAll}>
              {texts.noticesDismissAll}
            </button>
          </footer>
        </div>
      )}
    </div>
  );
}
