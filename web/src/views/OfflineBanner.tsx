// The desk out of reach: since when what the page shows was last known, or, once a later run took
// over, that Molvane was restarted and where to open it again.
import { restartAddress } from '../offline';
import { clockTime } from '../room';
import type { PageState } from '../store';
import { format, type Texts } from '../texts';
import './OfflineBanner.css';

export function OfflineBanner({ state, texts }: { state: PageState; texts: Texts }) {
  if (state.restart) {
    const port = typeof location === 'undefined' ? '' : location.port;
    return (
      <div className="offline-banner" role="alert" data-banner="restarted">
        <span className="offline-dot offline-dot-still" aria-hidden="true" />
        <span>{format(texts.restarted, { address: restartAddress(state.restart, port) })}</span>
      </div>
    );
  }
  if (state.connected) return null;
  return (
    <div className="offline-banner" role="alert" data-banner="offline">
      <span className="offline-dot" aria-hidden="true" />
      <span>
        {texts.offline} {format(texts.offlineAsOf, { time: clockTime(state.lostAt, state.lang) })} {texts.offlineHint}
      </span>
    </div>
  );
}

// A view's mark on what it shows while the desk is away.
export function LastKnown({ at, lang, texts }: { at: number; lang: string; texts: Texts }) {
  return (
    <span className="last-known" data-last-known>
      {format(texts.lastKnown, { time: clockTime(at || Date.now(), lang) })}
    </span>
  );
}
