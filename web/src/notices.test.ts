import { describe, expect, it } from 'vitest';
import {
  draftChanged,
  draftFrom,
  findCall,
  readFound,
  readLineBot,
  readOutState,
  saveArgs,
  soundAndDesktop,
  systemOff,
} from './notices';

const saved = { kind: 'telegram', chat: '-100123', away: false, saved: true, two_way: false } as const;

describe('the outside channel', () => {
  it('reads the desk state and refuses what is not one', () => {
    expect(readOutState(saved)).toEqual({ kind: 'telegram', chat: '-100123', away: false, saved: true, twoWay: false });
    expect(readOutState({ kind: 'fax', chat: 5 })).toEqual({
      kind: '',
      chat: '',
      away: false,
      saved: false,
      twoWay: false,
    });
    expect(readOutState(null)).toBeNull();
  });

  it('sends the secret only when one was typed, trimmed, and never holds the saved one', () => {
    const out = readOutState(saved);
    const d = draftFrom(out);
    expect(d.secret).toBe('');
    expect(saveArgs({ ...d, chat: ' -100123 ' })).toEqual({ kind: 'telegram', chat: '-100123', away: false });
    expect(saveArgs({ ...d, secret: ' 123:abc ' })).toEqual({
      kind: 'telegram',
      chat: '-100123',
      away: false,
      secret: '123:abc',
    });
  });

  it.each([
    ['nothing edited', {}, false],
    ['a typed secret', { secret: 'x' }, true],
    ['blank secret', { secret: '  ' }, false],
    ['another chat', { chat: '@me' }, true],
    ['same chat with spaces', { chat: ' -100123 ' }, false],
    ['away', { away: true }, true],
    ['another kind', { kind: 'slack' }, true],
  ] as const)('a form with %s differs from the desk: %s', (_, change, changed) => {
    const out = readOutState(saved);
    expect(draftChanged({ ...draftFrom(out), ...change }, out)).toBe(changed);
  });

  it('starts a new channel with away on, as the desk does', () => {
    expect(draftFrom(null)).toEqual({ kind: '', secret: '', chat: '', away: true });
  });
});

describe('finding the chat', () => {
  it.each([
    ['telegram', { cmd: 'telegram_find_chat', token: 'tok', channel: '' }],
    ['slack', { cmd: 'slack_find_chat', token: 'tok', channel: 'C1' }],
    ['discord', { cmd: 'discord_find_chat', token: 'tok', channel: 'C1' }],
    ['line', null],
  ] as const)('%s asks %j', (kind, call) => {
    expect(findCall({ kind, secret: ' tok ', chat: ' C1 ', away: true })).toEqual(call);
  });

  it.each([
    ['telegram', { id: '42', name: 'Ann Lee' }, { chat: '42', who: 'Ann Lee' }],
    ['telegram', { id: '42', name: '' }, { chat: '42', who: '42' }],
    ['telegram', { id: 'null', name: 'x' }, null],
    ['slack', { user: 'U1', channel: 'C1' }, { chat: 'C1', who: 'U1' }],
    ['discord', { user: '7', name: 'ann', channel: '9' }, { chat: '9', who: 'ann (7)' }],
    ['discord', { channel: '9' }, null],
  ] as const)('%s answer %j names %j', (kind, answer, found) => {
    expect(readFound(kind, answer)).toEqual(found);
  });
});

describe('the rest of the desk answers', () => {
  it('keeps only a LINE friend link on line.me', () => {
    expect(readLineBot({ name: 'Bot', basic: '@a', add: 'https://line.me/R/ti/p/@a' })).toEqual({
      name: 'Bot',
      add: 'https://line.me/R/ti/p/@a',
    });
    expect(readLineBot({ name: 'Bot', add: 'javascript:alert(1)' })).toEqual({ name: 'Bot', add: '' });
  });

  it.each([
    [{ off: null }, null],
    [{ off: true }, true],
    [{ off: false }, false],
    [null, null],
  ])('notify_state %j tells %j', (answer, off) => {
    expect(systemOff(answer)).toBe(off);
  });

  it('takes desktop notices and the chime as on unless switched off', () => {
    expect(soundAndDesktop(undefined)).toEqual({ notify: true, chime: true });
    expect(soundAndDesktop({ notify: false, chime: true })).toEqual({ notify: false, chime: true });
  });
});
