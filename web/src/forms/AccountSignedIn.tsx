// The signed-in account: who, the mailed check, the settings backup (what it holds, when it was last
// made and whether that worked), the devices, the account's own settings and deleting it.
import { useEffect, useRef, useState } from 'react';
import type { AccountState } from '../account';
import type { Invoke } from '../commands';
import { copiesOf, type BackedUp } from '../copies';
import { signedInCalls, useDevices, type AccountForms } from '../hooks/account';
import { failureText } from '../offline';
import { bytes, isolated } from '../space';
import { countText, format, type Texts } from '../texts';
import { Form, Input, MetaParts, when } from './AccountParts';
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
  // What a form did, shown beside the form that did it.
  const [done, setDoneAt] = useState<{ at: string; text: string } | null>(null);
  const doneAt = (at: string) =>
    done?.at === at ? (
      <p className="status" role="status" data-done={at}>
        {done.text}
      </p>
    ) : null;
  const held = useBackupHolds(invoke, texts, account.backupAt);
  return (
    <>
      <section className="settings-block" data-block="who">
        <h3>{account.name || account.email}</h3>
        <p className="row-sub" data-email="">
          {account.email} · {account.verified ? texts.emailVerified : texts.emailNotVerified}
        </p>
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
            onSubmit={() =>
              void calls.sendVerifyCode().then((ok) => ok && setDoneAt({ at: 'verify', text: texts.codeSent }))
            }
          />
          <Form
            name="verify"
            label={texts.verify}
            ready={code.trim() !== ''}
            busy={busy}
            error={errors.verify ?? ''}
            onSubmit={() => void calls.verify(code)}
          >
            <Field label={texts.mailedCode}>
              <Input name="code" auto="one-time-code" value={code} onChange={setCode} />
            </Field>
          </Form>
          {doneAt('verify')}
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
          {account.backupAt ? format(texts.backupLast, { at: when(account.backupAt, lang) }) : texts.backupNone}
        </p>
        {account.backupError && (
          <p className="field-error" role="alert" data-backup-error="">
            {format(texts.backupFailed, { error: account.backupError })}
          </p>
        )}
        <Form
          name="backup"
          label={texts.backupNow}
          busy={busy}
          error={errors.backup ?? ''}
          onSubmit={() => void calls.backup().then((ok) => ok && setDoneAt({ at: 'backup', text: texts.backupDone }))}
        />
        {doneAt('backup')}
        {held.error && (
          <p className="field-error" role="alert" data-error="backup-holds">
            {held.error}
          </p>
        )}
        {held.holds && held.holds.size > 0 && (
          <div className="backup-holds" data-backup-holds="">
            <p className="row-sub">
              {format(texts.backupHolds, {
                projects: countText(texts, 'projectCount', held.holds.teams.length),
                servers: countText(texts, 'serverCount', held.holds.servers),
                size: isolated(bytes(held.holds.size)),
              })}
            </p>
            <ul className="member-list">
              {held.holds.teams.map((c) => (
                <li key={c.id} className="member-line" data-held={c.id}>
                  <span className="member-line-main">
                    <span className="member-line-name">{c.name}</span>
                    <span className="member-line-meta">
                      <MetaParts parts={[c.here ? texts.thisComputer : c.device, when(c.savedAt, lang)]} />
                    </span>
                  </span>
                </li>
              ))}
            </ul>
          </div>
        )}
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
          ready={name.trim() !== ''}
          busy={busy}
          error={errors.rename ?? ''}
          onSubmit={() => void calls.rename(name).then((ok) => ok && setDoneAt({ at: 'rename', text: texts.saved }))}
        >
          <Field label={texts.yourName}>
            <Input name="name" auto="name" value={name} onChange={setName} />
          </Field>
        </Form>
        {doneAt('rename')}
        <Form
          name="password"
          label={texts.changePassword}
          ready={current !== '' && fresh !== ''}
          busy={busy}
          error={errors.password ?? ''}
          onSubmit={() =>
            void calls.changePassword(current, fresh).then((ok) => {
              if (!ok) return;
              setCurrent('');
              setFresh('');
              setDoneAt({ at: 'password', text: texts.passwordChanged });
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
        {doneAt('password')}
        <Form
          name="new-code"
          label={texts.newRecoveryCode}
          ready={codePassword !== ''}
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

interface Holds {
  teams: BackedUp[];
  servers: number;
  size: number; // bytes of the backup on the server
}

// What the account's backup holds, read again after each backup.
function useBackupHolds(invoke: Invoke, texts: Texts, backupAt: number) {
  const [holds, setHolds] = useState<Holds | null>(null);
  const [error, setError] = useState('');
  // The texts are read when an answer comes; a change of language alone asks nothing.
  const textsRef = useRef(texts);
  textsRef.current = texts;
  useEffect(() => {
    let live = true;
    invoke('cloud_peek', {}).then(
      (v) => {
        if (!live) return;
        const o = v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
        const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) && x > 0 ? x : 0);
        setHolds({ teams: copiesOf(v), servers: n(o.servers), size: n(o.size) });
        setError('');
      },
      (err) => live && setError(failureText(err, textsRef.current)),
    );
    return () => {
      live = false;
    };
  }, [invoke, backupAt]);
  return { holds, error };
}
