// The Molvane account's calls: its state as the desk and the `member` event tell it, one form's call
// at a time with the refusal kept beside that form, the devices, and whether the server sends mail.
import { useCallback, useEffect, useRef, useState } from 'react';
import { accountOf, devicesOf, recoveryCodeOf, reportDiag, type AccountState, type Device } from '../account';
import type { Invoke } from '../commands';
import type { Ipc } from '../ipcCore';
import { failureText } from '../offline';
import type { Texts } from '../texts';

// Runs one form's call; what a form's call answers with is the form's own business.
export type RunForm = (form: string, job: () => Promise<unknown>) => Promise<boolean>;

export interface AccountForms {
  busy: string | null;
  errors: Record<string, string>;
  run: RunForm;
}

// The account as shown, with the settings-restored notice and a counter bumped each time the desk
// is reached again (so the panels read their state afresh).
export function useAccount(ipc: Ipc, texts: Texts) {
  const [account, setAccount] = useState<AccountState | null>(null);
  const [loadError, setLoadError] = useState('');
  const [restored, setRestored] = useState(false);
  const [link, setLink] = useState(0);
  const [busy, setBusy] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const textsRef = useRef(texts);
  textsRef.current = texts;
  useEffect(() => {
    let live = true;
    const read = () =>
      ipc.invoke('account_state', {}).then(
        (v) => live && (setAccount(accountOf(v)), setLoadError('')),
        (err) => live && setLoadError(failureText(err, textsRef.current)),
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
  }, [ipc]);

  // A refusal stays beside the form that met it, and what was typed stays.
  const run: RunForm = useCallback(
    async (form, job) => {
      setBusy(form);
      setErrors((e) => ({ ...e, [form]: '' }));
      try {
        await job();
      } catch (err) {
        setErrors((e) => ({ ...e, [form]: failureText(err, textsRef.current) }));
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
    },
    [ipc],
  );
  const forms: AccountForms = { busy, errors, run };
  return { account, loadError, restored, link, forms };
}

// The calls of the signed-out forms. `onCode` gets a recovery code the server shows only once.
export function signedOutCalls(invoke: Invoke, run: RunForm, onCode: (code: string) => void) {
  const keepCode = (answer: unknown) => {
    const once = recoveryCodeOf(answer);
    if (once) onCode(once);
  };
  return {
    signIn: (email: string, password: string) => run('signin', () => invoke('account_login', { email, password })),
    register: (email: string, password: string, name: string) =>
      run('register', async () => keepCode(await invoke('account_register', { email, password, name }))),
    sendResetCode: (email: string) => run('reset-send', () => invoke('account_reset_send', { email })),
    reset: (email: string, code: string, newPassword: string) =>
      run('reset', () => invoke('account_reset', { email, code, newPassword })),
    recover: (email: string, recoveryCode: string, newPassword: string) =>
      run('recover', async () => keepCode(await invoke('account_recover', { email, recoveryCode, newPassword }))),
  };
}

// Whether the server sends mail, asked once `ask` turns true; null until known (or when the asking
// failed, so it is asked again the next time).
export function useMailSent(invoke: Invoke, ask: boolean): boolean | null {
  const [mail, setMail] = useState<boolean | null>(null);
  useEffect(() => {
    if (!ask || mail !== null) return;
    invoke('account_mail', {}).then(
      (v) => setMail(v === true),
      () => setMail(null),
    );
  }, [ask, mail, invoke]);
  return mail;
}

// The calls of the signed-in account's forms.
export function signedInCalls(invoke: Invoke, run: RunForm, onCode: (code: string) => void) {
  return {
    signOut: () => run('signout', () => invoke('account_logout', {})),
    sendVerifyCode: () => run('verify-send', () => invoke('account_verify_send', {})),
    verify: (code: string) => run('verify', () => invoke('account_verify', { code })),
    setAutoBackup: (on: boolean) => run('auto-backup', () => invoke('account_set_auto_backup', { on })),
    backup: () => run('backup', () => invoke('cloud_backup', {})),
    rename: (name: string) => run('rename', () => invoke('account_rename', { name })),
    changePassword: (current: string, newPassword: string) =>
      run('password', () => invoke('account_change_password', { current, newPassword })),
    newRecoveryCode: (password: string) =>
      run('new-code', async () => {
        const answer = await invoke('account_new_recovery_code', { password });
        if (typeof answer === 'string' && answer) onCode(answer);
      }),
    deleteAccount: (password: string) => run('delete', () => invoke('account_delete', { password })),
  };
}

// The account's devices, read when the signed-in part opens; the account record is asked to be
// refreshed then too (its name, verified mark and mail may have changed since: the fresh record
// comes back as the member event).
export function useDevices(invoke: Invoke, run: RunForm) {
  const [devices, setDevices] = useState<Device[] | null>(null);
  const runRef = useRef(run);
  runRef.current = run;
  useEffect(() => {
    void runRef.current('devices', async () => setDevices(devicesOf(await invoke('account_devices', {}))));
    invoke('account_refresh', {}).catch(() => {}); // offline: what this computer knows stands
  }, [invoke]);
  const revoke = (id: string) =>
    run('devices', async () => {
      await invoke('account_revoke_device', { id });
      setDevices(devicesOf(await invoke('account_devices', {})));
    });
  return { devices, revoke };
}

export interface ReportFields {
  kind: string;
  title: string;
  details: string;
  steps: string;
  email: string;
}

// Sends feedback or a problem report with the page's diagnostics.
export function sendReport(invoke: Invoke, run: RunForm, fields: ReportFields, lang: string, view: string) {
  return run('report', () => invoke('report_send', { ...fields, diag: reportDiag(lang, view) }));
}
