// A project's goal, with the work-until-done switch and its rounds.
import { useEffect, useState } from 'react';
import type { Ipc } from '../ipcCore';
import { updateProject } from '../setup';
import type { PageState } from '../store';
import { format, type Texts } from '../texts';
import type { Config, Team } from '../types';
import { useMemoryCalls } from '../hooks/memory';
import { Refusal, useRefusal } from './parts';

export function GoalPanel({
  team,
  state,
  texts,
  ipc,
  save,
}: {
  team: Team;
  state: PageState;
  texts: Texts;
  ipc: Ipc;
  save: (c: Config) => Promise<void>;
}) {
  const saved = typeof team.brief === 'string' ? team.brief : '';
  const [brief, setBrief] = useState(saved);
  const [max, setMax] = useState(String(team.autopilot_max ?? 20));
  // A goal saved elsewhere (the boss's, say) replaces the one in the box.
  useEffect(() => setBrief(saved), [saved]);
  const act = useRefusal(texts);
  const memory = useMemoryCalls(ipc);
  const goal = (state.snapshot?.goals?.[team.id] ?? {}) as {
    on?: boolean;
    max?: number;
    state?: string;
    rounds?: number;
    note?: string;
  };
  const on = goal.on ?? team.autopilot === true;
  const limit = Math.max(1, Math.min(1000, Number(max) || 1));
  const saveBrief = () => act.run('goal', () => save(updateProject(state.config, team.id, { brief })));
  return (
    <section className="panel" data-panel="goal">
      <h2>{texts.goal}</h2>
      <textarea
        className="input"
        rows={3}
        value={brief}
        placeholder={texts.goalText}
        onChange={(e) => setBrief(e.target.value)}
      />
      <div className="inline-form">
        <button type="button" className="button button-small" onClick={() => void saveBrief()} disabled={act.busy}>
          {texts.saveGoal}
        </button>
        <label className="check">
          <input
            type="checkbox"
            checked={on}
            onChange={(e) => void act.run('goal', () => memory.setAutopilot(team.id, e.target.checked, limit))}
            data-field="autopilot"
          />
          <span>{texts.workUntilDone}</span>
        </label>
        <label className="page-pick">
          <span className="field-label">{texts.maxRounds}</span>
          <input
            className="input"
            style={{ minWidth: 0, width: 70 }}
            type="number"
            min={1}
            value={max}
            onChange={(e) => setMax(e.target.value)}
            onBlur={() => on && void act.run('goal', () => memory.setAutopilot(team.id, on, limit))}
          />
        </label>
      </div>
      <p className="panel-hint" data-goal-state={goal.state ?? ''}>
        {on || goal.rounds ? format(texts.roundsOf, { n: goal.rounds ?? 0, max: goal.max ?? limit }) : texts.goalIdle}
        {goal.state ? ` · ${goal.state}` : ''}
        {goal.note ? ` · ${goal.note}` : ''}
      </p>
      <Refusal text={act.at('goal')} />
    </section>
  );
}
