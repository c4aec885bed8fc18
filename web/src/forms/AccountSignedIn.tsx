// The signed-in account: who, the mailed check, the settings backup, the devices, the account's own
// settings and deleting it.
import { useState } from 'react';
import type { AccountState } from '../account';
import type { Invoke } from '../commands';
import { signedInCalls, useDevices, type AccountForms } from '../hooks/account';
import { format, type Texts } from '../texts';
import { Form, Input, when } from './AccountParts';
import { Check, Field } from './Dialog';

export function SignedIn({
  invoke,
  account,
  texts,
  lang,
  forms,
  onCode,
}: {
  invoke: Invoke;
  account: AccountState;
  texts: Texts;
  lang: string;
  forms: AccountForms;
  onCode: (code: string) => void;
}) {
  const { busy, errors } = forms;
  const calls = signedInCalls(invoke, forms.run, onCode);
  const [name, setName] = useState(account.name);
  const [code, setCode] = useState('');
  const [current, setCurrent] = useState('');
  const [fresh, setFresh] = useState('');
  const [codePassword, setCodePassword] = useState('');
  const [deletePassword, setDeletePassword] = useState('');
  const [sure, setSure] = useState(false);
  const { devices, revoke } = useDevices(invoke, forms.run);
  const [done, setDone] = useState('');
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
          onSubmit={() => void calls.signOut()}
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
            onSubmit={() => void calls.sendVerifyCode().then((ok) => ok && setDone(texts.codeSent))}
          />
          <Form
            name="verify"
            label={texts.verify}
            busy={busy}
            error={errors.verify ?? ''}
            onSubmit={() => void calls.verify(code)}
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
          onChange={(on) => void calls.setAutoBackup(on)}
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
          onSubmit={() => void calls.backup().then((ok) => ok && setDone(texts.backupDone))}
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
                  onClick={() => void revoke(d.id)}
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
          onSubmit={() => void calls.rename(name).then((ok) => ok && setDone(texts.saved))}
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
            void calls.changePassword(current, fresh).then((ok) => {
              if (!ok) return;
              setCurrent('');
              setFresh('');
              setDone(texts.passwordChanged);
            })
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
          onSubmit={() => void calls.newRecoveryCode(codePassword).then((ok) => ok && setCodePassword(''))}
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
            void calls.deleteAccount(deletePassword);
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
