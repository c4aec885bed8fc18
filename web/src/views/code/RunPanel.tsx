// The bottom panel's Run tab: the project's run command started and stopped by the owner, its
// output as it comes, its preview address once it answers, and what the desk knows of the folder.
import { useEffect, useRef, useState } from 'react';
import { format } from '../../texts';
import { Refusal, useRefusal } from '../parts';
import type { CodePanelProps } from './panels';
import {
  addLines,
  asContext,
  asLines,
  asRuns,
  checkPreviewNow,
  previewAddress,
  runLine,
  runOf,
  type ProjectContext,
} from './runs';
import './CodePanels.css';
import { useCodeCalls } from '../../hooks/code';

export function RunPanel({ state, texts, ipc, team }: CodePanelProps) {
  const project = (state.config.teams ?? []).find((t) => t.id === team);
  const command = typeof project?.run_cmd === 'string' ? project.run_cmd.trim() : '';
  const url = previewAddress(project?.preview_url);
  const [runs, setRuns] = useState<Record<string, unknown>>(() => state.snapshot?.runs ?? {});
  const [lines, setLines] = useState<string[]>([]);
  const { run: act, at, busy } = useRefusal(texts);
  const calls = useCodeCalls(ipc, team);
  const [up, setUp] = useState(false);
  const [context, setContext] = useState<ProjectContext | null>(null);
  const run = runOf(runs, team);
  const log = useRef<HTMLPreElement>(null);
  const stick = useRef(true);
  const lastCheck = useRef(0);
  const checking = useRef({ running: false, up: false });
  checking.current = { running: !!run, up };

  // A fresh snapshot (the desk back, a restart) replaces what the events left.
  useEffect(() => setRuns(state.snapshot?.runs ?? {}), [state.snapshot?.runs]);

  useEffect(() => {
    if (!team) return;
    let live = true;
    setLines([]);
    setUp(false);
    const load = () =>
      calls.runLog().then(
        (answer) => live && setLines(asLines(answer)),
        () => {},
      );
    const offRuns = ipc.listen('runs', (payload) => {
      const next = asRuns(payload);
      if (next) setRuns(next);
    });
    const offLog = ipc.listen('runlog', (payload) => {
      const line = runLine(payload, team);
      if (line === null) return;
      setLines((old) => addLines(old, [line]));
      const now = Date.now();
      if (url && checkPreviewNow(checking.current.running, checking.current.up, lastCheck.current, now)) {
        lastCheck.current = now;
        void calls.previewUp(url).then(
          (yes) => live && yes === true && setUp(true),
          () => {},
        );
      }
    });
    const offLink = ipc.onConnection?.((isUp) => isUp && void load());
    void load();
    void calls.context().then(
      (answer) => live && setContext(asContext(answer)),
      () => {},
    );
    return () => {
      live = false;
      offRuns();
      offLog();
      offLink?.();
    };
  }, [ipc, calls, team, url]);

  useEffect(() => {
    if (!run) setUp(false);
  }, [run]);

  useEffect(() => {
    const el = log.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [lines]);

  const start = () => {
    setLines([]);
    setUp(false);
    lastCheck.current = 0;
    return act('run', () => calls.runStart());
  };

  return (
    <section className="code-panel run-panel" data-panel="run">
      <div className="panel-bar">
        <span className={run ? 'run-state run-state-on' : 'run-state'} data-run={run ? 'running' : 'stopped'}>
          {run ? format(texts.runRunning, { pid: run.pid }) : texts.runStopped}
        </span>
        {command ? (
          <code className="run-command" title={texts.runCmd}>
            {run?.cmd || command}
          </code>
        ) : (
          <span className="field-hint">{texts.runNoCommand}</span>
        )}
        {url && (
          <a
            className={up ? 'run-preview run-preview-up' : 'run-preview'}
            href={url}
            target="_blank"
            rel="noreferrer"
            data-preview={up ? 'up' : 'waiting'}
          >
            {up ? texts.runPreviewUp : texts.runPreview}: {url}
          </a>
        )}
        <span className="topbar-spacer" />
        <button
          type="button"
          className="button button-small button-primary"
          onClick={() => void start()}
          disabled={busy || !command}
          data-action="run-start"
        >
          {run ? texts.runRestart : texts.runStart}
        </button>
        <button
          type="button"
          className="button button-small"
          onClick={() => void act('run', () => calls.runStop())}
          disabled={busy || !run}
          data-action="run-stop"
        >
          {texts.runStop}
        </button>
      </div>
      <Refusal text={at('run')} />
      <pre
        className="run-log"
        ref={log}
        data-log="run"
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
        }}
      >
        {lines.length ? lines.join('\n') : <span className="field-hint">{texts.runNoOutput}</span>}
      </pre>
      {context && (context.facts.length > 0 || context.files.length > 0) && (
        <details className="run-context" data-part="project-context">
          <summary>{texts.runContext}</summary>
          <ul>
            {context.facts.map((f) => (
              <li key={f}>{f}</li>
            ))}
            {context.files.map((f) => (
              <li key={f.name}>{format(texts.runContextFile, { name: f.name, chars: f.chars })}</li>
            ))}
          </ul>
        </details>
      )}
    </section>
  );
}
