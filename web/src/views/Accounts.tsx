// AI Accounts & Models: each provider's program and sign-ins with the sign-in actions, further
// accounts, parked limits, quota windows, the OpenRouter key and cap, the model lists and the ACP
// Registry. Every action's refusal stays where the owner acted.
import { useCallback, useEffect, useMemo, useState } from 'react';
import {
  asAuthPicture,
  asCatalogue,
  asOpenRouter,
  asRegistry,
  capToSend,
  dollars,
  installedAgents,
  KEY_MASK,
  keyToSend,
  limitOf,
  MULTI_ACCOUNT,
  registryStep,
  signInActions,
  type AuthAction,
  type AuthPicture,
  type ProviderState,
  type RegistryAgent,
  type SignIn,
} from '../accounts';
import { isMissingCommand, quotaWindows } from '../dashboard';
import type { Ipc } from '../ipcCore';
import { failureText } from '../offline';
import { providerName } from '../projects';
import { dateTime } from '../room';
import type { PageState } from '../store';
import { format, type Texts } from '../texts';
import { asLimits, limitKind, type Limit } from '../waiting';
import { MeterBar, PageHead, Refusal, useLive, useRefusal } from './parts';
import './Pages.css';
import './Accounts.css';

type Act = ReturnType<typeof useRefusal>;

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
        onClick={() => void act.run(at, () => ipc.invoke('retry_limit', { provider: limit.provider }))}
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
  const action = (a: AuthAction) =>
    void act.run(at, async () => {
      const answer = await ipc.invoke('auth_action', { provider: provider.id, action: a, account: account.id });
      onNote(typeof answer === 'string' && answer.trim() ? answer.trim() : '');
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
            onClick={() =>
              void act
                .run(at, () => ipc.invoke('set_active_account', { provider: provider.id, account: account.id }))
                .then((ok) => ok && onChanged())
            }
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
            onClick={() =>
              void act.run(at, () => ipc.invoke('remove_account', { id: account.id })).then((ok) => ok && onChanged())
            }
            data-action="remove-account"
          >
            {texts.remove}
          </button>
        )}
      </span>
    </li>
  );
}

function ProviderPanel({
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
  const add = () =>
    void act
      .run(`${provider.id}+`, () => ipc.invoke('add_account', { provider: provider.id, name }))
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
            onClick={() =>
              void act.run(at, async () =>
                setNote(
                  String(
                    (await ipc.invoke('auth_action', { provider: provider.id, action: 'install', account: '' })) ?? '',
                  ),
                ),
              )
            }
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
function StrayLimits({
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
function GitHubPanel({ ipc, texts, act }: { ipc: Ipc; texts: Texts; act: Act }) {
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
          onClick={() => void act.run('github', () => ipc.invoke('gh_login')).then(setStarted)}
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

function QuotaPanel({
  ipc,
  texts,
  lang,
  picture,
}: {
  ipc: Ipc;
  texts: Texts;
  lang: string;
  picture: AuthPicture | null;
}) {
  const quota = useLive(
    ipc,
    'quota',
    () => ipc.invoke('quota_get'),
    'quota',
    (p) => p,
  );
  const act = useRefusal(texts);
  const nameOf = (provider: string, id: string) =>
    picture?.providers.find((p) => p.id === provider)?.accounts.find((a) => a.id === id)?.name ?? '';
  const windows = quotaWindows(quota.value, nameOf);
  return (
    <section className="panel" data-panel="quota">
      <header className="acct-head">
        <h2>{texts.quotas}</h2>
        <span className="topbar-spacer" />
        <button
          type="button"
          className="button button-small"
          disabled={act.busy}
          onClick={() => void act.run('refresh', () => ipc.invoke('quota_refresh'))}
          data-action="quota-refresh"
        >
          {texts.refresh}
        </button>
      </header>
      <p className="panel-hint">{texts.quotaBody}</p>
      <Refusal text={quota.error || act.at('refresh')} />
      {windows.length === 0 ? (
        <p className="panel-hint">{quota.value === null && !quota.error ? texts.loadingList : texts.noQuota}</p>
      ) : (
        <ul className="rows">
          {windows.map((w) => (
            <li key={w.name} className="row acct-quota" data-window={w.kind} data-warning={w.warning ? 'yes' : 'no'}>
              <span className="row-main">
                <span className="acct-name">
                  <strong>{w.name}</strong>
                  <span className="acct-used">{Math.round(w.used)}%</span>
                  {w.warning && <span className="badge badge-warn">{texts.quotaWarning}</span>}
                </span>
                <MeterBar share={w.used} warn={w.warning} />
                <span className="row-sub">
                  {w.resets ? format(texts.limitResets, { time: dateTime(w.resets, lang) }) : texts.limitNoReset}
                </span>
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function OpenRouterPanel({ ipc, texts }: { ipc: Ipc; texts: Texts }) {
  const [status, setStatus] = useState<ReturnType<typeof asOpenRouter> | null>(null);
  const [loadError, setLoadError] = useState('');
  const [key, setKey] = useState('');
  const [cap, setCap] = useState('');
  const [replacing, setReplacing] = useState(false);
  const act = useRefusal(texts);
  const load = useCallback(
    () =>
      void ipc.invoke('openrouter_status').then(
        (s) => {
          const next = asOpenRouter(s);
          setStatus(next);
          setCap(String(next.cap));
          setLoadError('');
        },
        (err) => setLoadError(isMissingCommand(err) ? texts.notAvailable : failureText(err, texts)),
      ),
    [ipc, texts.notAvailable],
  );
  useEffect(load, [load]);
  const saveKey = () => {
    const k = keyToSend(key);
    if (k === null) return;
    void act
      .run('key', () => ipc.invoke('openrouter_set_key', { key: k }))
      .then((ok) => {
        // The typed key leaves the page either way once sent; a refused one is typed again.
        setKey('');
        if (ok) {
          setReplacing(false);
          load();
        }
      });
  };
  const saveCap = () => {
    const c = capToSend(cap);
    if (c === null) return void act.run('cap', () => Promise.reject(new Error(texts.capNotNumber)));
    void act.run('cap', () => ipc.invoke('openrouter_set_cap', { cap: c })).then((ok) => ok && load());
  };
  const k = status?.key;
  return (
    <section className="panel" data-panel="openrouter">
      <h2>OpenRouter</h2>
      <p className="panel-hint">{texts.openrouterBody}</p>
      <Refusal text={loadError} />
      {status && (
        <>
          <div className="acct-key" data-key={status.set ? 'set' : 'none'}>
            <span className="field-label">{texts.orKey}</span>
            {status.set && !replacing ? (
              <span className="inline-form">
                <code className="acct-mask" aria-label={texts.keyKept}>
                  {KEY_MASK}
                </code>
                <button
                  type="button"
                  className="button button-small"
                  onClick={() => (act.clear(), setReplacing(true))}
                  data-action="replace-key"
                >
                  {texts.replaceKey}
                </button>
                <button
                  type="button"
                  className="button button-small button-ghost"
                  disabled={act.busy}
                  onClick={() => void act.run('key', () => ipc.invoke('openrouter_forget')).then((ok) => ok && load())}
                  data-action="forget-key"
                >
                  {texts.forgetKey}
                </button>
              </span>
            ) : (
              <form
                className="inline-form"
                onSubmit={(e) => {
                  e.preventDefault();
                  saveKey();
                }}
                data-form="key"
              >
                <input
                  className="input"
                  type="password"
                  autoComplete="off"
                  spellCheck={false}
                  value={key}
                  placeholder="sk-or-…"
                  aria-label={texts.orKey}
                  onChange={(e) => setKey(e.target.value)}
                />
                <button
                  type="submit"
                  className="button button-small button-primary"
                  disabled={act.busy || !key.trim()}
                  data-action="save-key"
                >
                  {texts.saveKey}
                </button>
                {replacing && (
                  <button
                    type="button"
                    className="button button-small button-ghost"
                    onClick={() => (setKey(''), setReplacing(false))}
                  >
                    {texts.cancel}
                  </button>
                )}
              </form>
            )}
          </div>
          <Refusal text={act.at('key') || status.error} />
          {k && (
            <p className="panel-hint" data-key-summary="">
              {[
                k.label && format(texts.orLabel, { label: k.label }),
                k.usageDaily !== null && format(texts.orUsageToday, { usage: dollars(k.usageDaily) }),
                k.remaining !== null && format(texts.orRemaining, { left: dollars(k.remaining) }),
                k.freeLeft !== null &&
                  k.freeLimit !== null &&
                  format(texts.orFreeLeft, { left: k.freeLeft, limit: k.freeLimit }),
              ]
                .filter(Boolean)
                .join(' · ')}
            </p>
          )}
          <p className="row-sub" data-spent="">
            {status.cap > 0
              ? format(texts.orSpent, { spent: dollars(status.spentToday), cap: dollars(status.cap) })
              : format(texts.orSpentNoCap, { spent: dollars(status.spentToday) })}
          </p>
          <form
            className="inline-form"
            onSubmit={(e) => {
              e.preventDefault();
              saveCap();
            }}
            data-form="cap"
          >
            <input
              className="input acct-cap"
              inputMode="decimal"
              value={cap}
              aria-label={texts.orCap}
              title={texts.orCap}
              onChange={(e) => setCap(e.target.value)}
            />
            <button type="submit" className="button button-small" disabled={act.busy} data-action="save-cap">
              {texts.saveCap}
            </button>
          </form>
          <p className="panel-hint">{texts.orCap}</p>
          <Refusal text={act.at('cap')} />
        </>
      )}
    </section>
  );
}

function ModelsPanel({ ipc, texts }: { ipc: Ipc; texts: Texts }) {
  const models = useLive(ipc, 'models', () => ipc.invoke('list_models'));
  const catalogue = useMemo(() => asCatalogue(models.value), [models.value]);
  const [open, setOpen] = useState('claude');
  const group = catalogue.groups.find((g) => g.provider === open) ?? catalogue.groups[0];
  return (
    <section className="panel acct-models" data-panel="models">
      <header className="acct-head">
        <h2>{texts.modelsTitle}</h2>
        <span className="topbar-spacer" />
        <span className="acct-switch" role="tablist">
          {catalogue.groups.map((g) => (
            <button
              key={g.provider}
              type="button"
              role="tab"
              aria-selected={g.provider === open}
              className={g.provider === open ? 'acct-switch-on' : ''}
              onClick={() => setOpen(g.provider)}
              data-models={g.provider}
            >
              {providerName(g.provider)} <span className="faint">{g.models.length}</span>
            </button>
          ))}
        </span>
      </header>
      <Refusal text={models.error} />
      {models.value === null && !models.error ? (
        <p className="panel-hint">{texts.loadingList}</p>
      ) : group.models.length === 0 ? (
        <p className="panel-hint">{texts.noModels}</p>
      ) : (
        <ul className="rows acct-model-list">
          {group.models.map((m) => (
            <li key={m.id} className="row" data-model={m.id}>
              <span className="row-main">
                <span className="acct-name">
                  <strong>{m.label}</strong>
                  {m.free && <span className="badge badge-ok">{texts.modelFree}</span>}
                  {m.local && <span className="badge">{texts.modelLocal}</span>}
                </span>
                <span className="row-sub">
                  <code>{m.id}</code>
                  {m.efforts.length > 0 && ` · ${texts.taskEffort}: ${m.efforts.join(', ')}`}
                </span>
              </span>
            </li>
          ))}
        </ul>
      )}
      {open === 'codex' && catalogue.codexDefault.model && (
        <p className="panel-hint">
          {format(texts.codexDefault, {
            model: [catalogue.codexDefault.model, catalogue.codexDefault.effort].filter(Boolean).join(' · '),
          })}
        </p>
      )}
    </section>
  );
}

function RegistryRow({
  agent,
  texts,
  ipc,
  act,
  onChanged,
}: {
  agent: RegistryAgent;
  texts: Texts;
  ipc: Ipc;
  act: Act;
  onChanged: () => void;
}) {
  const step = registryStep(agent);
  const at = `acp:${agent.id}`;
  const needs = { node: texts.needsNode, uv: texts.needsUv, platform: texts.needsPlatform }[agent.needs] ?? '';
  return (
    <li className="row" data-agent={agent.id} data-step={step}>
      <span className="row-main">
        <span className="acct-name">
          <strong>
            {agent.website ? (
              <a href={agent.website} target="_blank" rel="noreferrer noopener">
                {agent.name}
              </a>
            ) : (
              agent.name
            )}
          </strong>
          {agent.version && <span className="faint">{agent.version}</span>}
          {agent.installed !== null && (
            <span className="badge badge-ok">
              {format(texts.installedVersion, { version: agent.installed || '—' })}
            </span>
          )}
        </span>
        {agent.description && <span className="row-sub">{agent.description}</span>}
        <span className="row-sub acct-source">{[agent.source, needs].filter(Boolean).join(' · ')}</span>
        <Refusal text={act.at(at)} />
      </span>
      <span className="row-actions">
        {(step === 'install' || step === 'update') && (
          <button
            type="button"
            className="button button-small button-primary"
            disabled={act.busy}
            onClick={() =>
              void act.run(at, () => ipc.invoke('acp_install', { id: agent.id })).then((ok) => ok && onChanged())
            }
            data-action="acp-install"
          >
            {step === 'install' ? texts.actInstall : format(texts.updateTo, { version: agent.version })}
          </button>
        )}
        {agent.installed !== null && (
          <button
            type="button"
            className="button button-small button-ghost"
            disabled={act.busy}
            onClick={() =>
              void act.run(at, () => ipc.invoke('acp_remove', { id: agent.id })).then((ok) => ok && onChanged())
            }
            data-action="acp-remove"
          >
            {texts.remove}
          </button>
        )}
      </span>
    </li>
  );
}

function RegistryPanel({ state, ipc, texts }: { state: PageState; ipc: Ipc; texts: Texts }) {
  const registry = useLive(ipc, 'registry', () => ipc.invoke('acp_registry'));
  const act = useRefusal(texts);
  const agents = asRegistry(registry.value);
  const kept = installedAgents(state.config.settings).filter((i) => !agents.some((a) => a.id === i.id));
  return (
    <section className="panel acct-registry" data-panel="acp-registry">
      <header className="acct-head">
        <h2>{texts.registryTitle}</h2>
        <span className="topbar-spacer" />
        <button type="button" className="button button-small" onClick={registry.reload} data-action="registry-reload">
          {texts.refresh}
        </button>
      </header>
      <p className="panel-hint">{texts.registryBody}</p>
      <Refusal text={registry.error} />
      {registry.value === null && !registry.error ? (
        <p className="panel-hint">{texts.loadingList}</p>
      ) : (
        <ul className="rows">
          {agents.map((a) => (
            <RegistryRow key={a.id} agent={a} texts={texts} ipc={ipc} act={act} onChanged={registry.reload} />
          ))}
          {kept.map((i) => (
            <RegistryRow
              key={i.id}
              agent={{
                id: i.id,
                name: i.name,
                version: '',
                description: texts.notInRegistry,
                website: '',
                way: 'kept',
                needs: '',
                source: '',
                installed: i.version,
              }}
              texts={texts}
              ipc={ipc}
              act={act}
              onChanged={registry.reload}
            />
          ))}
          {registry.value !== null && agents.length === 0 && kept.length === 0 && (
            <p className="panel-hint">{texts.nothingYet}</p>
          )}
        </ul>
      )}
    </section>
  );
}

export function Accounts({ state, texts, ipc }: { state: PageState; texts: Texts; ipc: Ipc }) {
  const [picture, setPicture] = useState<AuthPicture | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState('');
  const act = useRefusal(texts);
  const check = useCallback(() => {
    setChecking(true);
    void ipc
      .invoke('auth_status')
      .then(
        (v) => (setPicture(asAuthPicture(v)), setError('')),
        (err) => setError(failureText(err, texts)),
      )
      .finally(() => setChecking(false));
  }, [ipc]);
  useEffect(check, [check]);
  const live = asLimits(state.snapshot?.limits);

  return (
    <main className="page acct-page" aria-label={texts.goAccounts}>
      <PageHead
        title={texts.goAccounts}
        actions={[
          {
            label: checking ? texts.checking : texts.checkPrograms,
            action: 'check-again',
            onClick: check,
            disabled: checking,
          },
        ]}
      />
      <p className="panel-hint">{texts.accountsBody}</p>
      <Refusal text={error} />
      <div className="acct-grid">
        <div className="acct-column">
          {picture === null ? (
            <section className="panel">
              <p className="panel-hint">{texts.checking}</p>
            </section>
          ) : (
            picture.providers.map((p) => (
              <ProviderPanel
                key={p.id}
                provider={p}
                live={live}
                texts={texts}
                lang={state.lang}
                ipc={ipc}
                act={act}
                onChanged={check}
              />
            ))
          )}
          <StrayLimits picture={picture} live={live} texts={texts} lang={state.lang} ipc={ipc} act={act} />
          <GitHubPanel ipc={ipc} texts={texts} act={act} />
        </div>
        <div className="acct-column">
          <QuotaPanel ipc={ipc} texts={texts} lang={state.lang} picture={picture} />
          <OpenRouterPanel ipc={ipc} texts={texts} />
          <ModelsPanel ipc={ipc} texts={texts} />
          <RegistryPanel state={state} ipc={ipc} texts={texts} />
        </div>
      </div>
    </main>
  );
}
