import { describe, expect, it, vi } from 'vitest';
import {
  changeLinksOf,
  countdown,
  expiryMs,
  pairingOf,
  phoneStatusOf,
  pictureFits,
  pollLatest,
  progressStateOf,
  screenRequestOf,
  serverPeopleOf,
  shareViewOf,
  broughtOf,
  cloudProjectOf,
  cloudRoomOf,
  takenInOf,
  svgImage,
  SCREEN_PICTURE_MAX,
} from './sharing';

const SVG =
  '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<svg version="1.1" width="259" height="259"><path d="M0 0h7v7H0z"/></svg>';

describe('the pairing answer', () => {
  it('shows the QR code only as an image address holding the whole SVG', () => {
    const p = pairingOf({ url: 'https://m.example/remote#c=123456&k=abc', svg: SVG, expires_at: 1_900_000_000 });
    expect(p.url).toBe('https://m.example/remote#c=123456&k=abc');
    expect(p.image?.startsWith('data:image/svg+xml;base64,')).toBe(true);
    const back = new TextDecoder().decode(Uint8Array.from(atob(p.image!.split(',')[1]), (c) => c.charCodeAt(0)));
    expect(back).toBe(SVG);
    expect(p.expiresAt).toBe(1_900_000_000_000);
  });

  it.each([
    ['markup that is not an SVG document', '<img src=x onerror=alert(1)>'],
    ['a text before the document', 'x<svg></svg>'],
    ['no text', 42],
  ])('takes no picture from %s', (_, svg) => {
    expect(svgImage(svg)).toBeNull();
  });

  it('keeps non-Latin text of the SVG whole', () => {
    const img = svgImage('<svg><title>ทดสอบ</title></svg>')!;
    const bytes = Uint8Array.from(atob(img.split(',')[1]), (c) => c.charCodeAt(0));
    expect(new TextDecoder().decode(bytes)).toContain('ทดสอบ');
  });
});

describe('the expiry', () => {
  it.each([
    [1_900_000_000, 1_900_000_000_000],
    [1_900_000_000_123, 1_900_000_000_123],
    ['1900000000', 1_900_000_000_000],
    ['2030-03-17T12:00:00Z', Date.parse('2030-03-17T12:00:00Z')],
    [null, null],
    ['soon', null],
    [-5, null],
  ])('reads %j', (v, ms) => {
    expect(expiryMs(v)).toBe(ms);
  });

  it.each([
    [600_000, '10:00'],
    [61_001, '1:02'],
    [0, '0:00'],
    [-4_000, '0:00'],
    [3_723_000, '1:02:03'],
  ])('counts %d ms down as %s', (left, text) => {
    expect(countdown(1_000_000 + left, 1_000_000)).toBe(text);
  });
});

describe('the phone status', () => {
  it('reads a relay answer of its own shape leniently', () => {
    expect(
      phoneStatusOf({ paired: true, phones: [{ name: 'Pixel' }, 'iPhone', {}, 3], state_at: 1_800_000_000 }),
    ).toEqual({
      paired: true,
      phones: ['Pixel', 'iPhone'],
      stateAt: 1_800_000_000_000,
    });
    expect(phoneStatusOf({ paired: false, phones: [], state_at: null })).toEqual({
      paired: false,
      phones: [],
      stateAt: null,
    });
  });
});

describe('the screen picture for the phone', () => {
  const png = (n: number) => 'data:image/png;base64,' + 'A'.repeat(n - 22);
  it.each([
    [png(SCREEN_PICTURE_MAX), true],
    [png(SCREEN_PICTURE_MAX + 1), false],
    ['data:image/jpeg;base64,/9j/', true],
    ['data:image/gif;base64,R0lG', false],
    ['DATA:IMAGE/PNG;base64,AA', false],
  ])('%#: fits is %s', (picture, fits) => {
    expect(pictureFits(picture)).toBe(fits);
  });

  it('takes a screen request only with a whole screen number', () => {
    expect(screenRequestOf({ team: 't', name: 'home', q: 'q1', i: 2 })).toEqual({
      team: 't',
      name: 'home',
      q: 'q1',
      i: 2,
    });
    expect(screenRequestOf({ team: 't', name: 'home', q: 'q1', i: 1.5 })).toBeNull();
    expect(screenRequestOf({ team: 't', name: 'home', i: 0 })).toBeNull();
  });
});

describe('a team room', () => {
  it('reads the sharing view with each person online or not', () => {
    const v = shareViewOf({
      room: 'r'.repeat(32),
      plan: 'free',
      people: [
        { id: 'p1', name: 'Ann', role: 'view', at: 5, online: true },
        { id: 'p2', name: 'Bo', role: 'command', at: 6, online: false },
        { name: 'no id' },
      ],
      signed_in: true,
    });
    expect(v.people.map((p) => [p.name, p.online])).toEqual([
      ['Ann', true],
      ['Bo', false],
    ]);
    expect(shareViewOf({ room: null, signed_in: false })).toEqual({
      room: null,
      plan: '',
      people: [],
      signedIn: false,
    });
  });

  it('marks the people the team server holds back until allowed', () => {
    expect(
      serverPeopleOf({
        people: [
          { id: 'p1', name: 'Ann', allowed: false },
          { id: 'p2', name: 'Bo', state: 'pending' },
          { id: 'p3', name: 'Cy', allowed: true },
        ],
      }).map((p) => [p.id, p.waiting]),
    ).toEqual([
      ['p1', true],
      ['p2', true],
      ['p3', false],
    ]);
  });
});

describe('progress pages and change links', () => {
  it('reads the progress state with the other pages in Unix seconds', () => {
    const s = progressStateOf({
      url: 'https://m.example/p/#abc.key',
      error: null,
      signed_in: true,
      others: [{ id: 'x'.repeat(16), label: 'Old', created_at: 1_700_000_000 }, { label: 'no id' }],
      shown: { by: 'Ann', members: false },
      preview: { v: 1 },
    });
    expect(s.others).toEqual([{ id: 'x'.repeat(16), label: 'Old', createdAt: 1_700_000_000_000, updatedAt: null }]);
    expect([s.by, s.members, s.error]).toEqual(['Ann', false, '']);
    expect(progressStateOf({ url: null, shown: { by: '', members: true } }).url).toBeNull();
  });

  it('lists change links that carry an id and an address', () => {
    expect(changeLinksOf([{ id: 'a', url: 'https://x/#a.k', screen: 'home', at: 3 }, { id: 'b' }, 'c'])).toEqual([
      { id: 'a', url: 'https://x/#a.k', screen: 'home', at: 3 },
    ]);
  });
});

describe('cloud teams and the cloud space', () => {
  it("finds a project among the account's cloud projects", () => {
    expect(cloudProjectOf({ projects: [{ id: 'a', state: 'running' }, { id: 'b' }] }, 'a')).toEqual({
      state: 'running',
    });
    expect(cloudProjectOf({ projects: [{ id: 'b' }] }, 'b')).toEqual({ state: 'set-up' });
    expect(cloudProjectOf({ projects: [] }, 'a')).toBeNull();
    expect(cloudProjectOf(null, 'a')).toBeNull();
  });

  it('reads the room the cloud wrote, and none for a cloud with no state yet', () => {
    const room = cloudRoomOf({
      updated_at: 42,
      status: 'working',
      members: [{ name: 'Boss', state: 'running' }],
      messages: [{ from: 'Boss', text: 'Done with the login page', at: 5 }, { from: 'x' }],
    });
    expect(room).toEqual({
      updatedAt: 42,
      status: 'working',
      members: [{ name: 'Boss', state: 'running' }],
      lines: [{ who: 'Boss', text: 'Done with the login page', at: 5 }],
    });
    expect(cloudRoomOf(null)).toBeNull();
  });

  it('reads a take-in and a bring', () => {
    expect(takenInOf({ done: ['history', 'task board'], branches: ['cloud/main'], folder: null })).toEqual({
      done: ['history', 'task board'],
      branches: ['cloud/main'],
      folder: null,
      kept: null,
    });
    expect(takenInOf({ done: ['task board'], kept: '/data/set-aside/p1-20270101-000000' }).kept).toBe(
      '/data/set-aside/p1-20270101-000000',
    );
    expect(
      broughtOf({ team: 'abc', folder: '/home/o/abc', files: 3, skipped: ['../x', 'con.txt'], git: false }),
    ).toEqual({
      folder: '/home/o/abc',
      files: 3,
      skipped: 2,
      git: false,
    });
    expect(broughtOf({ folder: '/p', files: 1, skipped: 0, git: true }).skipped).toBe(0);
  });
});

describe('asking the cloud room again', () => {
  // Each ask answers when the test says, so the order of answers is the test's.
  function desk() {
    const pending: Array<(v: string) => void> = [];
    return { pending, ask: () => new Promise<string>((r) => pending.push(r)) };
  }

  it('asks one at a time, shows only the latest answer, and nothing once stopped', async () => {
    vi.useFakeTimers();
    try {
      const d = desk();
      const shown: string[] = [];
      const poll = pollLatest(
        d.ask,
        (v) => shown.push(v),
        () => shown.push('failed'),
        1000,
      );
      vi.advanceTimersByTime(5000);
      expect(d.pending).toHaveLength(1); // a slow desk is not asked again while it works
      const sent = poll.now(); // after a message: asked at once
      d.pending[1]('after the message');
      await sent;
      d.pending[0]('before the message');
      await vi.advanceTimersByTimeAsync(0);
      expect(shown).toEqual(['after the message']);
      await vi.advanceTimersByTimeAsync(1000);
      expect(d.pending).toHaveLength(3);
      poll.stop();
      d.pending[2]('after closing');
      await vi.advanceTimersByTimeAsync(5000);
      expect(shown).toEqual(['after the message']);
      expect(d.pending).toHaveLength(3);
    } finally {
      vi.useRealTimers();
    }
  });
});
