import { describe, expect, it } from 'vitest';
import { typedInvoke, type EventHandler, type Ipc } from './ipcCore';
import { createStreams, cutRecord, emptyStream, turnOutcomes, type LogRecord } from './stream';

let next = 0;
function rec(kind: string, extra: Partial<LogRecord> = {}): LogRecord {
  next += 1;
  return { id: next, ts: 1000 + next, team: 't', agent: 'm', kind, text: '', data: null, ...extra };
}
const running = (agent = 'm') => rec('status', { agent, text: 'running', data: { running: true } });
const idle = (agent = 'm') => rec('status', { agent, text: 'idle', data: { running: false } });

describe('how a turn ended', () => {
  it.each([
    ['done', [rec('text', { text: 'All good' })], 'done'],
    ['an error', [rec('error', { text: 'exit status 1' })], 'error'],
    ['a sign-in failure', [rec('limit', { text: 'Not logged in', data: { why: 'signin' } })], 'signin'],
    ['a quota limit', [rec('limit', { text: 'Usage limit', data: { why: '' } })], 'limit'],
    ['a stop', [rec('info', { text: "Stopped at the owner's request" })], 'stopped'],
    ['a stop in Thai', [rec('info', { text: 'หยุดตามคำสั่งเจ้าของ' })], 'stopped'],
    [
      'an error after a stop notice',
      [rec('info', { text: "Stopped at the owner's request" }), rec('error', { text: 'boom' })],
      'error',
    ],
  ])('%s', (_, middle, outcome) => {
    const end = idle();
    const { byEnd, last } = turnOutcomes([running(), ...(middle as LogRecord[]), end]);
    expect(byEnd.get(end.id)).toBe(outcome);
    expect(last.get('m')?.outcome).toBe(outcome);
  });

  it('a new turn clears the last one, and members are apart', () => {
    const records = [
      running('a'),
      rec('error', { agent: 'a', text: 'x' }),
      idle('a'),
      running('b'),
      idle('b'),
      running('a'),
    ];
    const { last } = turnOutcomes(records);
    expect(last.has('a')).toBe(false);
    expect(last.get('b')?.outcome).toBe('done');
  });

  it('the error text comes with the outcome', () => {
    const { last } = turnOutcomes([
      running(),
      rec('error', { text: 'spawn failed: No such file or directory' }),
      idle(),
    ]);
    expect(last.get('m')).toEqual({ outcome: 'error', text: 'spawn failed: No such file or directory' });
  });
});

describe('text cut off by a stop', () => {
  it('becomes a record of its own after the last one; nothing when nothing was written', () => {
    const stream = {
      ...emptyStream,
      records: [rec('text'), rec('tool')],
      live: { m: { text: 'Half a sent', thinking: '' } },
    };
    const cut = cutRecord(stream, 't', 'm', 5);
    expect(cut).toMatchObject({ id: stream.records[1].id + 0.5, kind: 'cut', agent: 'm', text: 'Half a sent', ts: 5 });
    expect(cutRecord({ ...stream, live: { m: { text: '', thinking: 'hm' } } }, 't', 'm', 5)).toBeNull();
  });

  it('the stream keeps it when the turn ends without a record of it', async () => {
    const handlers = new Map<string, EventHandler>();
    const ipc: Ipc = {
      invoke: typedInvoke(async () => []),
      listen(event, handler) {
        handlers.set(event, handler);
        return () => {};
      },
    };
    const streams = createStreams(ipc);
    streams.start();
    await streams.open('t');
    handlers.get('event')!({
      id: 1,
      ts: 1,
      team: 't',
      agent: 'm',
      kind: 'status',
      text: 'running',
      data: { running: true },
    });
    handlers.get('delta')!({ team: 't', agent: 'm', kind: 'text', text: 'I will start by' });
    handlers.get('delta')!({ team: 't', agent: 'm', kind: 'end', text: '' });
    const s = streams.get('t');
    expect(s.live).toEqual({});
    expect(s.records.map((r) => [r.kind, r.text])).toEqual([
      ['status', 'running'],
      ['cut', 'I will start by'],
    ]);
    // A reply that was logged whole leaves nothing behind.
    handlers.get('delta')!({ team: 't', agent: 'm', kind: 'text', text: 'Done.' });
    handlers.get('event')!({ id: 2, ts: 2, team: 't', agent: 'm', kind: 'text', text: 'Done.', data: null });
    handlers.get('delta')!({ team: 't', agent: 'm', kind: 'end', text: '' });
    expect(streams.get('t').records.map((r) => r.kind)).toEqual(['status', 'cut', 'text']);
  });
});
