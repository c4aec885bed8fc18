// The Molvane account: signing in or up, the mailed and recovery codes, the account's own settings,
// its devices, the settings backup, and feedback or a problem report. Every field keeps what was
// typed when the server refuses; the refusal shows beside the form that sent it.
import { useEffect, useState, type FormEvent, type ReactNode } from 'react';
import { accountOf, devicesOf, recoveryCodeOf, reportDiag, type AccountState, type Device } from '../account';
import type { Invoke } from '../commands';
import type { Ipc } from '../ipcCore';
import { failureText } from '../offline';
import { format, type Texts } from '../texts';
import type { Config } from '../types';
import { TabBar } from '../views/parts';
import { Check, Dialog, Field } from './Dialog';
import { CopiesPanel } from './CopiesPanel';
import { SpacePanel } from './SpacePanel';
import './forms.css';
import './Settings.css';
import '../views/Pages.css';

type Busy = string | null;

// One form: its fields, a button, and its own refusal line.
function Form({
  name,
  label,
  busy,
  error,
  onSubmit,
  children,
  danger,
  ready = true,
}: {
  name: string;
  label: string;
  busy: Busy;
  error: string;
  onSubmit: () => void;
  children?: ReactNode;
  danger?: boolean;
  // False while the form still asks for something (a confirmation), so a press is never a silent no-op.
  ready?: boolean;
}) {
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onSubmit();
  };
  return (
    <form className="form account-form" data-form={name} onSubmit={submit}>
      {children}
      {error && (
        <p className="field-error" role="alert" data-error={name}>
          {error}
        </p>
      )}
      <div className="summon-row">
        <button
          type="submit"
          className={danger ? 'button button-small button-danger' : 'button button-small'}
          disabled={busy !== null || !ready}
        >
          {busy === name ? '…' : label}
        </button>
      </div>
    </form>
  );
}

function Input({
  value,
  onChange,
  type = 'text',
  name,
  auto,
}: {
  value: string;
  onChange: (v: string) => void;
  type?: string;
  name: string;
  auto?: string;
}) {
  return (
    <input
      className="input"
      type={type}
      name={name}
      autoComplete={auto}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

// A code shown once: the owner copies it now or never sees it again.
function OnceCode({ code, texts, onDone }: { code: string; texts: Texts; onDone: () => void }) {
  const [copied, setCopied] = useState(false);
  return (
    <div className="notice notice-warn account-code" role="status" data-recovery-code="">
      <strong>{texts.recoveryCodeTitle}</strong>
      <span className="notice-text">{texts.recoveryCodeBody}</span>
      <code className="mono account-code-text">{code}</code>
      <div className="summon-row">
        <button
          type="button"
          className="button button-small"
          data-action="copy-code"
          onClick={() =>
            void navigator.clipboard?.writeText(code).then(
              () => setCopied(true),
              () => setCopied(false),
            )
          }
        >
          {copied ? texts.copied : texts.copy}
        </button>
        <button type="button" className="button button-small button-ghost" data-action="code-kept" onClick={onDone}>
          {texts.recoveryCodeKept}
        </button>
      </div>
    </div>
  );
}

type Way = 'signin' | 'register' | 'reset' | 'recover';

function SignedOut({
  invoke,
  texts,
  run,
  busy,
  errors,
  onCode,
}: {
  invoke: Invoke;
  texts: Texts;
  run: (form: string, job: () => Promise<unknown>) => Promise<boolean>;
  busy: Busy;
  errors: Record<string, string>;
  onCode: (code: string) => void;
}) {
  const [way, setWay] = useState<Way>('signin');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [name, setName] = useState('');
  const [code, setCode] = useState('');
  const [recovery, setRecovery] = useState('');
  const [fresh, setFresh] = useState('');
  const [sent, setSent] = useState(false);
  const [mail, setMail] = useState<boolean | null>(null);
  useEffect(() => {
    if (way !== 'reset' || mail !== null) return;
    invoke('account_mail', {}).then(
      (v) => setMail(v === true),
      () => setMail(null),
    );
  }, [way, mail, invoke]);
  const ways: Array<[Way, string]> = [
    ['signin', texts.signIn],
    ['register', texts.register],
    ['reset', texts.forgotPassword],
    ['recover', texts.useRecoveryCode],
  ];
  return (
    <>
      <p className="panel-hint">{texts.accountBody}</p>
      <TabBar tabs={ways} current={way} onPick={setWay} className="tabs account-ways account-subways" attr="way" />
      {way === 'signin' && (
        <Form
          name="signin"
          label={texts.signIn}
          busy={busy}
          error={errors.signin ?? ''}
          onSubmit={() => void run('signin', () => invoke('account_login', { email, password }))}
        >
          <Field label={texts.email}>
            <Input name="email" type="email" auto="username" value={email} onChange={setEmail} />
          </Field>
          <Field label={texts.password}>
            <Input name="password" type="password" auto="current-password" value={password} onChange={setPassword} />
          </Field>
        </Form>
      )}
      {way === 'register' && (
        <Form
          name="register"
          label={texts.register}
          busy={busy}
          error={errors.register ?? ''}
          onSubmit={() =>
            void run('register', async () => {
              const answer = await invoke('account_register', { email, password, name });
              const once = recoveryCodeOf(answer);
              if (once) onCode(once);
            })
          }
        >
          <Field label={texts.yourName}>
            <Input name="name" auto="name" value={name} onChange={setName} />
          </Field>
          <Field label={texts.email}>
            <Input name="email" type="email" auto="username" value={email} onChange={setEmail} />
          </Field>
          <Field label={texts.password}>
            <Input name="password" type="password" auto="new-password" value={password} onChange={setPassword} />
          </Field>
        </Form>
      )}
      {way === 'reset' && (
        <>
          {mail === false && (
            <p className="panel-hint" data-no-mail="">
              {texts.noMailBody}
            </p>
          )}
          <Form
            name="reset-send"
            label={texts.sendCode}
            busy={busy}
            error={errors['reset-send'] ?? ''}
            onSubmit={() =>
              void run('reset-send', () => invoke('account_reset_send', { email })).then((ok) => ok && setSent(true))
            }
          >
            <Field label={texts.email}>
              <Input name="email" type="email" auto="username" value={email} onChange={setEmail} />
            </Field>
          </Form>
          {sent && (
            <p className="status" data-sent="">
              {texts.codeSent}
            </p>
          )}
          <Form
            name="reset"
            label={texts.setPassword}
            busy={busy}
            error={errors.reset ?? ''}
            onSubmit={() => void run('reset', () => invoke('account_reset', { email, code, newPassword: fresh }))}
          >
            <Field label={texts.mailedCode}>
              <Input name="code" auto="one-time-code" value={code} onChange={setCode} />
            </Field>
            <Field label={texts.newPassword}>
              <Input name="new-password" type="password" auto="new-password" value={fresh} onChange={setFresh} />
            </Field>
          </Form>
        </>
      )}
      {way === 'recover' && (
        <Form
          name="recover"
          label={texts.setPassword}
          busy={busy}
          error={errors.recover ?? ''}
          onSubmit={() =>
            void run('recover', async () => {
              const answer = await invoke('account_recover', {
                email,
                recoveryCode: recovery,
                newPassword: fresh,
              });
              const once = recoveryCodeOf(answer);
              if (once) onCode(once);
            })
          }
        >
          <Field label={texts.email}>
            <Input name="email" type="email" auto="username" value={email} onChange={setEmail} />
          </Field>
          <Field label={texts.recoveryCode}>
            <Input name="recovery-code" value={recovery} onChange={setRecovery} />
          </Field>
          <Field label={texts.newPassword}>
            <Input name="new-password" type="password" auto="new-password" value={fresh} onChange={setFresh} />
          </Field>
        </Form>
      )}
    </>
  );
}

function when(ms: number, lang: string): string {
  return ms ? new Date(ms).toLocaleString(lang === 'th' ? 'th-TH' : 'en-GB') : '';
}

function SignedIn({
  invoke,
  account,
  texts,
  lang,
  run,
  busy,
  errors,
  onCode,
}: {
  invoke: Invoke;
  account: AccountState;
  texts: Texts;
  lang: string;
  run: (form: string, job: () => Promise<unknown>) => Promise<boolean>;
  busy: Busy;
  errors: Record<string, string>;
  onCode: (code: string) => void;
}) {
  const [name, setName] = useState(account.name);
  const [code, setCode] = useState('');
  const [current, setCurrent] = useState('');
  const [fresh, setFresh] = useState('');
  const [codePassword, setCodePassword] = useState('');
  const [deletePassword, setDeletePassword] = useState('');
  const [sure, setSure] = useState(false);
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [done, setDone] = useState('');
  const loadDevices = () => void run('devices', async () => setDevices(devicesOf(await invoke('account_devices', {}))));
  useEffect(() => {
    loadDevices();
    // The name, the verified mark and whether mail comes may have changed since: the fresh record
    // comes back as the member event.
    invoke('account_refresh', {}).catch(() => {}); // offline: what this computer knows stands
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <>
      <section className="settings-block" data-block="who">
        <h3>{account.name || account.email}</h3>
        <p className="row-sub" data-email="">
          {account.email} · {account.verified ? texts.emailVerified : texts.emailNotVerified}
        </p>
        {done && (
          <p className="status" role="status" data-done="">
            {done}
          </p>
        )}
        <Form
          name="signout"
          label={texts.signOut}
          busy={busy}
          error={errors.signout ?? ''}
          onSubmit={() => void run('signout', () => invoke('account_logout', {}))}
        />
      </section>
      {!account.verified && (
        <section className="settings-block" data-block="verify">
          <h3>{texts.verifyEmail}</h3>
          <p className="panel-hint">{account.mail ? texts.verifyBody : texts.noMailBody}</p>
          <Form
            name="verify-send"
            label={texts.sendCode}
            busy={busy}
            error={errors['verify-send'] ?? ''}
            onSubmit={() =>
              void run('verify-send', () => invoke('account_verify_send', {})).then(
                (ok) => ok && setDone(texts.codeSent),
              )
            }
          />
          <Form
            name="verify"
            label={texts.verify}
            busy={busy}
            error={errors.verify ?? ''}
            onSubmit={() => void run('verify', () => invoke('account_verify', { code }))}
          >
            <Field label={texts.mailedCode}>
              <Input name="code" auto="one-time-code" value={code} onChange={setCode} />
            </Field>
          </Form>
        </section>
      )}
      <section className="settings-block" data-block="backup">
        <h3>{texts.backupTitle}</h3>
        <Check
          name="auto-backup"
          label={texts.autoBackup}
          hint={texts.autoBackupHint}
          checked={account.autoBackup}
          disabled={busy !== null}
          onChange={(on) => void run('auto-backup', () => invoke('account_set_auto_backup', { on }))}
        />
        <p className="row-sub" data-backup-at="">
          {account.backupError
            ? format(texts.backupFailed, { error: account.backupError })
            : account.backupAt
              ? format(texts.backupLast, { at: when(account.backupAt, lang) })
              : texts.backupNone}
        </p>
        <Form
          name="backup"
          label={texts.backupNow}
          busy={busy}
          error={errors.backup ?? ''}
          onSubmit={() =>
            void run('backup', () => invoke('cloud_backup', {})).then((ok) => ok && setDone(texts.backupDone))
          }
        />
      </section>
      <section className="settings-block" data-block="devices">
        <h3>{texts.devices}</h3>
        {errors.devices && (
          <p className="field-error" role="alert">
            {errors.devices}
          </p>
        )}
        {devices && devices.length === 0 && <p className="status">{texts.noDevices}</p>}
        {devices && devices.length > 0 && (
          <ul className="member-list">
            {devices.map((d) => (
              <li key={d.id} className="member-line" data-device={d.id}>
                <span className="member-line-main">
                  <span className="member-line-name">{d.device}</span>
                  <span className="member-line-meta">{d.current ? texts.thisComputer : when(d.lastAt, lang)}</span>
                </span>
                <button
                  type="button"
                  className="button button-small button-ghost"
                  disabled={busy !== null}
                  data-action="revoke-device"
                  onClick={() =>
                    void run('devices', async () => {
                      await invoke('account_revoke_device', { id: d.id });
                      setDevices(devicesOf(await invoke('account_devices', {})));
                    })
                  }
                >
                  {texts.signOutDevice}
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section className="settings-block" data-block="profile">
        <h3>{texts.accountSettings}</h3>
        <Form
          name="rename"
          label={texts.rename}
          busy={busy}
          error={errors.rename ?? ''}
          onSubmit={() =>
            void run('rename', () => invoke('account_rename', { name })).then((ok) => ok && setDone(texts.saved))
          }
        >
          <Field label={texts.yourName}>
            <Input name="name" auto="name" value={name} onChange={setName} />
          </Field>
        </Form>
        <Form
          name="password"
          label={texts.changePassword}
          busy={busy}
          error={errors.password ?? ''}
          onSubmit={() =>
            void run('password', () => invoke('account_change_password', { current, newPassword: fresh })).then(
              (ok) => {
                if (!ok) return;
                setCurrent('');
                setFresh('');
                setDone(texts.passwordChanged);
              },
            )
          }
        >
          <Field label={texts.currentPassword}>
            <Input name="current" type="password" auto="current-password" value={current} onChange={setCurrent} />
          </Field>
          <Field label={texts.newPassword}>
            <Input name="new-password" type="password" auto="new-password" value={fresh} onChange={setFresh} />
          </Field>
        </Form>
        <Form
          name="new-code"
          label={texts.newRecoveryCode}
          busy={busy}
          error={errors['new-code'] ?? ''}
          onSubmit={() =>
            void run('new-code', async () => {
              const answer = await invoke('account_new_recovery_code', { password: codePassword });
              setCodePassword('');
              if (typeof answer === 'string' && answer) onCode(answer);
            })
          }
        >
          <Field label={texts.password}>
            <Input
              name="code-password"
              type="password"
              auto="current-password"
              value={codePassword}
              onChange={setCodePassword}
            />
          </Field>
        </Form>
      </section>
      <section className="settings-block" data-block="delete">
        <h3>{texts.deleteAccount}</h3>
        <p className="panel-hint">{texts.deleteAccountBody}</p>
        <Form
          name="delete"
          label={texts.deleteAccount}
          danger
          ready={sure && deletePassword !== ''}
          busy={busy}
          error={errors.delete ?? ''}
          onSubmit={() => {
            if (!sure) return;
            void run('delete', () => invoke('account_delete', { password: deletePassword }));
          }}
        >
          <Field label={texts.password}>
            <Input
              name="delete-password"
              type="password"
              auto="current-password"
              value={deletePassword}
              onChange={setDeletePassword}
            />
          </Field>
          <Check name="delete-sure" label={texts.deleteAccountSure} checked={sure} onChange={setSure} />
        </Form>
      </section>
    </>
  );
}

function Report({
  invoke,
  texts,
  lang,
  view,
  account,
  run,
  busy,
  errors,
  firstKind,
}: {
  invoke: Invoke;
  texts: Texts;
  lang: string;
  view: string;
  account: AccountState;
  run: (form: string, job: () => Promise<unknown>) => Promise<boolean>;
  busy: Busy;
  errors: Record<string, string>;
  firstKind: 'bug' | 'feature';
}) {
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
          void run('report', () =>
            invoke('report_send', { kind, title, details, steps, email, diag: reportDiag(lang, view) }),
          ).then((ok) => {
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

export function AccountDialog({
  ipc,
  texts,
  lang,
  view,
  config,
  onClose,
  feature = false,
}: {
  ipc: Ipc;
  texts: Texts;
  lang: string;
  view: string;
  config: Config;
  onClose: () => void;
  feature?: boolean; // opened as the menu's Request a Feature: the report form, its kind a feature
}) {
  const [account, setAccount] = useState<AccountState | null>(null);
  const [loadError, setLoadError] = useState('');
  const [busy, setBusy] = useState<Busy>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [once, setOnce] = useState('');
  const [restored, setRestored] = useState(false);
  const [tab, setTab] = useState<'account' | 'copies' | 'space' | 'report'>(feature ? 'report' : 'account');
  // Bumped when the desk is reached again, so the panels read its state afresh.
  const [link, setLink] = useState(0);
  useEffect(() => {
    let live = true;
    const read = () =>
      ipc.invoke('account_state', {}).then(
        (v) => live && (setAccount(accountOf(v)), setLoadError('')),
        (err) => live && setLoadError(failureText(err, texts)),
      );
    void read();
    const off = ipc.listen('member', (payload) => setAccount(accountOf(payload)));
    // A sign-in on a computer without projects brings the settings back from the backup.
    const offRestored = ipc.listen('settings_restored', () => setRestored(true));
    const offLink = ipc.onConnection?.((up) => up && (void read(), setLink((n) => n + 1)));
    return () => {
      live = false;
      off();
      offRestored();
      offLink?.();
    };
  }, [ipc]); // eslint-disable-line react-hooks/exhaustive-deps

  // Runs one form's call; a refusal stays beside that form, and what was typed stays.
  const run = async (form: string, job: () => Promise<unknown>): Promise<boolean> => {
    setBusy(form);
    setErrors((e) => ({ ...e, [form]: '' }));
    try {
      await job();
    } catch (err) {
      setErrors((e) => ({ ...e, [form]: failureText(err, texts) }));
      setBusy(null);
      return false;
    }
    // Done, even when this read does not get through: the member event brings the fresh record too.
    await ipc.invoke('account_state', {}).then(
      (v) => setAccount(accountOf(v)),
      () => {},
    );
    setBusy(null);
    return true;
  };

  // A code shown once would be gone with the dialog: it stays open until the owner kept it.
  const close = () => !once && onClose();
  return (
    <Dialog
      title={texts.accountTitle}
      name="account"
      wide
      onClose={close}
      foot={
        <button
          type="button"
          className="button button-small button-ghost"
          onClick={close}
          disabled={!!once}
          data-action="close"
        >
          {texts.close}
        </button>
      }
    >
      {loadError && (
        <p className="field-error" role="alert">
          {loadError}
        </p>
      )}
      {restored && (
        <p className="notice" role="status" data-settings-restored="">
          <span className="notice-text">{texts.settingsRestored}</span>
        </p>
      )}
      <TabBar
        tabs={
          [
            ['account', texts.tabAccount],
            ['copies', texts.tabCopies],
            ['space', texts.tabSpace],
            ['report', texts.sendReport],
          ] as const
        }
        current={tab}
        onPick={setTab}
        className="tabs account-ways"
        attr="tab"
      />
      {once && <OnceCode code={once} texts={texts} onDone={() => setOnce('')} />}
      {tab === 'copies' && account && (
        <CopiesPanel
          invoke={ipc.invoke}
          texts={texts}
          lang={lang}
          config={config}
          signedIn={account.signedIn}
          link={link}
          onSignIn={() => setTab('account')}
        />
      )}
      {tab === 'space' && account && !account.signedIn && (
        <section className="settings-block" data-block="space-signed-out">
          <p className="status">{texts.signInFirst}</p>
          <div className="summon-row">
            <button
              type="button"
              className="button button-small"
              data-action="go-sign-in"
              onClick={() => setTab('account')}
            >
              {texts.signIn}
            </button>
          </div>
        </section>
      )}
      {tab === 'space' && account?.signedIn && (
        <SpacePanel
          key={account.email}
          invoke={ipc.invoke}
          texts={texts}
          lang={lang}
          every={account.backupEvery}
          link={link}
        />
      )}
      {tab === 'account' && account && !account.signedIn && (
        <SignedOut invoke={ipc.invoke} texts={texts} run={run} busy={busy} errors={errors} onCode={setOnce} />
      )}
      {tab === 'account' && account && account.signedIn && (
        <SignedIn
          invoke={ipc.invoke}
          key={account.email}
          account={account}
          texts={texts}
          lang={lang}
          run={run}
          busy={busy}
          errors={errors}
          onCode={setOnce}
        />
      )}
      {tab === 'report' && account && (
        <Report
          firstKind={feature ? 'feature' : 'bug'}
          invoke={ipc.invoke}
          texts={texts}
          lang={lang}
          view={view}
          account={account}
          run={run}
          busy={busy}
          errors={errors}
        />
      )}
    </Dialog>
  );
}
