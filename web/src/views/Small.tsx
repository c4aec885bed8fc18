// The small windows. They grow into the quick bar and the status dot; for now a labelled frame.
import type { Texts } from '../texts';
import './Small.css';

export function QuickView({ texts }: { texts: Texts }) {
  return (
    <main className="small small-quick" aria-label={texts.quickTitle}>
      <span className="small-mark" aria-hidden="true" />
      <span className="small-label">{texts.quickTitle}</span>
    </main>
  );
}

export function DotView({ texts }: { texts: Texts }) {
  return (
    <main className="small small-dot" aria-label={texts.dotTitle} title={texts.dotTitle}>
      <span className="dot" aria-hidden="true" />
    </main>
  );
}
