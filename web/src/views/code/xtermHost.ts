// One terminal on screen: xterm.js with its fit and search add-ons, fed through TermFeed. This
// module is loaded on demand, so xterm.js stays out of the page's first load.
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { pageFrame, TermFeed } from './termFeed';
import { decodeBase64, unseenPart, type TermChunk } from './terminals';

function themeOf(el: HTMLElement) {
  const css = getComputedStyle(el);
  const v = (name: string, fallback: string) => css.getPropertyValue(name).trim() || fallback;
  return {
    background: v('--code-bg', '#1e1e1e'),
    foreground: v('--fg', '#dddddd'),
    cursor: v('--accent', '#4a9eff'),
    selectionBackground: v('--accent-soft', '#264f78'),
  };
}

export class TermHost {
  readonly el: HTMLDivElement;
  readonly term: Terminal;
  readonly search: SearchAddon;
  private readonly fit: FitAddon;
  private readonly feed: TermFeed;
  private shown = 0; // the desk's count of bytes drawn up to
  private ready = false;
  private early: TermChunk[] = [];

  constructor(parent: HTMLElement, notice: (skipped: number) => string) {
    this.el = document.createElement('div');
    this.el.className = 'term-screen';
    parent.appendChild(this.el);
    this.term = new Terminal({
      fontFamily: getComputedStyle(parent).getPropertyValue('--font-mono').trim() || 'monospace',
      fontSize: 13,
      scrollback: 5000,
      cursorBlink: true,
      allowProposedApi: true,
      theme: themeOf(parent),
    });
    this.fit = new FitAddon();
    this.search = new SearchAddon();
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.search);
    this.term.open(this.el);
    this.feed = new TermFeed({ write: (data, done) => this.term.write(data, done) }, { frame: pageFrame, notice });
    this.refit();
  }

  // Fits the terminal to its box; its size in cells, or null while the box is hidden.
  refit(): { cols: number; rows: number } | null {
    if (!this.el.offsetParent) return null;
    const dims = this.fit.proposeDimensions();
    if (!dims || !Number.isFinite(dims.cols) || !Number.isFinite(dims.rows)) return null;
    const cols = Math.max(20, dims.cols);
    const rows = Math.max(4, dims.rows);
    if (cols !== this.term.cols || rows !== this.term.rows) this.term.resize(cols, rows);
    return { cols, rows };
  }

  size(): { cols: number; rows: number } {
    return this.refit() ?? { cols: this.term.cols, rows: this.term.rows };
  }

  // The kept output up to its `end`: shown first, then what came meanwhile past it.
  loadBuffer(buffer: TermChunk): void {
    this.feed.push(decodeBase64(buffer.data));
    this.shown = buffer.end;
    this.ready = true;
    const early = this.early;
    this.early = [];
    for (const c of early) this.take(c);
  }

  take(chunk: TermChunk): void {
    if (!this.ready) {
      this.early.push(chunk);
      return;
    }
    const part = unseenPart(decodeBase64(chunk.data), chunk.end, this.shown);
    if (part.length === 0) return;
    this.shown = chunk.end;
    this.feed.push(part);
  }

  waiting(): number {
    return this.feed.waiting;
  }

  dispose(): void {
    this.feed.close();
    this.term.dispose();
    this.el.remove();
  }
}
