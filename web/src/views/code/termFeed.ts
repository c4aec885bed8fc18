// A terminal's output on its way to the screen. Output arrives as fast as a program prints it; the
// page would freeze if each piece were drawn as it came. Pieces wait here and go to the terminal in
// animation frames, a bounded amount per frame and only once the terminal has drawn the previous
// one; past `maxQueued` the oldest waiting output is dropped and the terminal is told how much.

export interface FeedSink {
  // Draws `data`; `done` once it is drawn.
  write(data: Uint8Array, done: () => void): void;
}

export interface FeedOptions {
  // Runs `fn` at the next frame (requestAnimationFrame unless a test hands in its own).
  frame: (fn: () => void) => void;
  // What may wait at most, in bytes; older output beyond it is dropped.
  maxQueued?: number;
  // What goes to the terminal in one frame at most, in bytes.
  perFrame?: number;
  // The line written where `skipped` bytes were dropped.
  notice?: (skipped: number) => string;
}

export const MAX_QUEUED = 4 << 20;
export const PER_FRAME = 64 << 10;

const encoder = new TextEncoder();

export class TermFeed {
  private queue: Uint8Array[] = [];
  private head = 0; // bytes of queue[0] already taken
  private queued = 0;
  private skipped = 0;
  private scheduled = false;
  private drawing = false;
  private closed = false;
  private readonly maxQueued: number;
  private readonly perFrame: number;

  constructor(
    private readonly sink: FeedSink,
    private readonly options: FeedOptions,
  ) {
    this.maxQueued = options.maxQueued ?? MAX_QUEUED;
    this.perFrame = options.perFrame ?? PER_FRAME;
  }

  // Bytes waiting to be drawn.
  get waiting(): number {
    return this.queued;
  }

  // Bytes dropped and not yet reported to the terminal.
  get dropped(): number {
    return this.skipped;
  }

  push(data: Uint8Array): void {
    if (this.closed || data.length === 0) return;
    this.queue.push(data);
    this.queued += data.length;
    while (this.queued > this.maxQueued && this.queue.length > 0) {
      const first = this.queue[0];
      const left = first.length - this.head;
      const over = this.queued - this.maxQueued;
      if (left <= over) {
        this.queue.shift();
        this.head = 0;
        this.queued -= left;
        this.skipped += left;
      } else {
        this.head += over;
        this.queued -= over;
        this.skipped += over;
      }
    }
    this.schedule();
  }

  close(): void {
    this.closed = true;
    this.queue = [];
    this.queued = 0;
    this.head = 0;
  }

  private schedule(): void {
    if (this.scheduled || this.drawing || this.closed || (this.queued === 0 && this.skipped === 0)) return;
    this.scheduled = true;
    this.options.frame(() => {
      this.scheduled = false;
      this.draw();
    });
  }

  private draw(): void {
    if (this.closed) return;
    const parts: Uint8Array[] = [];
    let size = 0;
    if (this.skipped > 0) {
      const notice = encoder.encode(this.options.notice?.(this.skipped) ?? '');
      this.skipped = 0;
      if (notice.length) {
        parts.push(notice);
        size += notice.length;
      }
    }
    while (this.queue.length > 0 && size < this.perFrame) {
      const first = this.queue[0];
      const take = Math.min(first.length - this.head, this.perFrame - size);
      parts.push(first.subarray(this.head, this.head + take));
      size += take;
      this.queued -= take;
      this.head += take;
      if (this.head >= first.length) {
        this.queue.shift();
        this.head = 0;
      }
    }
    if (size === 0) return;
    const batch = parts.length === 1 ? parts[0] : join(parts, size);
    this.drawing = true;
    this.sink.write(batch, () => {
      this.drawing = false;
      this.schedule();
    });
  }
}

function join(parts: Uint8Array[], size: number): Uint8Array {
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// requestAnimationFrame stops in a hidden tab; output still drains there, one timer a frame.
export function pageFrame(fn: () => void): void {
  if (typeof document !== 'undefined' && document.visibilityState === 'hidden') setTimeout(fn, 16);
  else requestAnimationFrame(() => fn());
}
