import { useEffect, useState } from 'react';

// A text that follows the clock once a second; only this span renders again, not the stream or the
// list around it.
export function Elapsed({ since, text }: { since: number; text: (ms: number) => string }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, []);
  return <>{text(Math.max(0, now - since))}</>;
}
