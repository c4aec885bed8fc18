// AI Accounts & Models: each provider's program and sign-ins with the sign-in actions, further
// accounts, parked limits, quota windows, the OpenRouter key and cap, the model lists and the ACP
// Registry. Every action's refusal stays where the owner acted.
import { useAuthPicture } from '../hooks/accounts';
import type { Ipc } from '../ipcCore';
import type { PageState } from '../store';
import type { Texts } from '../texts';
import { asLimits } from '../waiting';
import { ModelsPanel, QuotaPanel, RegistryPanel } from './accounts/Catalogue';
import { OpenRouterPanel } from './accounts/OpenRouter';
import { GitHubPanel, ProviderPanel, StrayLimits } from './accounts/Providers';
import { PageHead, Refusal, useRefusal } from './parts';
import './Pages.css';
import './Accounts.css';

export function Accounts({ state, texts, ipc }: { state: PageState; texts: Texts; ipc: Ipc }) {
  const { picture, checking, error, check } = useAuthPicture(ipc, texts);
  const act = useRefusal(texts);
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
