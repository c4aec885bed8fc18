// The team's controls, in one dialog from the room's head: its provider, its access level and the
// context economy here; hand-over, routines, deploys and the log in TeamActions.
import { useEffect, useState } from 'react';
import {
  ACCESS_LEVELS,
  accessOf,
  asEconomy,
  economyInput,
  movedForNow,
  providersInUse,
  switchTargets,
  type AccessLevel,
  type Economy,
} from '../controls';
import { Dialog, Field } from '../forms/Dialog';
import { providerName } from '../projects';
import { format, type Texts } from '../texts';
import type { ControlProps } from './controlTypes';
import { AnswerLine, useAnswer } from './MemberControls';
import { TeamActions } from './TeamActions';
import './Controls.css';
import { useTeamCalls } from '../hooks/team';

function ProviderSection({ team, texts, invoke, onRefresh }: ControlProps) {
  const calls = useTeamCalls(invoke, team.id);
  const groups = providersInUse(team);
  const moved = movedForNow(team);
  const [from, setFrom] = useState(groups[0]?.provider ?? '');
  const fromGroup = groups.find((g) => g.provider === from) ?? groups[0];
  const targets = switchTargets(fromGroup?.provider ?? '');
  const [to, setTo] = useState(targets[0] ?? '');
  const target = targets.includes(to) ? to : (targets[0] ?? '');
  const { answer, setAnswer, busy, run } = useAnswer(texts);
  const names = (list: string[]) => list.join(', ');
  const act = (call: () => Promise<unknown>, text: string) => void run(call, () => text).finally(onRefresh);
  return (
    <section className="control-section" data-section="provider">
      <h3>{texts.providerSwitch}</h3>
      <p className="field-hint">{texts.providerSwitchHint}</p>
      {fromGroup && (
        <div className="control-row">
          <label className="control-pick">
            <span>{texts.moveFrom}</span>
            <select value={fromGroup.provider} onChange={(e) => setFrom(e.target.value)} data-control="switch-from">
              {groups.map((g) => (
                <option key={g.provider} value={g.provider}>
                  {`${providerName(g.provider)} (${names(g.names)})`}
                </option>
              ))}
            </select>
          </label>
          <label className="control-pick">
            <span>{texts.moveTo}</span>
            <select value={target} onChange={(e) => setTo(e.target.value)} data-control="switch-to">
              {targets.map((p) => (
                <option key={p} value={p}>
                  {providerName(p)}
                </option>
              ))}
            </select>
          </label>
          <button
            type="button"
            className="button button-small button-primary"
            disabled={busy || !target}
            onClick={() =>
              act(
                () => calls.switchProvider(fromGroup.provider, target),
                format(texts.switchDone, { names: names(fromGroup.names), provider: providerName(target) }),
              )
            }
            data-control="switch"
          >
            {texts.move}
          </button>
        </div>
      )}
      {moved.map((g) => (
        <div key={g.provider} className="control-row control-moved" data-moved={g.provider}>
          <span className="control-text">
            {format(texts.movedForNow, { provider: providerName(g.provider), names: names(g.names) })}
          </span>
          <button
            type="button"
            className="button button-small"
            disabled={busy}
            onClick={() =>
              act(
                () => calls.returnProvider(g.provider),
                format(texts.returnDone, { names: names(g.names), provider: providerName(g.provider) }),
              )
            }
            data-control="return"
          >
            {format(texts.returnProvider, { provider: providerName(g.provider) })}
          </button>
          <button
            type="button"
            className="button button-small button-ghost"
            disabled={busy}
            onClick={() => act(() => calls.keepProvider(g.provider), format(texts.keepDone, { names: names(g.names) }))}
            data-control="keep"
          >
            {texts.keepProvider}
          </button>
        </div>
      ))}
      <AnswerLine answer={answer} texts={texts} onDismiss={() => setAnswer(null)} />
    </section>
  );
}

export function accessLabel(level: AccessLevel, texts: Texts): { label: string; line: string } {
  if (level === 'work') return { label: texts.accessLevelWork, line: texts.accessWorkLine };
  if (level === 'files') return { label: texts.accessLevelFiles, line: texts.accessFilesLine };
  return { label: texts.accessLevelAsk, line: texts.accessAskLine };
}

function AccessSection({ team, texts, invoke, onRefresh }: ControlProps) {
  const calls = useTeamCalls(invoke, team.id);
  const level = accessOf(team);
  const { answer, setAnswer, busy, run } = useAnswer(texts);
  const pick = (next: AccessLevel) => {
    if (next === level || busy) return;
    void run(
      () => calls.setAccess(next),
      () => format(texts.accessDone, { level: accessLabel(next, texts).label }),
    ).finally(onRefresh);
  };
  return (
    <section className="control-section" data-section="access">
      <h3>{texts.accessLevel}</h3>
      <div className="access-levels" role="radiogroup" aria-label={texts.accessLevel}>
        {ACCESS_LEVELS.map((l) => {
          const { label, line } = accessLabel(l, texts);
          return (
            <label key={l || 'ask'} className={l === level ? 'access-level access-current' : 'access-level'}>
              <input
                type="radio"
                name={`access-${team.id}`}
                checked={l === level}
                disabled={busy}
                onChange={() => pick(l)}
                data-access={l || 'ask'}
              />
              <span className="access-text">
                <strong>{label}</strong>
                <span className="field-hint">{line}</span>
              </span>
            </label>
          );
        })}
      </div>
      <AnswerLine answer={answer} texts={texts} onDismiss={() => setAnswer(null)} />
    </section>
  );
}

function EconomySection({ team, texts, lang, invoke }: ControlProps) {
  const calls = useTeamCalls(invoke, team.id);
  const [economy, setEconomy] = useState<Economy | null>(null);
  const [cap, setCap] = useState('');
  const [gather, setGather] = useState('');
  const [wrong, setWrong] = useState<'cap' | 'gather' | null>(null);
  const { answer, setAnswer, busy, run } = useAnswer(texts);
  useEffect(() => {
    let live = true;
    void calls.economy().then(
      (v) => {
        const e = asEconomy(v);
        if (!live || !e) return;
        setEconomy(e);
        setCap(String(e.cap));
        setGather(String(e.gather));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [calls]);
  const number = (n: number) => n.toLocaleString(lang || 'en');
  const save = () => {
    const input = economyInput(cap, gather);
    if ('error' in input) return setWrong(input.error);
    setWrong(null);
    void run(
      () => calls.setEconomy(input),
      () =>
        format(texts.economySaved, {
          cap: input.cap === 0 ? texts.economyOff : number(input.cap),
          gather: input.gather,
        }),
    );
  };
  return (
    <section className="control-section" data-section="economy">
      <h3>{texts.economy}</h3>
      <p className="field-hint">{texts.economyHint}</p>
      <div className="control-row control-row-fields">
        <Field
          label={texts.economyCap}
          hint={texts.economyCapHint}
          error={wrong === 'cap' ? texts.economyCapWrong : undefined}
          name="economy-cap"
        >
          <input inputMode="numeric" value={cap} disabled={!economy} onChange={(e) => setCap(e.target.value)} />
        </Field>
        <Field
          label={texts.economyGather}
          hint={texts.economyGatherHint}
          error={wrong === 'gather' ? texts.economyGatherWrong : undefined}
          name="economy-gather"
        >
          <input inputMode="numeric" value={gather} disabled={!economy} onChange={(e) => setGather(e.target.value)} />
        </Field>
      </div>
      {economy && economy.members.length > 0 && (
        <p className="field-hint" data-economy-members>
          {economy.members.map((m) => `${m.name}: ${format(texts.contextSize, { n: number(m.context) })}`).join(' · ')}
        </p>
      )}
      <div className="control-row">
        <button
          type="button"
          className="button button-small button-primary"
          disabled={!economy || busy}
          onClick={save}
          data-control="economy-save"
        >
          {texts.save}
        </button>
      </div>
      <AnswerLine answer={answer} texts={texts} onDismiss={() => setAnswer(null)} />
    </section>
  );
}

// The room head's button and the dialog it opens.
export function TeamControlsButton(props: ControlProps) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" className="button button-small" onClick={() => setOpen(true)} data-action="team-controls">
        {props.texts.teamControls}
      </button>
      {open && <TeamControls {...props} onClose={() => setOpen(false)} />}
    </>
  );
}

function TeamControls(props: ControlProps & { onClose: () => void }) {
  const { texts, onClose, team } = props;
  return (
    <Dialog
      title={`${texts.teamControls} · ${team.name?.trim() || texts.unnamedProject}`}
      onClose={onClose}
      wide
      name="team-controls"
      foot={
        <button type="button" className="button" onClick={onClose}>
          {texts.close}
        </button>
      }
    >
      <div className="team-controls">
        <div className="team-controls-column">
          <ProviderSection {...props} />
          <AccessSection {...props} />
          <EconomySection {...props} />
        </div>
        <div className="team-controls-column">
          <TeamActions {...props} />
        </div>
      </div>
    </Dialog>
  );
}
