// The Stop button of a working member.
import { format, type Texts } from '../texts';
import './StopButton.css';

// One click, no question: stopping loses nothing, the owner can write again.
export function StopButton({
  name,
  texts,
  onStop,
  variant,
}: {
  name: string;
  texts: Texts;
  onStop: () => void;
  variant: 'icon' | 'labelled';
}) {
  const label = format(texts.stopMember, { name });
  return (
    <button
      type="button"
      className={variant === 'labelled' ? 'button button-small button-stop' : 'stop-button'}
      title={label}
      aria-label={label}
      onClick={onStop}
      data-stop=""
    >
      <span className="stop-icon" aria-hidden="true" />
      {variant === 'labelled' && <span>{texts.stop}</span>}
    </button>
  );
}
