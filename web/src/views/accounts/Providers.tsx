// Each provider's program and sign-ins with the sign-in actions, further accounts and parked
// limits; GitHub's sign-in.
import { useState } from 'react';
import {
  limitOf,
  MULTI_ACCOUNT,
  signInActions,
  type AuthAction,
  type AuthPicture,
  type ProviderState,
  type SignIn,
} from '../../accounts';
import { ghLogin, providerCalls } from '../../hooks/accounts';
import type { Ipc } from '../../ipcCore';
import { providerName } from '../../projects';
import { dateTime } from '../../room';
import { format, type Texts } from '../../texts';
import { limitKind, type Limit } from '../../waiting';
import { Refusal, type useRefusal } from '../parts';

export type Act = ReturnType<typeof useRefusal>;

const ACTION_TEXT: Record<AuthAction, 'actLogin' | 'actLoginApi' | 'actLogout' | 'actInstall'> = {
  login: 'actLogin',
  login_api: 'actLoginApi',
  logout: 'actLogout',
  install: 'actInstall',
};

function LimitLine({
  limit,
  texts,
  lang,
  act,
  at,
  ipc,
}: {
  limit: Limit;
  texts: Texts;
  lang: string;
  act: Act;
  at: string;
  ipc: Ipc;
}) {
  const kind = limitKind(limit);
  const title = {
    signin: texts.limitSignin,
    billing: texts.limitBilling,
    busy: texts.limitBusy,
    quota: texts.limitQuota,
  }[kind];
  const reset = limit.resetsAt !== null ? format(texts.limitResets, { time: dateTime(limit.resetsAt, lang) }) : '';
  return (
    <div className={`acct-limit acct-limit-${kind}`} data-limit={kind}>
      <span className="row-main">
        <strong>{format(title, { provider: providerName(limit.provider) })}</strong>
        <span className="row-sub">{[limit.message, reset].filter(Boolean).join(' · ')}</span>
      </span>
      <button
        type="button"
        className="button button-small"
        disabled={act.busy}
        onClick={() => void act.run(at, () => providerCalls(ipc, limit.provider).retryLimit())}
        data-action="retry-limit"
      >
        {texts.retryNow}
      </button>
    </div>
  );
}

function AccountRow({
  provider,
  account,
  limit,
  texts,
  lang,
  ipc,
  act,
  onChanged,
  onNote,
}: {
  provider: ProviderState;
  account: SignIn;
  limit: Limit | null;
  texts: Texts;
  lang: string;
  ipc: Ipc;
  act: Act;
  onChanged: () => void;
  onNote: (text: string) => void;
}) {
  const at = `${provider.id}/${account.id}`;
  const multi = MULTI_ACCOUNT.includes(provider.id);
  const calls = providerCalls(ipc, provider.id);
  const action = (a: AuthAction) =>
    void act.run(at, async () => {
      onNote(await calls.authAction(a, account.id));
      if (a === 'logout') onChanged();
    });
  return (
    <li className="row acct-row" data-account={account.id || 'main'} data-signed-in={account.loggedIn ? 'yes' : 'no'}>
      <span className={`acct-dot ${account.loggedIn ? 'acct-dot-on' : ''}`} aria-hidden="true" />
      <span className="row-main">
        <span className="acct-name">
          <strong>{account.name || texts.unnamedAccount}</strong>
          {account.active && multi && provider.accounts.length > 1 && (
            <span className="badge">{texts.accountInUse}</span>
          )}
        </span>
        <span className="row-sub">
          {[account.loggedIn ? texts.signedIn : texts.notSignedIn, ...account.facts].join(' · ')}
        </span>
        {limit && <LimitLine limit={limit} texts={texts} lang={lang} act={act} at={at} ipc={ipc} />}
        <Refusal text={act.at(at)} />
      </span>
      <span className="row-actions acct-actions">
        {signInActions(provider, account)
          .filter((a) => a !== 'install')
          .map((a) => (
            <button
              key={a}
              type="button"
              className="button button-small button-ghost"
              disabled={act.busy}
              onClick={() => action(a)}
              data-auth={a}
            >
              {texts[ACTION_TEXT[a]]}
            </button>
          ))}
        {multi && !account.active && (
          <button
            type="button"
            className="button button-small"
            disabled={act.busy}
            onClick={() => void act.run(at, () => calls.makeActive(account.id)).then((ok) => ok && onChanged())}
            data-action="make-active"
          >
            {texts.makeActive}
          </button>
        )}
        {multi && account.id && (
          <button
            type="button"
            className="button button-small button-ghost"
            disabled={act.busy}
            onClick={() => void act.run(at, () => calls.removeAccount(account.id)).then((ok) => ok && onChanged())}
            data-action="remove-account"
          >
            {texts.remove}
          </button>
        )}
      </span>
    </li>
  );
}

export function ProviderPanel({
  provider,
  live,
  texts,
  lang,
  ipc,
  act,
  onChanged,
}: {
  provider: ProviderState;
  live: Limit[];
  texts: Texts;
  lang: string;
  ipc: Ipc;
  act: Act;
  onChanged: () => void;
}) {
  const [name, setName] = useState('');
  const [note, setNote] = useState('');
  // Not `${provider.id}/`: that is the main account's row, which would show the refusal too.
  const at = `${provider.id}:install`;
  const multi = MULTI_ACCOUNT.includes(provider.id);
  const calls = providerCalls(ipc, provider.id);
  const add = () =>
    void act
      .run(`${provider.id}+`, () => calls.addAccount(name))
      .then((ok) => {
        if (!ok) return;
        setName('');
        onChanged();
      });
  return (
    <section
      className="panel acct-provider"
      data-provider={provider.id}
      data-installed={provider.installed ? 'yes' : 'no'}
    >
      <header className="acct-head">
        <h2>{providerName(provider.id)}</h2>
        <span className={provider.installed ? 'badge badge-ok' : 'badge badge-missing'}>
          {provider.installed ? texts.installed : texts.notInstalled}
        </span>
        <span className="topbar-spacer" />
        {!provider.installed && (
          <button
            type="button"
            className="button button-small button-primary"
            disabled={act.busy}
            onClick={() => void act.run(at, async () => setNote(await calls.install()))}
            data-auth="install"
          >
            {texts.actInstall}
          </button>
        )}
      </header>
      {provider.installed && (
        <p className="panel-hint acct-program" title={provider.path}>
          {[provider.version, provider.path].filter(Boolean).join(' · ')}
        </p>
      )}
      <Refusal text={act.at(at)} />
      {provider.accounts.length > 0 && (
        <ul className="rows">
          {provider.accounts.map((a) => (
            <AccountRow
              key={a.id || 'main'}
              provider={provider}
              account={a}
              limit={limitOf(live, provider.id, a)}
              texts={texts}
              lang={lang}
              ipc={ipc}
              act={act}
              onChanged={onChanged}
              onNote={setNote}
            />
          ))}
        </ul>
      )}
      {note && (
        <p className="status acct-note" data-note="">
          {note}
        </p>
      )}
      {multi && provider.installed && (
        <form
          className="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            add();
          }}
          data-form="add-account"
        >
          <input
            className="input"
            value={name}
            placeholder={texts.accountName}
            aria-label={texts.accountName}
            onChange={(e) => setName(e.target.value)}
          />
          <button type="submit" className="button button-small" disabled={act.busy} data-action="add-account">
            {texts.addAccount}
          </button>
        </form>
      )}
      <Refusal text={act.at(`${provider.id}+`)} />
    </section>
  );
}

// Limits of providers or accounts that auth_status did not list (a provider gone since, say).
export function StrayLimits({
  picture,
  live,
  texts,
  lang,
  ipc,
  act,
}: {
  picture: AuthPicture | null;
  live: Limit[];
  texts: Texts;
  lang: string;
  ipc: Ipc;
  act: Act;
}) {
  const stray = live.filter(
    (l) => !picture?.providers.some((p) => p.id === l.provider && p.accounts.some((a) => a.id === l.account)),
  );
  if (stray.length === 0) return null;
  return (
    <section className="panel" data-panel="limits">
      <h2>{texts.limitsTitle}</h2>
      {stray.map((l) => (
        <LimitLine
          key={`${l.provider}:${l.account}`}
          limit={l}
          texts={texts}
          lang={lang}
          act={act}
          at={`limit:${l.provider}`}
          ipc={ipc}
        />
      ))}
      <Refusal text={stray.map((l) => act.at(`limit:${l.provider}`)).find(Boolean) ?? ''} />
    </section>
  );
}

// gh signs in once for the board's issue import and the pull-request tools.
export function GitHubPanel({ ipc, texts, act }: { ipc: Ipc; texts: Texts; act: Act }) {
  const [started, setStarted] = useState(false);
  return (
    <section className="panel" data-panel="github">
      <header className="acct-head">
        <h2>GitHub</h2>
        <span className="topbar-spacer" />
        <button
          type="button"
          className="button button-small"
          disabled={act.busy}
          onClick={() => void act.run('github', () => ghLogin(ipc)).then(setStarted)}
          data-action="gh-login"
        >
          {texts.ghLogin}
        </button>
      </header>
      <p className="panel-hint">{started ? texts.ghStarted : texts.ghBody}</p>
      <Refusal text={act.at('github')} />
    </section>
  );
}
