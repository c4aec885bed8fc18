// One member in the Command Room's list: its state, what it works on, and stopping it.
import { contextText, stateText, workingText, type RoomMember } from '../room';
import { needsOwner, type Outcome } from '../stream';
import { attentionText } from './attention';
import { type Texts } from '../texts';
import { Elapsed } from './Elapsed';
import { StopButton } from './StopButton';
import { ProgramMissingBadge } from './parts';
import { Avatar } from './StreamView';

export function MemberRow({
  member,
  chosen,
  texts,
  lang,
  outcome,
  waits,
  missing = false,
  onPick,
  onStop,
}: {
  member: RoomMember;
  chosen: boolean;
  texts: Texts;
  lang: string;
  outcome?: { outcome: Outcome; text: string };
  waits: boolean;
  missing?: boolean;
  onPick: () => void;
  onStop: () => void;
}) {
  const state = member.running ? 'running' : member.queued > 0 ? 'queued' : 'idle';
  const attention = !member.running && !waits && needsOwner(outcome?.outcome);
  const context = contextText(member.context, texts, lang);
  return (
    <li className="side-member-row">
      <button
        type="button"
        className={chosen ? 'side-member side-member-chosen' : 'side-member'}
        aria-pressed={chosen}
        onClick={onPick}
        data-member={member.id}
        data-state={state}
        data-waits={waits ? 'yes' : undefined}
        data-missing={missing ? 'yes' : undefined}
        data-attention={attention ? outcome?.outcome : undefined}
        title={attention ? outcome?.text : undefined}
      >
        <span className="side-avatar">
          <Avatar member={member} size="small" />
          <span className={`state-dot state-${attention ? 'attention' : waits ? 'waits' : state}`} aria-hidden="true" />
        </span>
        <span className="side-member-main">
          <span className="side-member-name">
            {member.name}
            {member.boss && <span className="badge">{texts.boss}</span>}
            {missing && <ProgramMissingBadge provider={member.providerId} texts={texts} />}
          </span>
          <span
            className={
              attention
                ? 'side-member-state side-member-attention'
                : waits
                  ? 'side-member-state side-member-waits'
                  : 'side-member-state'
            }
          >
            {attention ? (
              attentionText(outcome?.outcome, texts)
            ) : member.running && !waits && member.since > 0 ? (
              <Elapsed since={member.since} text={(ms) => workingText(member, ms, texts)} />
            ) : (
              stateText({ ...member, waits }, texts)
            )}
          </span>
          <span className="side-member-meta">
            <span className={member.modelIsDefault ? 'model model-default' : 'model'}>{member.model}</span>
            {context && (
              <>
                <span className="sep" aria-hidden="true">
                  ·
                </span>
                <span className="context">{context}</span>
              </>
            )}
          </span>
        </span>
      </button>
      {member.running && <StopButton name={member.name} texts={texts} onStop={onStop} variant="icon" />}
    </li>
  );
}
