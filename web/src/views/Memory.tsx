// Team memory: the project's knowledge (proposals to accept or reject, entries in use, the archive),
// the owner's facts, skills found on this computer, history search, and the goal with the
// work-until-done switch.
import { useState } from 'react';
import type { Ipc } from '../ipcCore';
import type { PageState } from '../store';
import { format, type Texts } from '../texts';
import type { Config } from '../types';
import { useKnowledge, useMemoryCalls, useOwnerFacts, type Entry } from '../hooks/memory';
import { pickedTeam, ProjectPick, Refusal, useRefusal } from './parts';
import { SkillsPanel } from './SkillsPanel';
import { GoalPanel } from './GoalPanel';
import { HistoryPanel } from './HistoryPanel';
import './Pages.css';

const KIND_TEXT: Record<string, 'kindDecision' | 'kindLesson' | 'kindSkill'> = {
  '': 'kindDecision',
  lesson: 'kindLesson',
  skill: 'kindSkill',
};

function EntryRow({
  entry,
  texts,
  names,
  onDecide,
  onSave,
}: {
  entry: Entry;
  texts: Texts;
  names: (id: string) => string;
  onDecide: (action: string) => void;
  onSave?: (text: string, title: string) => Promise<boolean>;
}) {
  const [edit, setEdit] = useState<{ text: string; title: string } | null>(null);
  const who = entry.by === 'you' ? texts.you : names(entry.by);
  return (
    <li className="row" data-entry={entry.id} data-state={entry.state}>
      <span className="row-main">
        {edit ? (
          <>
            <input
              className="input"
              value={edit.title}
              placeholder={texts.entryTitle}
              onChange={(e) => setEdit({ ...edit, title: e.target.value })}
            />
            <textarea
              className="input"
              rows={3}
              value={edit.text}
              onChange={(e) => setEdit({ ...edit, text: e.target.value })}
            />
          </>
        ) : (
          <>
            <strong>
              K{entry.id} · {texts[KIND_TEXT[entry.kind] ?? 'kindDecision']}
              {entry.title ? ` · ${entry.title}` : ''}
              {entry.replaces ? ` → K${entry.replaces}` : ''}
            </strong>
            <span>{entry.text}</span>
            {entry.why && <span className="row-sub">{entry.why}</span>}
            {who && <span className="row-sub">{format(texts.byWhom, { who })}</span>}
          </>
        )}
      </span>
      <span className="row-actions">
        {edit ? (
          <>
            <button
              type="button"
              className="button button-small button-primary"
              onClick={() => void onSave?.(edit.text, edit.title).then((ok) => ok && setEdit(null))}
              data-action="save-entry"
            >
              {texts.save}
            </button>
            <button
              type="button"
              className="button button-small"
              onClick={() => setEdit(null)}
              data-action="cancel-edit"
            >
              {texts.cancel}
            </button>
          </>
        ) : entry.state === 'proposed' ? (
          <>
            <button
              type="button"
              className="button button-small button-primary"
              onClick={() => onDecide('accept')}
              data-action="accept"
            >
              {texts.accept}
            </button>
            <button
              type="button"
              className="button button-small"
              onClick={() => onDecide('reject')}
              data-action="reject"
            >
              {texts.reject}
            </button>
          </>
        ) : entry.state === 'archived' ? (
          <button type="button" className="button button-small" onClick={() => onDecide('restore')}>
            {texts.restore}
          </button>
        ) : (
          <>
            {onSave && (
              <button
                type="button"
                className="button button-small button-ghost"
                onClick={() => setEdit({ text: entry.text, title: entry.title })}
                data-action="edit-entry"
              >
                {texts.edit}
              </button>
            )}
            <button
              type="button"
              className="button button-small button-ghost"
              onClick={() => onDecide(onSave ? 'archive' : 'remove')}
            >
              {onSave ? texts.archive : texts.remove}
            </button>
          </>
        )}
      </span>
    </li>
  );
}

function Entries({
  entries,
  texts,
  names,
  onDecide,
  onSave,
}: {
  entries: Entry[];
  texts: Texts;
  names: (id: string) => string;
  onDecide: (id: number, action: string) => void;
  onSave?: (id: number, text: string, title: string) => Promise<boolean>;
}) {
  const groups: Array<[string, string]> = [
    ['proposed', texts.proposed],
    ['active', texts.active],
    ['archived', texts.archived],
  ];
  if (entries.length === 0) return <p className="panel-hint">{texts.nothingYet}</p>;
  return (
    <>
      {groups.map(([state, label]) => {
        const mine = entries.filter((e) => e.state === state);
        return mine.length === 0 ? null : (
          <div key={state} data-group={state}>
            <h3 className="panel-hint">{label}</h3>
            <ul className="rows">
              {mine.map((e) => (
                <EntryRow
                  key={e.id}
                  entry={e}
                  texts={texts}
                  names={names}
                  onDecide={(a) => onDecide(e.id, a)}
                  onSave={onSave && ((t, ti) => onSave(e.id, t, ti))}
                />
              ))}
            </ul>
          </div>
        );
      })}
    </>
  );
}

export function Memory({
  state,
  texts,
  ipc,
  team: chosen,
  onTeam,
  save,
}: {
  state: PageState;
  texts: Texts;
  ipc: Ipc;
  team: string;
  onTeam: (id: string) => void;
  save: (c: Config) => Promise<void>;
}) {
  const team = pickedTeam(state.config, chosen);
  const record = state.config.teams?.find((t) => t.id === team);
  const knowledge = useKnowledge(ipc, team);
  const owner = useOwnerFacts(ipc);
  const memory = useMemoryCalls(ipc);
  const act = useRefusal(texts);
  const [draft, setDraft] = useState({ text: '', title: '', kind: '' });
  const [fact, setFact] = useState('');
  const names = (id: string) => record?.agents?.find((a) => a.id === id)?.name ?? id;
  if (!team || !record) return <p className="status page-status">{texts.noProjects}</p>;

  return (
    <main className="page" aria-label={texts.goMemory}>
      <header className="page-head">
        <h1>{texts.goMemory}</h1>
        <ProjectPick config={state.config} team={team} onTeam={onTeam} texts={texts} />
      </header>
      <div className="page-grid">
        <section className="panel" data-panel="knowledge">
          <h2>{texts.knowledge}</h2>
          <Refusal text={act.at('knowledge') || knowledge.error} />
          <Entries
            entries={knowledge.value ?? []}
            texts={texts}
            names={names}
            onDecide={(id, action) => void act.run('knowledge', () => memory.decideKnowledge(team, id, action))}
            onSave={(id, text, title) => act.run('knowledge', () => memory.updateKnowledge(team, id, text, title))}
          />
          <form
            className="inline-form"
            onSubmit={(e) => {
              e.preventDefault();
              void act.run('knowledge', async () => {
                await memory.addKnowledge(team, {
                  text: draft.text.trim(),
                  kind: draft.kind,
                  title: draft.title.trim(),
                });
                setDraft({ text: '', title: '', kind: draft.kind });
              });
            }}
          >
            <select
              className="input"
              style={{ flex: 0, minWidth: 110 }}
              value={draft.kind}
              onChange={(e) => setDraft({ ...draft, kind: e.target.value })}
            >
              {Object.entries(KIND_TEXT).map(([k, key]) => (
                <option key={k} value={k}>
                  {texts[key]}
                </option>
              ))}
            </select>
            <input
              className="input"
              value={draft.title}
              placeholder={texts.entryTitle}
              onChange={(e) => setDraft({ ...draft, title: e.target.value })}
            />
            <textarea
              className="input"
              rows={2}
              style={{ flexBasis: '100%' }}
              value={draft.text}
              placeholder={texts.entryText}
              onChange={(e) => setDraft({ ...draft, text: e.target.value })}
            />
            <button
              type="submit"
              className="button button-small button-primary"
              disabled={!draft.text.trim() || act.busy}
            >
              {texts.addEntry}
            </button>
          </form>
        </section>
        <GoalPanel key={`goal:${team}`} team={record} state={state} texts={texts} ipc={ipc} save={save} />
        <section className="panel" data-panel="owner">
          <h2>{texts.ownerFacts}</h2>
          <p className="panel-hint">{texts.ownerFactsBody}</p>
          <Refusal text={act.at('owner') || owner.error} />
          <Entries
            entries={owner.value ?? []}
            texts={texts}
            names={(id) => id}
            onDecide={(id, action) => void act.run('owner', () => memory.decideOwner(id, action))}
          />
          <form
            className="inline-form"
            onSubmit={(e) => {
              e.preventDefault();
              void act.run('owner', async () => {
                await memory.addOwner(fact.trim());
                setFact('');
              });
            }}
          >
            <input
              className="input"
              value={fact}
              placeholder={texts.entryText}
              onChange={(e) => setFact(e.target.value)}
            />
            <button type="submit" className="button button-small" disabled={!fact.trim() || act.busy}>
              {texts.addEntry}
            </button>
          </form>
        </section>
        <SkillsPanel key={`skills:${team}`} team={team} texts={texts} ipc={ipc} onChanged={knowledge.reload} />
        <HistoryPanel texts={texts} lang={state.lang} ipc={ipc} team={team} />
      </div>
    </main>
  );
}
