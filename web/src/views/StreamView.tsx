// The project's stream, newest at the bottom: every logged record by its kind, then what members
// are writing right now.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { timeTexts } from '../room';
import {
  turnFiles,
  turnPrompts,
  newestFrom,
  newestOwnMessage,
  olderFrom,
  shownFrom,
  streamItems,
  turnOutcomes,
  type ProjectStream,
  FIRST_SHOWN,
  MORE_SHOWN,
} from '../stream';
import { format } from '../texts';
import { type OwnerWait } from '../waiting';
import { Ask } from './stream/AskCard';
import { Item, Live } from './stream/Item';
import { Avatar, MemberHead, type StreamContext, nameOf } from './stream/StreamParts';
import { Tool } from './stream/ToolCall';
import './StreamView.css';

export { Avatar, type StreamContext } from './stream/StreamParts';

export function StreamView({
  stream,
  ctx: given,
  runningIds,
  waitingIds: waiting,
  waits,
  openAsks,
}: {
  stream: ProjectStream;
  ctx: StreamContext;
  runningIds: Set<string>;
  waitingIds: Set<number>;
  // From the desk's live lists: who of this project waits for the owner, and the asks still open.
  waits: Map<string, OwnerWait>;
  openAsks: Set<string>;
}) {
  const ctx = useMemo(() => ({ ...given, times: given.times ?? timeTexts(given.lang) }), [given]);
  const items = useMemo(() => streamItems(stream.records), [stream.records]);
  const outcomes = useMemo(() => turnOutcomes(stream.records), [stream.records]);
  const files = useMemo(() => turnFiles(stream.records), [stream.records]);
  const prompts = useMemo(() => turnPrompts(stream.records), [stream.records]);
  const scroller = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  // Where following the newest last put the view: a view above it now was moved by the owner, even
  // before the scroll event that says so has come.
  const followedTo = useRef<number | null>(null);
  const follow = (el: HTMLElement) => {
    el.scrollTop = el.scrollHeight;
    followedTo.current = el.scrollTop;
  };
  const stillFollowing = (el: HTMLElement) => {
    const moved =
      followedTo.current !== null &&
      el.scrollTop < followedTo.current - 1 &&
      el.scrollHeight - el.scrollTop - el.clientHeight >= 48;
    if (moved) {
      atBottom.current = false;
      setAway(true);
    }
    return atBottom.current;
  };
  const [away, setAway] = useState(false);
  const liveEntries = Object.entries(stream.live);

  // The newest screenful first, the older items as the owner scrolls up or the page is idle; per
  // project, since the view stays as the owner moves between projects.
  const team = stream.records[0]?.team ?? '';
  const [view, setWindow] = useState<{ team: string; from: number } | null>(null);
  const from = view !== null && view.team === team ? view.from : null;
  const start = from === null ? Math.max(0, items.length - FIRST_SHOWN) : shownFrom(items, from);
  const shown = start > 0 ? items.slice(start) : items;
  useEffect(() => {
    if (from === null && stream.phase === 'ready' && items.length > 0)
      setWindow({ team, from: newestFrom(items, FIRST_SHOWN) });
  }, [from, stream.phase, items, team]);
  // Where the owner was before older items went in above it: the item then first, and how far down
  // it stood (records arriving below meanwhile must not move the place read).
  const anchor = useRef<{ item: Element; offset: number } | null>(null);
  const older = useRef(() => {});
  const offsetOf = (el: HTMLElement, item: Element) =>
    item.getBoundingClientRect().top - el.getBoundingClientRect().top;
  older.current = () => {
    const el = scroller.current;
    const item = el?.querySelector('.stream-inner')?.firstElementChild;
    if (start === 0 || !el || !item || anchor.current) return;
    anchor.current = { item, offset: offsetOf(el, item) };
    setWindow({ team, from: olderFrom(items, from ?? newestFrom(items, FIRST_SHOWN), MORE_SHOWN) });
  };
  useLayoutEffect(() => {
    const el = scroller.current;
    const was = anchor.current;
    anchor.current = null;
    if (!el || !was) return;
    if (stillFollowing(el)) follow(el);
    else if (was.item.isConnected) el.scrollTop += offsetOf(el, was.item) - was.offset;
  }, [start, from]);
  useEffect(() => {
    if (start === 0 || stream.phase !== 'ready') return;
    if (typeof window.requestIdleCallback === 'function') {
      const job = window.requestIdleCallback(() => older.current(), { timeout: 1000 });
      return () => window.cancelIdleCallback(job);
    }
    const job = window.setTimeout(() => older.current(), 100);
    return () => window.clearTimeout(job);
  }, [start, stream.phase]);

  // Stay at the newest while the owner is there; leave the view alone once they scroll up, unless
  // the newest is a message the owner just sent.
  const ownSeen = useRef<number | null>(null);
  useLayoutEffect(() => {
    const el = scroller.current;
    const own = stream.phase === 'ready' ? newestOwnMessage(stream.records) : null;
    const sent = own !== null && ownSeen.current !== null && own > ownSeen.current;
    if (own !== null) ownSeen.current = own;
    if (sent) {
      atBottom.current = true;
      setAway(false);
    }
    if (el && (sent || stillFollowing(el))) follow(el);
  }, [items, stream.live, stream.phase, stream.records]);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const onScroll = () => {
      const near = el.scrollHeight - el.scrollTop - el.clientHeight < 48;
      atBottom.current = near;
      setAway(!near);
      if (el.scrollTop < el.clientHeight) older.current();
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    // The composer growing (a queue, a longer draft) shrinks the stream: keep the newest in view.
    const resized = new ResizeObserver(() => {
      if (stillFollowing(el)) follow(el);
    });
    resized.observe(el);
    return () => {
      el.removeEventListener('scroll', onScroll);
      resized.disconnect();
    };
  }, []);

  const jump = () => {
    const el = scroller.current;
    if (!el) return;
    atBottom.current = true;
    follow(el);
    setAway(false);
  };

  // The last call of a member who is still working is the one running now.
  const openCall = new Map<string, number>();
  for (const item of items) if (item.type === 'tool' && !item.result) openCall.set(item.call.agent, item.call.id);

  return (
    <div className="stream-wrap">
      <div className="stream" ref={scroller} role="log" aria-live="polite" aria-busy={stream.phase === 'loading'}>
        <div className="stream-inner">
          {stream.phase === 'ready' && items.length === 0 && liveEntries.length === 0 && (
            <div className="stream-empty">
              <div className="stream-empty-art" aria-hidden="true" />
              <h2>{ctx.texts.streamEmpty}</h2>
              <p>{ctx.texts.streamEmptyBody}</p>
            </div>
          )}
          {shown.map((item) =>
            item.type === 'tool' ? (
              <div className="said" key={item.call.id}>
                {item.first && <MemberHead agent={item.call.agent} ts={item.call.ts} ctx={ctx} />}
                <div className="said-body">
                  <Tool
                    call={item.call}
                    result={item.result}
                    running={runningIds.has(item.call.agent) && openCall.get(item.call.agent) === item.call.id}
                    approval={waits.get(item.call.agent) === 'approval'}
                    ctx={ctx}
                  />
                </div>
              </div>
            ) : item.type === 'ask' ? (
              <Ask
                key={item.ask.id}
                ask={item.ask}
                settled={item.settled}
                open={openAsks.has(item.ask.data?.id as string)}
                ctx={ctx}
              />
            ) : (
              <Item
                key={item.record.id}
                record={item.record}
                first={item.first}
                ctx={ctx}
                outcome={outcomes.byEnd.get(item.record.id)}
                files={files.get(item.record.id)}
                waiting={waiting.has(item.record.id)}
                again={outcomes.byEnd.get(item.record.id) === 'error' ? prompts.get(item.record.id) : undefined}
              />
            ),
          )}
          {liveEntries.map(([agent, live]) => (
            <Live key={`live-${agent}`} agent={agent} live={live} ctx={ctx} />
          ))}
          {[...runningIds]
            .filter((agent) => !(agent in stream.live))
            .map((agent) => (
              <div className="working" key={`working-${agent}`} data-working={agent}>
                <Avatar member={ctx.members.get(agent)} size="small" />
                <span className="working-dots" aria-hidden="true">
                  <span />
                  <span />
                  <span />
                </span>
                <span className="working-text">
                  {format(waits.has(agent) ? ctx.texts.waitsOnOwner : ctx.texts.working, { name: nameOf(ctx, agent) })}
                </span>
              </div>
            ))}
        </div>
      </div>
      {away && (
        <button type="button" className="jump" onClick={jump}>
          {ctx.texts.jumpLatest}
        </button>
      )}
    </div>
  );
}
