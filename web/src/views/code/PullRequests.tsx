// The members' pull requests (pr_state): each with its checks, the failing ones by name, its review
// and fix rounds; opening one from a member's branch (pr_open), sending failed checks to the member
// (pr_fix) and merging now or once the checks pass (pr_merge). The desk's answers and refusals show
// beside what the owner did.
import { useState } from 'react';
import { format } from '../../texts';
import { Refusal, useLive, useRefusal } from '../parts';
import type { CodePanelProps } from './panels';
import { asPulls, CHECK_TEXT, pullActions, pullMembers, pullsMoved, REVIEW_TEXT, STATE_TEXT } from './pulls';
import { usePrCalls } from '../../hooks/prs';

export function PullRequests({ state, texts, ipc, team }: CodePanelProps) {
  const config = state.config.teams?.find((t) => t.id === team);
  const members = pullMembers(config);
  const prs = usePrCalls(ipc, team);
  const pulls = useLive(ipc, `pulls/${team}`, async () => asPulls(await prs.state()), undefined, undefined, {
    event: 'event',
    apply: (record) => (pullsMoved(record, team) ? 'reload' : null),
  });
  const [of, setOf] = useState('');
  const [said, setSaid] = useState<{ at: string; text: string } | null>(null);
  const act = useRefusal(texts);
  const nameOf = (id: string) => config?.agents?.find((a) => a.id === id)?.name ?? id;
  const chosen = members.some((m) => m.id === of) ? of : (members[0]?.id ?? '');
  // Each action answers a line of its own; the list is read again after it.
  const run = (at: string, call: () => Promise<string>) =>
    act.run(at, async () => {
      setSaid(null);
      try {
        setSaid({ at, text: await call() });
      } finally {
        pulls.reload();
      }
    });
  const note = (at: string) =>
    said?.at === at && (
      <p className="code-note" data-pr-said>
        {said.text}
      </p>
    );
  // What the owner can do with a request: when it is offered, its name on the page, its label, its call.
  const actions: Array<[keyof ReturnType<typeof pullActions>, string, string, (agent: string) => Promise<string>]> = [
    ['fix', 'pr-fix', texts.prFix, (agent) => prs.fix(agent)],
    ['mergeWhenReady', 'pr-merge-ready', texts.prMergeReady, (agent) => prs.merge(agent, true)],
    ['merge', 'pr-merge', texts.prMerge, (agent) => prs.merge(agent, false)],
  ];
  return (
    <section className="code-section code-pulls" data-pulls>
      <h3 className="code-section-head code-row">
        {texts.prTitle}
        <span className="topbar-spacer" />
        <button
          type="button"
          className="button button-small button-ghost"
          data-action="refresh-pulls"
          onClick={pulls.reload}
        >
          {texts.codeRefresh}
        </button>
      </h3>
      <Refusal text={pulls.error} />
      {pulls.value?.length === 0 && <p className="code-note">{texts.prNone}</p>}
      {pulls.value?.map((pr) => {
        const can = pullActions(pr);
        const at = `pr/${pr.agent}`;
        return (
          <article key={pr.agent} className="code-pull" data-pull={pr.agent} data-checks={pr.checks}>
            <span className="code-row">
              <a href={pr.url} target="_blank" rel="noreferrer" className="code-pull-number">
                #{pr.number}
              </a>
              <strong>{nameOf(pr.agent)}</strong>
              <span className="code-note">{STATE_TEXT[pr.state] ? texts[STATE_TEXT[pr.state]] : pr.state}</span>
            </span>
            <span className="code-row">
              <span className="code-pull-checks" data-checks={pr.checks}>
                {texts[CHECK_TEXT[pr.checks]]}
              </span>
              {REVIEW_TEXT[pr.review] && <span className="code-note">{texts[REVIEW_TEXT[pr.review]]}</span>}
              {pr.fixes > 0 && (
                <span className="code-note" data-fixes={pr.fixes}>
                  {pr.fixes === 1 ? texts.prFixes_one : format(texts.prFixes, { n: pr.fixes })}
                </span>
              )}
              {pr.whenReady && pr.state === 'OPEN' && <span className="code-note">{texts.prWhenReady}</span>}
            </span>
            {pr.failing.length > 0 && (
              <span className="code-pull-failing" data-failing>
                {format(texts.prFailing, { names: pr.failing.join(', ') })}
              </span>
            )}
            <span className="code-row">
              {actions
                .filter(([action]) => can[action])
                .map(([action, name, label, call]) => (
                  <button
                    key={action}
                    type="button"
                    className={action === 'merge' ? 'button button-small button-primary' : 'button button-small'}
                    disabled={act.busy}
                    data-action={name}
                    onClick={() => void run(at, () => call(pr.agent))}
                  >
                    {label}
                  </button>
                ))}
            </span>
            {note(at)}
            <Refusal text={act.at(at)} />
          </article>
        );
      })}
      {members.length === 0 ? (
        <p className="code-note">{texts.prNoMembers}</p>
      ) : (
        <span className="code-row">
          <span className="code-note">{texts.prOpenOf}</span>
          <select className="input" value={chosen} data-field="pr-member" onChange={(e) => setOf(e.target.value)}>
            {members.map((m) => (
              <option key={m.id} value={m.id}>
                {m.name}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="button button-small"
            disabled={act.busy || !chosen}
            data-action="pr-open"
            onClick={() =>
              void run('pr-open', async () => {
                const opened = await prs.open(chosen);
                return `#${opened.number} ${opened.url}`;
              })
            }
          >
            {texts.prOpen}
          </button>
        </span>
      )}
      {note('pr-open')}
      <Refusal text={act.at('pr-open')} />
    </section>
  );
}
