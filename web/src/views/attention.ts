import type { Outcome } from '../stream';
import type { Texts } from '../texts';

// What a member whose last turn went wrong shows instead of "Idle".
export function attentionText(outcome: Outcome | undefined, texts: Texts): string {
  if (outcome === 'signin') return `${texts.needsAttention} · ${texts.signedOut}`;
  if (outcome === 'error') return `${texts.needsAttention} · ${texts.error}`;
  if (outcome === 'limit') return `${texts.needsAttention} · ${texts.limitReached}`;
  return '';
}
