// Search over every project's history, and a project's history exported to a file.
import { useState } from 'react';
import type { Ipc } from '../ipcCore';
import { dateTime } from '../room';
import { format, type Texts } from '../texts';
import { useMemoryCalls } from '../hooks/memory';
import { Refusal, useRefusal } from './parts';

interface Hit {
  team: string;
  team_name: string;
  id: number;
  ts: number;
  agent: string | null;
  kind: string;
  snippet: string;
}

export function HistoryPanel({ texts, lang, ipc, team }: { texts: Texts; lang: string; ipc: Ipc; team: string }) {
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState<Hit[] | null>(null);
  const [exported, setExported] = useState('');
  const act = useRefusal(texts);
  const memory = useMemoryCalls(ipc);
  const find = () => void act.run('history', async () => setHits((await memory.searchHistory(query, 30)) as Hit[]));
  return (
    <section className="panel" data-panel="history">
      <h2>{texts.history}</h2>
      <p className="panel-hint">{texts.historyBody}</p>
      <form className="inline-form" onSubmit={(e) => (e.preventDefault(), find())}>
        <input
          className="input"
          value={query}
          placeholder={texts.searchWords}
          onChange={(e) => setQuery(e.target.value)}
        />
        <button type="submit" className="button button-small" disabled={query.trim().length < 2 || act.busy}>
          {texts.search}
        </button>
      </form>
      {hits && hits.length === 0 && <p className="panel-hint">{texts.noHits}</p>}
      <ul className="rows">
        {(hits ?? []).map((h) => (
          <li key={`${h.team}-${h.id}`} className="row">
            <span className="row-main">
              <span>{h.snippet}</span>
              <span className="row-sub">
                {h.team_name} · {h.agent ?? texts.you} · {dateTime(h.ts, lang)}
              </span>
            </span>
          </li>
        ))}
      </ul>
      <div className="inline-form">
        <button
          type="button"
          className="button button-small button-ghost"
          disabled={!team || act.busy}
          data-action="export-history"
          onClick={() =>
            void act.run('history', async () =>
              setExported(format(texts.historyExported, { path: await memory.exportHistory(team) })),
            )
          }
        >
          {texts.cmdExportHistory}
        </button>
      </div>
      {exported && (
        <p className="panel-hint" role="status">
          {exported}
        </p>
      )}
      <Refusal text={act.at('history')} />
    </section>
  );
}
