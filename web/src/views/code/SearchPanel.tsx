// Search over the project's files (search_project); a hit opens its file at its line.
import { useEffect, useRef, useState } from 'react';
import { requestOpenFile } from '../../openFile';
import { format } from '../../texts';
import { Refusal, useRefusal } from '../parts';
import { asHits, hitsByFile, type SearchHit } from './codeLists';
import type { CodePanelProps } from './panels';
import { RowForm, TextBox } from './RowForm';
import { useFileCalls } from '../../hooks/files';

// The last search of each project, kept while the owner is elsewhere.
const kept = new Map<string, { query: string; hits: SearchHit[] | null }>();

// `focus` changes each time the owner asks for the search (Ctrl+Shift+F): the box takes the keys.
export function SearchPanel({ texts, ipc, team, focus = 0 }: CodePanelProps & { focus?: number }) {
  const box = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (focus === 0) return;
    box.current?.focus();
    box.current?.select();
  }, [focus]);
  const [query, setQuery] = useState(() => kept.get(team)?.query ?? '');
  const [hits, setHits] = useState<SearchHit[] | null>(() => kept.get(team)?.hits ?? null);
  const act = useRefusal(texts);
  const files = useFileCalls(ipc, team);
  const search = () =>
    void act.run('search', async () => {
      const found = query.trim() ? asHits(await files.search(query)) : [];
      setHits(found);
      kept.set(team, { query, hits: found });
    });
  return (
    <div className="code-panel code-search" data-panel="search">
      <RowForm label={texts.codeSearch} action="search" primary disabled={act.busy} onSubmit={search}>
        <TextBox
          type="search"
          value={query}
          hint={texts.codeSearchHint}
          field="search"
          onChange={setQuery}
          inputRef={box}
        />
      </RowForm>
      <Refusal text={act.at('search')} />
      {hits && (
        <p className="status code-count" data-hits={hits.length}>
          {hits.length === 0 ? texts.codeNoHits : format(texts.codeHits, { n: hits.length })}
        </p>
      )}
      <ul className="code-hits">
        {hitsByFile(hits ?? []).map((g) => (
          <li key={g.path}>
            <span className="code-hit-file">{g.path}</span>
            <ul>
              {g.hits.map((h) => (
                <li key={h.line}>
                  <button
                    type="button"
                    className="code-hit"
                    data-hit={`${h.path}:${h.line}`}
                    onClick={() => requestOpenFile({ team, path: h.path, line: h.line })}
                  >
                    <span className="code-hit-line">{h.line}</span>
                    <span className="code-hit-text">{h.text}</span>
                  </button>
                </li>
              ))}
            </ul>
          </li>
        ))}
      </ul>
    </div>
  );
}
