// Feedback or a problem report, sent with the page's diagnostics.
import { useState } from 'react';
import type { AccountState } from '../account';
import type { Invoke } from '../commands';
import { sendReport, type AccountForms } from '../hooks/account';
import type { Texts } from '../texts';
import { Form, Input } from './AccountParts';
import { Field } from './Dialog';

export function Report({
  invoke,
  texts,
  lang,
  view,
  account,
  forms,
  firstKind,
}: {
  invoke: Invoke;
  texts: Texts;
  lang: string;
  view: string;
  account: AccountState;
  forms: AccountForms;
  firstKind: 'bug' | 'feature';
}) {
  const { busy, errors } = forms;
  const [kind, setKind] = useState<string>(firstKind);
  const [title, setTitle] = useState('');
  const [details, setDetails] = useState('');
  const [steps, setSteps] = useState('');
  const [email, setEmail] = useState(account.email);
  const [sent, setSent] = useState(false);
  return (
    <section className="settings-block" data-block="report">
      <h3>{texts.sendReport}</h3>
      <p className="panel-hint">{texts.sendReportBody}</p>
      <Form
        name="report"
        label={texts.send}
        busy={busy}
        error={errors.report ?? ''}
        onSubmit={() =>
          void sendReport(invoke, forms.run, { kind, title, details, steps, email }, lang, view).then((ok) => {
            if (!ok) return;
            setSent(true);
            setTitle('');
            setDetails('');
            setSteps('');
          })
        }
      >
        <div className="form-grid">
          <Field label={texts.reportKind}>
            <select className="input" name="kind" value={kind} onChange={(e) => setKind(e.target.value)}>
              <option value="bug">{texts.reportBug}</option>
              <option value="feature">{texts.reportFeature}</option>
              <option value="other">{texts.reportOther}</option>
            </select>
          </Field>
          <Field label={texts.reportTitle}>
            <Input name="title" value={title} onChange={setTitle} />
          </Field>
        </div>
        <Field label={texts.reportDetails}>
          <textarea
            className="input"
            name="details"
            rows={3}
            value={details}
            onChange={(e) => setDetails(e.target.value)}
          />
        </Field>
        <Field label={texts.reportSteps}>
          <textarea className="input" name="steps" rows={2} value={steps} onChange={(e) => setSteps(e.target.value)} />
        </Field>
        <Field label={texts.reportEmail} hint={texts.reportEmailHint}>
          <Input name="report-email" type="email" value={email} onChange={setEmail} />
        </Field>
      </Form>
      {sent && (
        <p className="status" role="status" data-report-sent="">
          {texts.reportSent}
        </p>
      )}
    </section>
  );
}
