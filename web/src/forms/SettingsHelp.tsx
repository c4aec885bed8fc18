// Help in the settings: the notices of the software Molvane is built with, and a problem report.
import { useState } from 'react';
import { saveProblemReport, settingsCalls } from '../hooks/settings';
import { format } from '../texts';
import type { SectionProps } from './SettingsDesktop';

export function HelpSettings({ state, texts, invoke, act }: SectionProps) {
  const [note, setNote] = useState('');
  // Each runs at the desk and answers the file it opened.
  const actions = [
    {
      name: 'problem-report',
      label: texts.reportProblem,
      done: texts.reportOpened,
      run: () => saveProblemReport(invoke, state),
    },
    { name: 'notices', label: texts.cmdNotices, done: texts.noticesOpened, run: settingsCalls(invoke).openNotices },
  ];
  return (
    <section className="settings-block" aria-label={texts.helpSection} data-block="help">
      <h3>{texts.helpSection}</h3>
      <div className="summon-row">
        {actions.map((a, i) => (
          <button
            key={a.name}
            type="button"
            className={i === 0 ? 'button button-small' : 'button button-small button-ghost'}
            data-action={a.name}
            onClick={() => void act(a.label, async () => setNote(format(a.done, { path: await a.run() })))}
          >
            {a.label}
          </button>
        ))}
      </div>
      <p className="field-hint">{texts.reportProblemHint}</p>
      {note && (
        <p className="field-hint help-note" role="status" data-help-note="">
          {note}
        </p>
      )}
    </section>
  );
}
