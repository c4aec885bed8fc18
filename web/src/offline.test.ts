import { describe, expect, it } from 'vitest';
import { Offline, Refused } from './ipcCore';
import {
  answered,
  draftAfterSend,
  failed,
  failureText,
  linkChanged,
  movedTo,
  readDraft,
  restartAddress,
  runCookie,
  shownFrom,
  writeDraft,
  type Shown,
} from './offline';

const board = { tasks: [{ id: 1, title: 'Ship it' }] };

describe("a view's last good answer", () => {
  it.each<[string, Shown<typeof board>, unknown, Shown<typeof board>]>([
    [
      'a call that never reached the desk keeps it, marked',
      shownFrom(board),
      new Offline('Failed to fetch'),
      { value: board, error: '', lastKnown: true },
    ],
    [
      'a refused token (a later run) keeps it, marked',
      shownFrom(board),
      new Refused('HTTP 403'),
      { value: board, error: '', lastKnown: true },
    ],
    [
      'nothing known yet: no value and no error text, only the mark',
      shownFrom<typeof board>(null),
      new Offline('Failed to fetch'),
      { value: null, error: '', lastKnown: true },
    ],
    [
      "the desk's own refusal is shown beside the value",
      { value: board, error: '', lastKnown: true },
      'no such project',
      { value: board, error: 'no such project', lastKnown: false },
    ],
  ])('%s', (_what, before, err, after) => {
    expect(failed(before, err)).toEqual(after);
  });

  it('a fresh answer lifts the mark; the connection coming back alone does not', () => {
    const away = linkChanged(shownFrom(board), false);
    expect(away.lastKnown).toBe(true);
    expect(linkChanged(away, true)).toBe(away);
    const fresh = { tasks: [] };
    expect(answered(away, fresh)).toEqual({ value: fresh, error: '', lastKnown: false });
  });
});

function memoryStorage() {
  const map = new Map<string, string>();
  return {
    map,
    getItem: (k: string) => map.get(k) ?? null,
    setItem: (k: string, v: string) => void map.set(k, v),
    removeItem: (k: string) => void map.delete(k),
  };
}

describe('a failed call as the owner reads it', () => {
  const texts = { notDoneOffline: 'cannot be reached' };
  it.each([
    [new Offline('Failed to fetch'), 'cannot be reached'],
    [new Refused('HTTP 401'), 'cannot be reached'],
    ['That name is already in use', 'That name is already in use'],
    [new Error('boom'), 'boom'],
  ])('%s', (err, said) => expect(failureText(err, texts)).toBe(said));
});

describe('drafts', () => {
  it.each([
    ['sent text', 'sent text', ''],
    ['sent text\nand more', 'sent text', 'and more'],
    ['changed meanwhile', 'sent text', 'changed meanwhile'],
    ['', 'sent text', ''],
  ])('after a send, "%s" (sent "%s") keeps "%s"', (now, sent, left) => expect(draftAfterSend(now, sent)).toBe(left));

  it('are kept per project and member, and a sent (emptied) one leaves nothing behind', () => {
    const storage = memoryStorage();
    writeDraft(storage, 'web', 'korn', 'Please fix the login');
    writeDraft(storage, 'web', 'nia', 'Review T3');
    writeDraft(storage, 'api', 'korn', 'Other project');
    expect(readDraft(storage, 'web', 'korn')).toBe('Please fix the login');
    expect(readDraft(storage, 'web', 'nia')).toBe('Review T3');
    expect(readDraft(storage, 'api', 'korn')).toBe('Other project');
    expect(readDraft(storage, 'api', 'nia')).toBe('');
    writeDraft(storage, 'web', 'korn', '');
    expect(readDraft(storage, 'web', 'korn')).toBe('');
    expect(storage.map.size).toBe(2);
  });

  it('ids that would run together stay apart', () => {
    const storage = memoryStorage();
    writeDraft(storage, 'a/b', 'c', 'one');
    writeDraft(storage, 'a', 'b/c', 'two');
    expect(readDraft(storage, 'a/b', 'c')).toBe('one');
    expect(readDraft(storage, 'a', 'b/c')).toBe('two');
  });

  it('a storage that refuses leaves the page working', () => {
    const refusing = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
      removeItem: () => {},
    };
    expect(() => writeDraft(refusing, 'web', 'korn', 'x')).not.toThrow();
    expect(readDraft(refusing, 'web', 'korn')).toBe('');
  });
});

describe('a later run of the desk', () => {
  const cookieOf = (dataDir: string, port: string) => runCookie(dataDir, port).split(';')[0];

  it.each([
    ['the same data folder on another port', [cookieOf('/home/o/.molvane', '4200')], '4200'],
    ['this run itself', [cookieOf('/home/o/.molvane', '4100')], ''],
    ['another data folder', [cookieOf('/tmp/test-copy', '4300')], ''],
    [
      'among other cookies',
      ['theme=dark', cookieOf('/tmp/test-copy', '4300'), cookieOf('/home/o/.molvane', '4200')],
      '4200',
    ],
    ['no cookie', [], ''],
  ])('%s', (_what, cookies, port) => {
    expect(movedTo(cookies.join('; '), '/home/o/.molvane', '4100')).toBe(port);
  });

  it('its cookie carries the port only, for every path of the address', () => {
    const cookie = runCookie('/home/o/.molvane', '4100');
    expect(cookie).toMatch(/^molvane_run_[0-9a-f]+=4100; path=\/; SameSite=Strict$/);
  });

  it('is opened again at the address it printed', () => {
    expect(restartAddress('4200', '4100')).toBe('http://127.0.0.1:4200/ui/?t=…');
    expect(restartAddress('here', '4100')).toBe('http://127.0.0.1:4100/ui/?t=…');
  });
});
