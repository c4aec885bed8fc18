// Writing to a member: the message box, the member's waiting messages and its conversation controls.
import { useCallback, useContext, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { errorText, isOffline, type Invoke } from '../ipcCore';
import { draftAfterSend, failureText, pageDrafts, readDraft, writeDraft } from '../offline';
import { AttachmentChips, useAttachments } from './ComposerAttachments';
import { Kept } from './parts';
import { StopButton } from './StopButton';
import type { RoomMember } from '../room';
import { format, type Texts } from '../texts';
import './Composer.css';
import { useComposerCalls, type QueueChange } from '../hooks/composer';

// What a queue item asks of its waiting message: a new text, a new place or its removal.

interface Waiting {
  id: number;
  from: string;
  text: string;
}

function asWaiting(value: unknown): Waiting[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((m) => m && typeof m === 'object' && typeof m.id === 'number')
    .map((m) => ({
      id: m.id,
      from: typeof m.from === 'string' ? m.from : '',
      text: typeof m.text === 'string' ? m.text : '',
    }));
}

// Enter sends; Shift+Enter (and Enter while an input method is composing) stays in the box.
export function sendsOnKey(
  e: Pick<KeyboardEvent, 'key' | 'shiftKey' | 'altKey' | 'ctrlKey' | 'metaKey'> & { isComposing?: boolean },
): boolean {
  return e.key === 'Enter' && !e.shiftKey && !e.altKey && !e.isComposing;
}

function QueueItem({
  item,
  index,
  count,
  texts,
  onChange,
}: {
  item: Waiting;
  index: number;
  count: number;
  texts: Texts;
  onChange: (change: QueueChange) => Promise<boolean>;
}) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(item.text);
  useEffect(() => {
    if (!editing) setDraft(item.text);
  }, [item.text, editing]);
  const save = async () => {
    if (draft.trim() === item.text.trim() || (await onChange({ id: item.id, text: draft }))) setEditing(false);
  };
  return (
    <li className="queue-item" data-queue-id={item.id}>
      {editing ? (
        <div className="queue-edit">
          <textarea
            className="queue-input"
            value={draft}
            rows={Math.min(6, Math.max(2, draft.split('\n').length))}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (sendsOnKey({ ...e, isComposing: e.nativeEvent.isComposing })) {
                e.preventDefault();
                void save();
              } else if (e.key === 'Escape') setEditing(false);
            }}
            autoFocus
          />
          <div className="queue-actions">
            <button
              type="button"
              className="button button-small button-primary"
              disabled={!draft.trim()}
              onClick={() => void save()}
            >
              {texts.save}
            </button>
            <button type="button" className="button button-small" onClick={() => setEditing(false)}>
              {texts.cancel}
            </button>
          </div>
        </div>
      ) : (
        <>
          <span className="queue-text">{item.text}</span>
          <span className="queue-actions">
            <button
              type="button"
              className="icon-button icon-up"
              title={texts.moveUp}
              aria-label={texts.moveUp}
              disabled={index === 0}
              onClick={() => void onChange({ id: item.id, to: index - 1 })}
            />
            <button
              type="button"
              className="icon-button icon-down"
              title={texts.moveDown}
              aria-label={texts.moveDown}
              disabled={index === count - 1}
              onClick={() => void onChange({ id: item.id, to: index + 1 })}
            />
            <button type="button" className="button button-small" onClick={() => setEditing(true)}>
              {texts.edit}
            </button>
            <button
              type="button"
              className="button button-small button-quiet-danger"
              onClick={() => void onChange({ id: item.id, remove: true })}
            >
              {texts.remove}
            </button>
          </span>
        </>
      )}
    </li>
  );
}

export function Composer({
  team,
  members,
  target,
  onTarget,
  texts,
  invoke,
  onStop,
}: {
  team: string;
  members: RoomMember[];
  target: string;
  onTarget: (id: string) => void;
  texts: Texts;
  invoke: Invoke;
  onStop: (id: string) => void;
}) {
  const member = members.find((m) => m.id === target);
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [sending, setSending] = useState(false);
  const [error, setErrorState] = useState<{ title: string; text: string } | null>(null);
  const setError = (text: string, title = '') => setErrorState(text ? { title, text } : null);
  const [confirmReset, setConfirmReset] = useState(false);
  const attached = useAttachments(team, invoke, texts);
  const calls = useComposerCalls(invoke, team);
  const box = useRef<HTMLTextAreaElement>(null);
  const draftKey = `${team}/${target}`;
  // An unsent draft outlives the view and a reload of the page; sending it clears it.
  const draft = drafts[draftKey] ?? readDraft(pageDrafts(), team, target);
  const setDraft = (text: string) => {
    writeDraft(pageDrafts(), team, target, text);
    setDrafts((d) => ({ ...d, [draftKey]: text }));
  };
  // The member's waiting messages as last listed: shown again at once, and kept while the desk is away.
  const kept = useContext(Kept);
  const queueSlot = `queue_list/${draftKey}`;
  const [queue, setQueue] = useState<Waiting[]>(() => (kept?.get(queueSlot) as Waiting[] | null) ?? []);

  const loadQueue = useCallback(async () => {
    if (!team || !target) return setQueue([]);
    try {
      const waiting = asWaiting(await calls.queue(target));
      kept?.set(queueSlot, waiting);
      setQueue(waiting);
    } catch (err) {
      setQueue(isOffline(err) ? ((kept?.get(queueSlot) as Waiting[] | null) ?? []) : []);
    }
  }, [calls, kept, queueSlot, team, target]);

  // The queue follows the member's status: a new count or a turn starting or ending.
  useEffect(() => {
    void loadQueue();
  }, [loadQueue, member?.queued, member?.running]);

  useEffect(() => {
    setError('');
    setConfirmReset(false);
  }, [team, target]);

  useEffect(() => {
    box.current?.focus();
  }, [team, target]);

  const send = async () => {
    const text = draft.trim();
    const attachments = attached.list.map((a) => a.path);
    if ((!text && attachments.length === 0) || !target || sending || attached.busy) return;
    setSending(true);
    setError('');
    const sentFrom = draft;
    try {
      await calls.send(target, text, attachments);
      attached.clear();
      // The box may have changed while the message was on its way.
      setDrafts((d) => {
        const left = draftAfterSend(d[draftKey] ?? readDraft(pageDrafts(), team, target), sentFrom);
        writeDraft(pageDrafts(), team, target, left);
        return { ...d, [draftKey]: left };
      });
      void loadQueue();
    } catch (err) {
      // The text stays in the box either way; a call that never reached the desk says so.
      setError(isOffline(err) ? texts.notSentOffline : errorText(err), texts.sendFailed);
    } finally {
      setSending(false);
      box.current?.focus();
    }
  };

  const change = async (args: QueueChange): Promise<boolean> => {
    try {
      await calls.change(target, args);
      setError('');
      return true;
    } catch (err) {
      setError(failureText(err, texts));
      return false;
    } finally {
      void loadQueue();
    }
  };

  const session = async (cmd: 'fresh_session' | 'reset_session') => {
    setConfirmReset(false);
    try {
      await calls.session(cmd, target);
    } catch (err) {
      setError(failureText(err, texts));
    }
  };

  if (members.length === 0) return null;
  const name = member?.name ?? '';

  return (
    <div className="composer">
      {queue.length > 0 && (
        <section className="queue" aria-label={format(texts.queueTitle, { name })}>
          <h3 className="queue-title">
            {format(texts.queueTitle, { name })}
            <span className="queue-count">{queue.length}</span>
          </h3>
          <ol className="queue-list">
            {queue.map((item, i) => (
              <QueueItem key={item.id} item={item} index={i} count={queue.length} texts={texts} onChange={change} />
            ))}
          </ol>
        </section>
      )}
      <div className="composer-box" onDragOver={attached.onDragOver} onDrop={attached.onDrop}>
        <div className="composer-bar">
          <label className="target">
            <span className="target-label">{texts.to}</span>
            <select className="target-select" value={target} onChange={(e) => onTarget(e.target.value)}>
              {members.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.boss ? `${m.name} · ${texts.boss}` : m.name}
                </option>
              ))}
            </select>
          </label>
          {member?.running && (
            <StopButton name={member.name} texts={texts} onStop={() => onStop(member.id)} variant="labelled" />
          )}
          <span className="composer-spacer" />
          {confirmReset ? (
            <span className="confirm">
              <span className="confirm-text">{texts.resetConfirm}</span>
              <button
                type="button"
                className="button button-small button-danger"
                onClick={() => void session('reset_session')}
              >
                {texts.confirm}
              </button>
              <button type="button" className="button button-small" onClick={() => setConfirmReset(false)}>
                {texts.cancel}
              </button>
            </span>
          ) : (
            <>
              <button
                type="button"
                className="button button-small button-ghost"
                title={texts.freshSessionHint}
                onClick={() => void session('fresh_session')}
              >
                {texts.freshSession}
              </button>
              <button
                type="button"
                className="button button-small button-ghost"
                title={texts.resetSessionHint}
                onClick={() => setConfirmReset(true)}
              >
                {texts.resetSession}
              </button>
            </>
          )}
        </div>
        <AttachmentChips list={attached.list} busy={attached.busy} texts={texts} onRemove={attached.remove} />
        <div className="composer-row">
          <textarea
            ref={box}
            className="composer-input"
            value={draft}
            rows={Math.min(8, Math.max(2, draft.split('\n').length))}
            placeholder={format(texts.composerPlaceholder, { name })}
            aria-label={format(texts.composerPlaceholder, { name })}
            onChange={(e) => setDraft(e.target.value)}
            onPaste={attached.onPaste}
            onKeyDown={(e) => {
              if (sendsOnKey({ ...e, isComposing: e.nativeEvent.isComposing })) {
                e.preventDefault();
                void send();
              }
            }}
          />
          <button
            type="button"
            className="button button-primary send"
            disabled={(!draft.trim() && attached.list.length === 0) || sending || attached.busy}
            onClick={() => void send()}
          >
            {texts.send}
          </button>
        </div>
        <div className="composer-foot">
          {attached.error && (
            <span className="composer-error" role="alert" data-attach-error>
              <strong>{texts.attachFailed}:</strong> {attached.error}
              <button type="button" className="link-button" onClick={() => attached.setError('')}>
                {texts.dismiss}
              </button>
            </span>
          )}
          {error ? (
            <span className="composer-error" role="alert">
              {error.title && <strong>{error.title}:</strong>} {error.text}
              <button type="button" className="link-button" onClick={() => setError('')}>
                {texts.dismiss}
              </button>
            </span>
          ) : (
            !attached.error && <span className="composer-hint">{`${texts.composerHint} · ${texts.attachHint}`}</span>
          )}
        </div>
      </div>
    </div>
  );
}
