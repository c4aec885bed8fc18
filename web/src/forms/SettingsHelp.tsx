// Help in the settings: the notices of the software Molvane is built with, and a problem report.
import { useState } from 'react';
import { problemReport, reportName } from '../help';
import type { Invoke } from '../ipcCore';
import type { PageState } from '../store';
import { format, type Texts } from '../texts';

type Act = (title: string, job: () => Promise<unknown>) => Promise<void>;

// Composes the report, has the desk save and open it, and answers where it went.
export async function saveProblemReport(invoke: Invoke, state: PageState): Promise<string> {
  const at = new Date();
  return invoke('open_report', { name: reportName(at), html: problemReport(state, at, navigator.userAgent) });
}

export function HelpSettings({
  state,
  texts,
  invoke,
  act,
}: {
  state: PageState;
  texts: Texts;
  invoke: Invoke;
  act: Act;
}) {
  const [note, setNote] = useState('');
  return (
    <section className="settings-block" aria-label={texts.helpSection} data-block="help">
      <h3>{texts.helpSection}</h3>
      <div className="summon-row">
        <button
          type="button"
          className="button button-small"
          data-action="problem-report"
          onClick={() =>
            void act(texts.reportProblem, async () =>
              setNote(format(texts.reportOpened, { path: await saveProblemReport(invoke, state) })),
            )
          }
        >
          {texts.reportProblem}
        </button>
        <button
          type="button"
          className="button button-small button-ghost"
          data-action="notices"
          onClick={() =>
            void act(texts.cmdNotices, async () =>
              setNote(format(texts.noticesOpened, { path: await invoke('open_notices') })),
            )
          }
        >
          {texts.cmdNotices}
        </button>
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
