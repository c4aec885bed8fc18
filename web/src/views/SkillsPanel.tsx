// Skills for the team: those found on this computer, export, and one brought in from a link after
// a look at what it holds.
import { useState } from 'react';
import { useFoundSkills } from '../hooks/skills';
import type { Ipc } from '../ipcCore';
import { failureText } from '../offline';
import { format, type Texts } from '../texts';
import { Refusal, useRefusal } from './parts';
import './SkillsPanel.css';

// What skills_peek_url answers: the skill at a link, before it is brought in.
export interface Peek {
  name: string;
  description: string;
  body: string;
  from: string;
}

export function asPeek(value: unknown): Peek | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  const text = (k: string) => (typeof v[k] === 'string' ? (v[k] as string) : '');
  return text('name')
    ? { name: text('name'), description: text('description'), body: text('body'), from: text('from') }
    : null;
}

export function SkillsPanel({
  team,
  texts,
  ipc,
  onChanged,
}: {
  team: string;
  texts: Texts;
  ipc: Ipc;
  onChanged: () => void;
}) {
  const [picked, setPicked] = useState<string[]>([]);
  const [url, setUrl] = useState('');
  const [note, setNote] = useState('');
  // The look at a link, kept with the link it was for: another link shows none.
  const [peek, setPeek] = useState<{ url: string; skill: Peek } | null>(null);
  const act = useRefusal(texts);
  const { skills, reload: load, calls } = useFoundSkills(ipc, team, (e) => setNote(failureText(e, texts)));
  return (
    <section className="panel" data-panel="skills">
      <h2>{texts.skills}</h2>
      {skills && skills.length === 0 && <p className="panel-hint">{texts.nothingYet}</p>}
      <ul className="rows">
        {(skills ?? []).map((s) => (
          <li key={s.path} className="row">
            <input
              type="checkbox"
              disabled={s.imported}
              checked={picked.includes(s.path)}
              onChange={(e) => setPicked((p) => (e.target.checked ? [...p, s.path] : p.filter((x) => x !== s.path)))}
            />
            <span className="row-main">
              <strong>{s.name}</strong>
              <span className="row-sub">{s.description}</span>
              <span className="row-sub">
                {s.source}
                {s.imported ? ` · ${texts.importedMark}` : ''}
              </span>
            </span>
          </li>
        ))}
      </ul>
      <div className="inline-form">
        <button
          type="button"
          className="button button-small"
          disabled={picked.length === 0 || act.busy}
          onClick={() =>
            void act.run('skills', async () => {
              await calls.bring(picked);
              setPicked([]);
              load();
              onChanged();
            })
          }
        >
          {texts.importSkills}
        </button>
        <button
          type="button"
          className="button button-small button-ghost"
          disabled={act.busy}
          onClick={() =>
            void act.run('skills', async () => setNote(format(texts.exported, { n: await calls.exportAll() })))
          }
        >
          {texts.exportSkills}
        </button>
      </div>
      <div className="inline-form">
        <input className="input" value={url} placeholder={texts.skillUrl} onChange={(e) => setUrl(e.target.value)} />
        <button
          type="button"
          className="button button-small button-ghost"
          disabled={!url.trim() || act.busy}
          data-action="skill-peek"
          onClick={() =>
            void act.run('skills', async () => {
              const link = url.trim();
              const skill = asPeek(await calls.peekUrl(link));
              setPeek(skill ? { url: link, skill } : null);
            })
          }
        >
          {texts.skillPeek}
        </button>
        <button
          type="button"
          className="button button-small"
          disabled={!url.trim() || act.busy}
          onClick={() =>
            void act.run(
              'skills',
              async () => (setNote(await calls.bringUrl(url.trim())), setUrl(''), setPeek(null), onChanged()),
            )
          }
        >
          {texts.importUrl}
        </button>
      </div>
      {peek && peek.url === url.trim() && (
        <div className="skill-peek" data-skill-peek="">
          <strong>{peek.skill.name}</strong>
          {peek.skill.description && <span className="row-sub">{peek.skill.description}</span>}
          <pre className="skill-peek-body">{peek.skill.body}</pre>
          <span className="row-sub">{format(texts.skillFrom, { from: peek.skill.from })}</span>
        </div>
      )}
      {note && <p className="panel-hint">{note}</p>}
      <Refusal text={act.at('skills')} />
    </section>
  );
}
