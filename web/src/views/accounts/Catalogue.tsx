// The quota windows, the model lists and the ACP Registry.
import { useMemo, useState } from 'react';
import {
  asCatalogue,
  asRegistry,
  installedAgents,
  registryStep,
  type AuthPicture,
  type RegistryAgent,
} from '../../accounts';
import { quotaWindows } from '../../dashboard';
import { useModels, useQuota, useRegistry } from '../../hooks/accounts';
import type { Ipc } from '../../ipcCore';
import { providerName } from '../../projects';
import { dateTime } from '../../room';
import type { PageState } from '../../store';
import { format, type Texts } from '../../texts';
import { MeterBar, Refusal, useRefusal } from '../parts';
import type { Act } from './Providers';

export function QuotaPanel({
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
  const quota = useQuota(ipc);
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
          onClick={() => void act.run('refresh', quota.refresh)}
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

export function ModelsPanel({ ipc, texts }: { ipc: Ipc; texts: Texts }) {
  const models = useModels(ipc);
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
  calls,
  act,
  onChanged,
}: {
  agent: RegistryAgent;
  texts: Texts;
  calls: { install: (id: string) => Promise<unknown>; remove: (id: string) => Promise<unknown> };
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
            onClick={() => void act.run(at, () => calls.install(agent.id)).then((ok) => ok && onChanged())}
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
            onClick={() => void act.run(at, () => calls.remove(agent.id)).then((ok) => ok && onChanged())}
            data-action="acp-remove"
          >
            {texts.remove}
          </button>
        )}
      </span>
    </li>
  );
}

export function RegistryPanel({ state, ipc, texts }: { state: PageState; ipc: Ipc; texts: Texts }) {
  const registry = useRegistry(ipc);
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
            <RegistryRow key={a.id} agent={a} texts={texts} calls={registry} act={act} onChanged={registry.reload} />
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
              calls={registry}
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
