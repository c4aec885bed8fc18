// The signed-out account: signing in or up, a mailed code for a new password, or the recovery code.
import { useState } from 'react';
import type { Invoke } from '../commands';
import { signedOutCalls, useMailSent, type AccountForms } from '../hooks/account';
import type { Texts } from '../texts';
import { TabBar } from '../views/parts';
import { Form, Input } from './AccountParts';
import { Field } from './Dialog';

type Way = 'signin' | 'register' | 'reset' | 'recover';

export function SignedOut({
  invoke,
  texts,
  forms,
  onCode,
}: {
  invoke: Invoke;
  texts: Texts;
  forms: AccountForms;
  onCode: (code: string) => void;
}) {
  const { busy, errors } = forms;
  const calls = signedOutCalls(invoke, forms.run, onCode);
  const [way, setWay] = useState<Way>('signin');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [name, setName] = useState('');
  const [code, setCode] = useState('');
  const [recovery, setRecovery] = useState('');
  const [fresh, setFresh] = useState('');
  const [sent, setSent] = useState(false);
  const mail = useMailSent(invoke, way === 'reset');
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
          onSubmit={() => void calls.signIn(email, password)}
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
          onSubmit={() => void calls.register(email, password, name)}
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
            onSubmit={() => void calls.sendResetCode(email).then((ok) => ok && setSent(true))}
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
            onSubmit={() => void calls.reset(email, code, fresh)}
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
          onSubmit={() => void calls.recover(email, recovery, fresh)}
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
