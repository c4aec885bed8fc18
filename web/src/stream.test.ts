import { describe, expect, it } from 'vitest';
import { typedInvoke, type EventHandler, type Ipc } from './ipcCore';
import {
  applyDelta,
  askAnswers,
  askState,
  asRecord,
  editDiff,
  FIRST_SHOWN,
  itemId,
  MORE_SHOWN,
  newestFrom,
  olderFrom,
  shownFrom,
  turnFiles,
  turnPrompts,
  createStreams,
  mergeRecords,
  newestOwnMessage,
  settleLive,
  startsFolded,
  streamItems,
  TAIL,
  toolInput,
  type LogRecord,
} from './stream';

function rec(id: number, kind: string, extra: Partial<LogRecord> = {}): LogRecord {
  return { id, ts: 1000 + id, team: 't', agent: 'm', kind, text: `${kind} ${id}`, data: null, ...extra };
}

const ids = (records: LogRecord[]) => records.map((r) => r.id);

describe('mergeRecords', () => {
  it('keeps each id once, in id order, the later copy winning', () => {
    const tail = [rec(1, 'user'), rec(2, 'status'), rec(3, 'text')];
    const live = [rec(3, 'text', { text: 'live copy' }), rec(4, 'usage'), rec(2, 'status')];
    const merged = mergeRecords(tail, live);
    expect(ids(merged)).toEqual([1, 2, 3, 4]);
    expect(merged[2].text).toBe('live copy');
  });

  it('appends a newer record without copying the rest, and sorts an older one in', () => {
    const have = [rec(5, 'text'), rec(7, 'text')];
    expect(ids(mergeRecords(have, [rec(9, 'text')]))).toEqual([5, 7, 9]);
    expect(ids(mergeRecords(have, [rec(6, 'text')]))).toEqual([5, 6, 7]);
    expect(mergeRecords(have, [])).toBe(have);
  });

  it('drops the oldest beyond the limit', () => {
    const many = Array.from({ length: 10 }, (_, i) => rec(i + 1, 'text'));
    expect(ids(mergeRecords(many.slice(0, 8), many.slice(8), 5))).toEqual([6, 7, 8, 9, 10]);
    expect(ids(mergeRecords(many.slice(0, 5), [rec(11, 'text')], 5))).toEqual([2, 3, 4, 5, 11]);
  });
});

describe('asRecord', () => {
  it.each([
    null,
    'x',
    [],
    { id: 'a', team: 't', kind: 'text' },
    { id: 1, kind: 'text' },
    { id: Infinity, team: 't', kind: 'x' },
  ])('refuses %j', (bad) => expect(asRecord(bad)).toBeNull());

  it('fills what is missing and drops data that is not an object', () => {
    expect(asRecord({ id: 4, team: 't', kind: 'info', data: [1] })).toEqual({
      id: 4,
      ts: 0,
      team: 't',
      agent: '',
      kind: 'info',
      text: '',
      data: null,
    });
  });
});

describe('live text', () => {
  it('takes the newest delta whole, per member and part, and clears on "end"', () => {
    let live = applyDelta({}, { team: 't', agent: 'a', kind: 'thinking', text: 'Hm' });
    live = applyDelta(live, { team: 't', agent: 'a', kind: 'text', text: 'Look' });
    live = applyDelta(live, { team: 't', agent: 'a', kind: 'text', text: 'Looking at' });
    live = applyDelta(live, { team: 't', agent: 'b', kind: 'text', text: 'Other' });
    expect(live).toEqual({ a: { text: 'Looking at', thinking: 'Hm' }, b: { text: 'Other', thinking: '' } });
    const same = applyDelta(live, { team: 't', agent: 'a', kind: 'text', text: 'Looking at' });
    expect(same).toBe(live);
    expect(applyDelta(live, { team: 't', agent: 'a', kind: 'tool', text: 'x' })).toBe(live);
    expect(applyDelta(live, { team: 't', agent: 'a', kind: 'end', text: '' })).toEqual({
      b: { text: 'Other', thinking: '' },
    });
  });

  it('is settled by the logged record it stands for', () => {
    const live = { a: { text: 'Looking at', thinking: 'Hm' }, b: { text: 'Other', thinking: '' } };
    expect(settleLive(live, rec(1, 'text', { agent: 'a' }))).toEqual({ a: { text: '', thinking: 'Hm' }, b: live.b });
    expect(settleLive(live, rec(1, 'thinking', { agent: 'b' }))).toBe(live); // b has no thinking
    expect(settleLive(live, rec(1, 'text', { agent: 'b' }))).toEqual({ a: live.a });
    expect(settleLive(live, rec(1, 'status', { agent: 'a', text: 'idle' }))).toEqual({ b: live.b });
    expect(settleLive(live, rec(1, 'tool', { agent: 'a' }))).toBe(live);
  });
});

describe('folding and tool display', () => {
  const long = Array.from({ length: 20 }, (_, i) => `line ${i}`).join('\n');
  it.each([
    ['thinking', 'short', true],
    ['prompt', 'short', true],
    ['tool_result', 'short', false],
    ['tool_result', long, true],
    ['tool_result', 'x'.repeat(801), true],
    ['tool', long, true],
    ['text', long, false],
    ['user', long, false],
  ])('%s with %#', (kind, body, folded) => {
    expect(startsFolded(kind, body)).toBe(folded);
  });

  it('shows a shell command as it is and other inputs as JSON', () => {
    expect(
      toolInput(rec(1, 'tool', { data: { input: 'npm test', args: { command: 'npm test', description: 'Run' } } })),
    ).toBe('npm test');
    expect(toolInput(rec(1, 'tool', { data: { input: 'a.ts', args: { file_path: 'a.ts', limit: 5 } } }))).toBe(
      '{\n  "file_path": "a.ts",\n  "limit": 5\n}',
    );
    expect(toolInput(rec(1, 'tool', { data: { input: 'just the summary' } }))).toBe('just the summary');
  });

  it('pairs each call with its result and heads each member run once', () => {
    const records = [
      rec(1, 'user', { agent: 'a' }),
      rec(2, 'text', { agent: 'a' }),
      rec(3, 'tool', { agent: 'a', data: { id: 'x1' } }),
      rec(4, 'tool', { agent: 'a', data: { id: 'x2' } }),
      rec(5, 'tool_result', { agent: 'a', data: { id: 'x2' } }),
      rec(6, 'tool_result', { agent: 'a', data: { id: 'x1' } }),
      rec(7, 'tool_result', { agent: 'a', data: { id: 'gone' } }),
      rec(8, 'text', { agent: 'b' }),
      rec(9, 'usage', { agent: 'b' }),
      rec(10, 'text', { agent: 'b' }),
    ];
    const items = streamItems(records);
    expect(
      items.map((i) =>
        i.type === 'tool'
          ? `tool${i.call.id}:${i.result?.id ?? '-'}`
          : i.type === 'ask'
            ? `ask${i.ask.id}`
            : `${i.record.id}`,
      ),
    ).toEqual(['1', '2', 'tool3:6', 'tool4:5', '7', '8', '9', '10']);
    expect(items.map((i) => i.first)).toEqual([false, true, false, false, false, true, false, true]);
  });

  it('leaves out to-do calls and their acknowledgement: the todo record shows the list', () => {
    const records = [
      rec(1, 'tool', { text: 'TodoWrite', data: { id: 'w' } }),
      rec(2, 'todo', { data: { items: [] } }),
      rec(3, 'tool_result', { data: { id: 'w' } }),
      rec(4, 'tool', { text: 'Bash', data: { id: 'b' } }),
    ];
    expect(
      streamItems(records).map((i) => (i.type === 'tool' ? i.call.id : i.type === 'ask' ? i.ask.id : i.record.id)),
    ).toEqual([2, 4]);
  });
});

describe('asks in the stream', () => {
  const ask = (id: number, kind: string, askId: string, data: Record<string, unknown>) =>
    rec(id, kind, { agent: 'a', text: kind === 'approval' ? 'Bash' : 'Which one?', data: { id: askId, ...data } });

  it('shows an approval or a question once, where it was asked, with what settled it', () => {
    const records = [
      ask(1, 'approval', 'p', { state: 'pending', args: { command: 'rm -rf build' } }),
      rec(2, 'text', { agent: 'a' }),
      ask(3, 'approval', 'p', { state: 'denied', note: 'not now' }),
      ask(4, 'question', 'q', { state: 'pending', questions: [{ question: 'Which one?' }] }),
      ask(5, 'question', 'q', { state: 'answered', answers: ['the red one'] }),
      // Settled with its asking out of view: shown alone.
      ask(6, 'approval', 'old', { state: 'allowed' }),
    ];
    const items = streamItems(records);
    expect(
      items.map((i) =>
        i.type === 'ask' ? `${i.ask.id}:${i.settled?.id ?? '-'}` : i.type === 'record' ? `${i.record.id}` : 'tool',
      ),
    ).toEqual(['1:3', '2', '4:5', '6:6']);
  });

  it.each([
    [null, true, 'waiting'],
    [null, false, 'cancelled'],
    [{ state: 'denied', note: 'x' }, false, 'denied'],
    [{ state: 'allowed' }, false, 'allowed'],
    [{ state: 'answered', answers: ['a'] }, false, 'answered'],
    [{ state: 'skipped' }, false, 'skipped'],
  ])('settled by %j, open %s: %s', (data, open, state) => {
    expect(askState(data ? rec(9, 'approval', { data }) : null, open)).toBe(state);
  });

  it('joins the answers the owner gave', () => {
    expect(askAnswers(rec(9, 'question', { data: { state: 'answered', answers: ['red', '', 'small'] } }))).toBe(
      'red · small',
    );
    expect(askAnswers(null)).toBe('');
  });
});

describe('editDiff', () => {
  const marks = (tool: string, args: unknown) => editDiff(tool, args)?.lines.map((l) => `${l.mark}${l.text}`);

  it.each([
    // Shared lines at both ends stay as context; the rest is removed, then added.
    ['Edit', { file_path: '/p/a.ts', old_string: 'a\nb\nc', new_string: 'a\nB\nc' }, [' a', '-b', '+B', ' c']],
    ['Edit', { file_path: '/p/a.ts', old_string: 'x', new_string: '' }, ['-x']],
    [
      'MultiEdit',
      {
        file_path: '/p/a.ts',
        edits: [
          { old_string: 'one', new_string: 'two' },
          { old_string: 'p\nq', new_string: 'p' },
        ],
      },
      ['-one', '+two', ' p', '-q'],
    ],
    ['Write', { file_path: '/p/new.md', content: '# Title\n\nbody\n' }, ['+# Title', '+', '+body']],
  ])('%s %j', (tool, args, lines) => {
    expect(marks(tool, args)).toEqual(lines);
    expect(editDiff(tool, args)?.path).toBe((args as { file_path: string }).file_path);
  });

  it('leaves other calls and malformed inputs to the plain view', () => {
    expect(editDiff('Bash', { command: 'ls' })).toBeNull();
    expect(editDiff('Edit', { file_path: '/p', old_string: 1 })).toBeNull();
    expect(editDiff('MultiEdit', { file_path: '/p', edits: [] })).toBeNull();
    expect(editDiff('Write', 'text')).toBeNull();
  });
});

describe('turnFiles', () => {
  it("lists what the desk counted and what the turn's edits named, per ended turn", () => {
    const call = (id: number, tool: string, path: string) =>
      rec(id, 'tool', { text: tool, data: { id: `c${id}`, args: { file_path: path } } });
    const records = [
      rec(1, 'status', { data: { running: true } }),
      call(2, 'Edit', '/p/src/a.ts'),
      call(3, 'Write', '/p/notes.md'),
      call(4, 'Read', '/p/other.ts'),
      rec(5, 'status', { text: 'idle', data: { running: false, files: ['src/a.ts', 'README.md'] } }),
      rec(6, 'status', { data: { running: true } }),
      rec(7, 'status', { text: 'idle', data: { running: false } }),
    ];
    const files = turnFiles(records);
    expect(files.get(5)).toEqual(['src/a.ts', 'README.md', '/p/notes.md']);
    expect(files.has(7)).toBe(false);
  });
});

describe('turnPrompts', () => {
  it("gives each ended turn the owner's last message that started it", () => {
    const said = (id: number, text: string, to = 'm', attachments?: string[]) =>
      rec(id, 'user', { text, agent: to, data: { to, ...(attachments ? { attachments } : {}) } });
    const records = [
      said(1, 'first try'),
      said(2, 'fix the build', 'm', ['pic.png']),
      said(3, 'for another member', 'k'),
      rec(4, 'status', { data: { running: true } }),
      said(5, 'queued meanwhile'),
      rec(6, 'error', { text: 'boom' }),
      rec(7, 'status', { text: 'idle', data: { running: false } }),
      rec(8, 'status', { data: { running: true } }),
      rec(9, 'status', { text: 'idle', data: { running: false } }),
      rec(10, 'status', { data: { running: true } }),
      rec(11, 'status', { text: 'idle', data: { running: false } }),
    ];
    const prompts = turnPrompts(records);
    expect(prompts.get(7)).toEqual({ text: 'fix the build', attachments: ['pic.png'] });
    expect(prompts.get(9)).toEqual({ text: 'queued meanwhile', attachments: [] });
    expect(prompts.has(11)).toBe(false); // a turn the owner did not start (a teammate's message)
  });
});

function fakeIpc() {
  const handlers = new Map<string, Set<EventHandler>>();
  const calls: Array<{ cmd: string; args: unknown }> = [];
  const answers: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  const ipc: Ipc = {
    invoke: typedInvoke((cmd, args) => {
      calls.push({ cmd, args });
      return new Promise((resolve, reject) => answers.push({ resolve, reject }));
    }),
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => void handlers.get(event)!.delete(handler);
    },
  };
  const links = new Set<(up: boolean) => void>();
  ipc.onConnection = (handler) => {
    links.add(handler);
    return () => void links.delete(handler);
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  const link = (up: boolean) => links.forEach((h) => h(up));
  return { ipc, calls, answers, emit, handlers, link };
}

describe('createStreams', () => {
  it('merges records that overtake the tail, without doubles', async () => {
    const back = fakeIpc();
    const streams = createStreams(back.ipc);
    streams.start();
    back.emit('event', rec(1, 'text')); // not opened yet: read from the log later
    const opened = streams.open('t');
    expect(back.calls).toEqual([{ cmd: 'get_events', args: { team: 't', limit: TAIL } }]);
    expect(streams.get('t').phase).toBe('loading');
    back.emit('event', rec(3, 'text'));
    back.emit('event', rec(4, 'usage'));
    back.emit('event', { ...rec(9, 'text'), team: 'other' });
    back.answers[0].resolve([rec(1, 'text'), rec(2, 'tool'), rec(3, 'text'), 'junk']);
    await opened;
    expect(streams.get('t')).toMatchObject({ phase: 'ready', error: '' });
    expect(ids(streams.get('t').records)).toEqual([1, 2, 3, 4]);
    expect(streams.get('other').records).toEqual([]);

    back.emit('event', rec(5, 'text'));
    back.emit('event', rec(5, 'text'));
    expect(ids(streams.get('t').records)).toEqual([1, 2, 3, 4, 5]);
    // Opening again neither reloads nor loses anything.
    await streams.open('t');
    expect(back.calls.length).toBe(1);
  });

  it('keeps live text apart and drops it when the text record arrives', async () => {
    const back = fakeIpc();
    const streams = createStreams(back.ipc);
    streams.start();
    const opened = streams.open('t');
    back.answers[0].resolve([]);
    await opened;
    back.emit('delta', { team: 't', agent: 'm', kind: 'text', text: 'All tests' });
    back.emit('delta', { team: 'elsewhere', agent: 'm', kind: 'text', text: 'x' });
    expect(streams.get('t').live).toEqual({ m: { text: 'All tests', thinking: '' } });
    expect(streams.get('t').records).toEqual([]);
    back.emit('event', rec(1, 'text', { text: 'All tests pass.' }));
    expect(streams.get('t').live).toEqual({});
    expect(streams.get('t').records.map((r) => r.text)).toEqual(['All tests pass.']);
  });

  it('ends the live text of a turn that ended while the stream was away', async () => {
    const back = fakeIpc();
    const streams = createStreams(back.ipc);
    streams.start();
    const opened = streams.open('t');
    back.answers[0].resolve([rec(1, 'user')]);
    await opened;
    back.emit('delta', { team: 't', agent: 'm', kind: 'text', text: 'Half a sen' });
    back.emit('delta', { team: 't', agent: 'n', kind: 'text', text: 'Still writing' });
    back.link(false);
    back.link(true);
    expect(back.calls.length).toBe(2);
    back.answers[1].resolve([rec(1, 'user'), rec(2, 'text', { text: 'Half a sentence.' }), rec(3, 'usage')]);
    await Promise.resolve();
    await Promise.resolve();
    expect(ids(streams.get('t').records)).toEqual([1, 2, 3]);
    // m's turn ended while away; nothing of n's was logged meanwhile: n is still writing.
    expect(streams.get('t').live).toEqual({ n: { text: 'Still writing', thinking: '' } });
  });

  it('reports a failed load and loads again when reopened', async () => {
    const back = fakeIpc();
    const streams = createStreams(back.ipc);
    streams.start();
    const first = streams.open('t');
    back.answers[0].reject('Missing argument team');
    await first;
    expect(streams.get('t')).toMatchObject({ phase: 'failed', error: 'Missing argument team' });
    const second = streams.open('t');
    expect(streams.get('t').phase).toBe('loading');
    back.answers[1].resolve([rec(1, 'text')]);
    await second;
    expect(streams.get('t')).toMatchObject({ phase: 'ready', error: '' });
  });

  it('tells record listeners about every project and stops following on stop', () => {
    const back = fakeIpc();
    const streams = createStreams(back.ipc);
    streams.start();
    streams.start();
    expect(back.handlers.get('event')!.size).toBe(1);
    const seen: number[] = [];
    streams.onRecord((r) => seen.push(r.id));
    back.emit('event', rec(1, 'text'));
    back.emit('event', { ...rec(2, 'text'), team: 'other' });
    streams.stop();
    back.emit('event', rec(3, 'text'));
    expect(seen).toEqual([1, 2]);
  });
});

describe("the owner's newest message", () => {
  it.each([
    [[], 0],
    [[rec(1, 'text'), rec(2, 'status')], 0],
    [[rec(1, 'user'), rec(2, 'text'), rec(5, 'user'), rec(6, 'usage')], 5],
  ])('%j → %d', (records, want) => expect(newestOwnMessage(records)).toBe(want));
});

describe('what of a long stream is in the page', () => {
  // Turns of text, a call folded with its result and a cut reply: records and items do not match one to one.
  function turns(count: number, firstId = 1): LogRecord[] {
    const out: LogRecord[] = [];
    for (let t = 0, id = firstId; t < count; t++) {
      out.push(rec(id++, 'text'));
      out.push(rec(id, 'tool', { data: { id: `c${id}` } }));
      out.push(rec(id + 1, 'tool_result', { data: { id: `c${id}` } }));
      id += 2;
      out.push(rec(id - 0.5, 'cut'));
    }
    return out;
  }
  const shownIds = (records: LogRecord[], from: number) => {
    const items = streamItems(records);
    return items.slice(shownFrom(items, from)).map(itemId);
  };

  it('shows a short stream whole', () => {
    const items = streamItems(turns(10));
    expect(items).toHaveLength(30);
    expect(newestFrom(items)).toBe(-Infinity);
    expect(shownFrom(items, newestFrom(items))).toBe(0);
  });

  it('shows the newest screenful first, then older items a page at a time until the oldest is in', () => {
    const records = turns(200);
    const items = streamItems(records);
    let from = newestFrom(items);
    expect(shownIds(records, from)).toEqual(items.slice(items.length - FIRST_SHOWN).map(itemId));
    from = olderFrom(items, from);
    expect(shownIds(records, from)).toHaveLength(FIRST_SHOWN + MORE_SHOWN);
    expect(shownIds(records, from)).not.toContain(1);
    let steps = 0;
    while (from !== -Infinity && steps++ < 100) from = olderFrom(items, from);
    expect(shownIds(records, from)[0]).toBe(1);
    expect(shownIds(records, from)).toEqual(items.map(itemId));
  });

  it('keeps its oldest item as records arrive and as the oldest records are dropped', () => {
    const records = turns(100);
    const from = newestFrom(streamItems(records));
    const more = [...records, ...turns(1, 1000)];
    const shown = shownIds(more, from);
    expect(shown).toHaveLength(FIRST_SHOWN + 3);
    expect(shown[0]).toBe(from);
    // The record it started at went out of the kept records: it starts at the next one.
    const trimmed = more.filter((r) => r.id !== from);
    expect(shownIds(trimmed, from)[0]).toBeGreaterThan(from);
    expect(shownIds(trimmed, from)).toHaveLength(FIRST_SHOWN + 2);
  });
});
