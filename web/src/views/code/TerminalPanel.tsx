// The bottom panel's Terminal tab: the project's terminals as tabs, each a shell in the project
// folder on xterm.js. Kept terminals come back with their output when the panel opens (after a
// restart too); output is drawn in frames so a flood leaves the page answering.
import { useCallback, useEffect, useRef, useState } from 'react';
import { failureText } from '../../offline';
import { format } from '../../texts';
import type { CodePanelProps } from './panels';
import { asTermChunk, asTermExit, asTermInfo, asTermList, EarlyOutput, inputQueue, type TermInfo } from './terminals';
import type { TermHost } from './xtermHost';
import './CodePanels.css';
import { useTerminalCalls } from '../../hooks/code';

type HostModule = typeof import('./xtermHost');
const loadHost = () => import('./xtermHost');

interface Tab extends TermInfo {
  ended: boolean;
}

function sizeText(bytes: number): string {
  if (bytes >= 1 << 20) return `${(bytes / (1 << 20)).toFixed(1)} MB`;
  if (bytes >= 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${bytes} B`;
}

export function TerminalPanel({ texts, ipc, team }: CodePanelProps) {
  const [mod, setMod] = useState<HostModule | null>(null);
  const terms = useTerminalCalls(ipc);
  const [tabs, setTabs] = useState<Tab[]>([]);
  const [current, setCurrent] = useState('');
  const [refusal, setRefusal] = useState('');
  const [query, setQuery] = useState('');
  const [notFound, setNotFound] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const hosts = useRef(new Map<string, TermHost>());
  const sizes = useRef(new Map<string, string>());
  const early = useRef(new EarlyOutput());
  const textsRef = useRef(texts);
  textsRef.current = texts;
  // The dim line a terminal shows where output was dropped to keep up.
  const skippedLine = useCallback(
    (n: number) => `\r\n\x1b[2m${format(textsRef.current.termSkipped, { size: sizeText(n) })}\x1b[0m\r\n`,
    [],
  );

  useEffect(() => {
    let live = true;
    loadHost().then(
      (m) => live && setMod(m),
      (err) => live && setRefusal(failureText(err, textsRef.current)),
    );
    return () => void (live = false);
  }, []);

  // Tells the desk the shown terminal's size after a fit.
  const refit = useCallback(
    (id: string) => {
      const host = hosts.current.get(id);
      const dims = host?.refit();
      if (!dims) return;
      const key = `${dims.cols}x${dims.rows}`;
      if (sizes.current.get(id) === key) return;
      sizes.current.set(id, key);
      void terms.resize(id, dims.cols, dims.rows).catch(() => {});
    },
    [terms],
  );

  // A terminal of the desk's on screen: its kept output, then what follows.
  const attach = useCallback(
    (m: HostModule, info: TermInfo, made?: TermHost) => {
      if (!box.current || hosts.current.has(info.id)) return;
      const host = made ?? new m.TermHost(box.current, skippedLine);
      hosts.current.set(info.id, host);
      for (const c of early.current.take(info.id)) host.take(c);
      const send = inputQueue(
        (data) => terms.write(info.id, data),
        (err) => setRefusal(failureText(err, textsRef.current)),
      );
      host.term.onData(send);
      void terms.buffer(info.id).then(
        (answer) => host.loadBuffer(asTermChunk(answer, info.id) ?? { id: info.id, data: '', end: 0 }),
        () => host.loadBuffer({ id: info.id, data: '', end: 0 }),
      );
    },
    [terms, skippedLine],
  );

  const drop = useCallback((id: string) => {
    hosts.current.get(id)?.dispose();
    hosts.current.delete(id);
    sizes.current.delete(id);
    early.current.forget(id);
  }, []);

  // The project's terminals (the kept ones are opened again by the listing).
  const list = useCallback(async () => {
    if (!mod || !team) return;
    try {
      const found = asTermList(await terms.list(team));
      const ids = new Set(found.map((t) => t.id));
      for (const info of found) attach(mod, info);
      setTabs((old) => [
        ...old.map((t) => (ids.has(t.id) ? t : { ...t, ended: true })),
        ...found.filter((t) => !old.some((o) => o.id === t.id)).map((t) => ({ ...t, ended: false })),
      ]);
      setCurrent((c) => (c && (ids.has(c) || hosts.current.has(c)) ? c : (found[0]?.id ?? '')));
    } catch (err) {
      setRefusal(failureText(err, textsRef.current));
    }
  }, [mod, team, terms, attach]);

  useEffect(() => {
    if (!mod || !team) return;
    const offTerm = ipc.listen('term', (payload) => {
      const chunk = asTermChunk(payload);
      if (!chunk) return;
      const host = hosts.current.get(chunk.id);
      if (host) host.take(chunk);
      else early.current.hold(chunk);
    });
    const offExit = ipc.listen('term_exit', (payload) => {
      const id = asTermExit(payload);
      if (!id || !hosts.current.has(id)) return;
      setTabs((old) => old.map((t) => (t.id === id ? { ...t, ended: true } : t)));
    });
    const offLink = ipc.onConnection?.((up) => up && void list());
    void list();
    const shown = hosts.current;
    return () => {
      offTerm();
      offExit();
      offLink?.();
      for (const id of [...shown.keys()]) drop(id);
      setTabs([]);
      setCurrent('');
    };
  }, [mod, team, ipc, list, drop]);

  // Only the chosen terminal is on show; it is fitted whenever its box changes size. A listed
  // terminal whose listing found no box to draw in gets its screen here.
  useEffect(() => {
    if (mod) for (const t of tabs) if (!t.ended && !hosts.current.has(t.id)) attach(mod, t);
    for (const [id, host] of hosts.current) host.el.hidden = id !== current;
    if (!current) return;
    refit(current);
    hosts.current.get(current)?.term.focus();
    const el = box.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(() => refit(current));
    watch.observe(el);
    return () => watch.disconnect();
  }, [current, tabs, refit, mod, attach]);

  const open = async () => {
    if (!mod || !box.current) return;
    setRefusal('');
    for (const host of hosts.current.values()) host.el.hidden = true;
    const host = new mod.TermHost(box.current, skippedLine);
    const { cols, rows } = host.size();
    try {
      const info = asTermInfo(await terms.open(team, cols, rows));
      if (!info) throw new Error(texts.termNotOpened);
      sizes.current.set(info.id, `${cols}x${rows}`);
      attach(mod, info, host);
      setTabs((old) => [...old, { ...info, ended: false }]);
      setCurrent(info.id);
    } catch (err) {
      host.dispose();
      for (const [id, h] of hosts.current) h.el.hidden = id !== current;
      setRefusal(failureText(err, texts));
    }
  };

  const close = (tab: Tab) => {
    if (!tab.ended) void terms.close(tab.id).catch(() => {});
    drop(tab.id);
    const rest = tabs.filter((t) => t.id !== tab.id);
    setTabs(rest);
    if (current === tab.id) setCurrent(rest[rest.length - 1]?.id ?? '');
  };

  const find = (back: boolean) => {
    const host = hosts.current.get(current);
    if (!host || !query) return;
    const found = back ? host.search.findPrevious(query) : host.search.findNext(query);
    setNotFound(!found);
  };

  return (
    <section className="code-panel term-panel" data-panel="terminal">
      <div className="panel-bar">
        <div className="term-tabs" role="tablist" aria-label={texts.termTab}>
          {tabs.map((t) => (
            <span key={t.id} className={t.id === current ? 'term-tab term-tab-current' : 'term-tab'} data-term={t.id}>
              <button
                type="button"
                role="tab"
                aria-selected={t.id === current}
                className="term-tab-name"
                onClick={() => setCurrent(t.id)}
              >
                {t.title}
                {t.ended && <span className="term-ended"> · {texts.termEnded}</span>}
              </button>
              <button
                type="button"
                className="term-tab-close"
                aria-label={`${texts.termClose}: ${t.title}`}
                title={texts.termClose}
                onClick={() => close(t)}
                data-action="term-close"
              >
                ×
              </button>
            </span>
          ))}
          <button
            type="button"
            className="button button-small"
            onClick={() => void open()}
            disabled={!mod || !team}
            data-action="term-new"
          >
            + {texts.termNew}
          </button>
        </div>
        <span className="topbar-spacer" />
        <form
          className="term-find"
          onSubmit={(e) => {
            e.preventDefault();
            find(false);
          }}
        >
          <input
            className="input input-small"
            value={query}
            placeholder={texts.termFind}
            aria-label={texts.termFind}
            onChange={(e) => (setQuery(e.target.value), setNotFound(false))}
            disabled={!current}
            data-field="term-find"
          />
          <button type="button" className="button button-small" onClick={() => find(true)} disabled={!current}>
            {texts.termFindPrev}
          </button>
          <button type="submit" className="button button-small" disabled={!current} data-action="term-find-next">
            {texts.termFindNext}
          </button>
          {notFound && <span className="term-not-found">{texts.termNotFound}</span>}
        </form>
      </div>
      {refusal && (
        <p className="page-refusal" role="alert">
          {refusal}
        </p>
      )}
      {!mod && !refusal && <p className="status">{texts.termLoading}</p>}
      {mod && tabs.length === 0 && <p className="panel-empty">{texts.termNone}</p>}
      <div className="term-box" ref={box} />
    </section>
  );
}
