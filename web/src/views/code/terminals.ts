// The terminals of a project as the desk reports them, and how their output lines up: every piece
// of output carries `end`, the count of bytes the terminal has produced up to its last byte, so a
// page that read the kept buffer (up to its own `end`) takes only what comes after it.

export interface TermInfo {
  id: string;
  title: string;
}

export interface TermChunk {
  id: string;
  data: string; // base64
  end: number;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

export function asTermInfo(v: unknown): TermInfo | null {
  return isRecord(v) && typeof v.id === 'string' && v.id && typeof v.title === 'string'
    ? { id: v.id, title: v.title }
    : null;
}

export function asTermList(v: unknown): TermInfo[] {
  if (!Array.isArray(v)) return [];
  return v.map(asTermInfo).filter((t): t is TermInfo => t !== null);
}

// A `term` event's payload, or the answer of term_buffer (given the id it was asked for).
export function asTermChunk(v: unknown, id?: string): TermChunk | null {
  if (!isRecord(v) || typeof v.data !== 'string' || typeof v.end !== 'number') return null;
  const which = id ?? v.id;
  return typeof which === 'string' ? { id: which, data: v.data, end: v.end } : null;
}

export function asTermExit(v: unknown): string | null {
  return isRecord(v) && typeof v.id === 'string' ? v.id : null;
}

export function decodeBase64(data: string): Uint8Array {
  const bin = atob(data);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function encodeText(text: string): Uint8Array {
  return new TextEncoder().encode(text);
}

// What of a piece of `bytes` ending at `end` the terminal still lacks once it has shown up to
// `shown`: all of it, its tail, or nothing.
export function unseenPart(bytes: Uint8Array, end: number, shown: number): Uint8Array {
  if (end <= shown) return bytes.subarray(0, 0);
  const start = end - bytes.length;
  return start >= shown ? bytes : bytes.subarray(shown - start);
}

// Pieces that came before the terminal could take them (its buffer still on the way), kept up to
// `max` bytes each: the newest win, the buffer covers what is older.
export class EarlyOutput {
  private held = new Map<string, TermChunk[]>();
  private sizes = new Map<string, number>();

  constructor(private readonly max = 1 << 20) {}

  hold(chunk: TermChunk): void {
    const list = this.held.get(chunk.id) ?? [];
    list.push(chunk);
    let size = (this.sizes.get(chunk.id) ?? 0) + chunk.data.length;
    while (size > this.max && list.length > 1) size -= list.shift()!.data.length;
    this.held.set(chunk.id, list);
    this.sizes.set(chunk.id, size);
  }

  take(id: string): TermChunk[] {
    const list = this.held.get(id) ?? [];
    this.held.delete(id);
    this.sizes.delete(id);
    return list;
  }

  forget(id: string): void {
    this.held.delete(id);
    this.sizes.delete(id);
  }
}

// Input sent in order: a key typed while the previous one is on its way goes after it.
export function inputQueue(send: (data: string) => Promise<unknown>, onError: (err: unknown) => void) {
  let last: Promise<unknown> = Promise.resolve();
  return (data: string) => {
    last = last.then(() => send(data)).catch(onError);
  };
}
