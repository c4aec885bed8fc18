// The calls of AI Accounts & Models: the providers' programs and sign-ins, the parked limits, the
// quota windows, the OpenRouter key and cap, the model lists and the ACP Registry.
import { useCallback, useEffect, useRef, useState } from 'react';
import { asAuthPicture, asOpenRouter, type AuthAction, type AuthPicture } from '../accounts';
import { isMissingCommand } from '../dashboard';
import type { Ipc } from '../ipcCore';
import { failureText } from '../offline';
import type { Texts } from '../texts';
import { useLive } from '../views/parts';

// Each provider's program and sign-ins; `check` asks again.
export function useAuthPicture(ipc: Ipc, texts: Texts) {
  const [picture, setPicture] = useState<AuthPicture | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState('');
  const textsRef = useRef(texts);
  textsRef.current = texts;
  const check = useCallback(() => {
    setChecking(true);
    void ipc
      .invoke('auth_status')
      .then(
        (v) => (setPicture(asAuthPicture(v)), setError('')),
        (err) => setError(failureText(err, textsRef.current)),
      )
      .finally(() => setChecking(false));
  }, [ipc]);
  useEffect(check, [check]);
  return { picture, checking, error, check };
}

// The sign-in actions of one provider's accounts.
export function providerCalls(ipc: Ipc, provider: string) {
  return {
    // Answers what the program said to show the owner, '' when nothing.
    authAction: async (action: AuthAction, account: string): Promise<string> => {
      const answer = await ipc.invoke('auth_action', { provider, action, account });
      return typeof answer === 'string' ? answer.trim() : '';
    },
    install: async (): Promise<string> =>
      String((await ipc.invoke('auth_action', { provider, action: 'install', account: '' })) ?? ''),
    makeActive: (account: string) => ipc.invoke('set_active_account', { provider, account }),
    removeAccount: (id: string) => ipc.invoke('remove_account', { id }),
    addAccount: (name: string) => ipc.invoke('add_account', { provider, name }),
    retryLimit: () => ipc.invoke('retry_limit', { provider }),
  };
}

export const ghLogin = (ipc: Ipc) => ipc.invoke('gh_login');

// The quota windows, kept current by the quota event.
export function useQuota(ipc: Ipc) {
  const quota = useLive(
    ipc,
    'quota',
    () => ipc.invoke('quota_get'),
    'quota',
    (p) => p,
  );
  return { ...quota, refresh: () => ipc.invoke('quota_refresh') };
}

export type OpenRouterStatus = ReturnType<typeof asOpenRouter>;

// The OpenRouter key and cap. `onLoaded` gets each fresh status (the cap field follows it).
export function useOpenRouter(ipc: Ipc, texts: Texts, onLoaded: (status: OpenRouterStatus) => void) {
  const [status, setStatus] = useState<OpenRouterStatus | null>(null);
  const [loadError, setLoadError] = useState('');
  const textsRef = useRef(texts);
  textsRef.current = texts;
  const onLoadedRef = useRef(onLoaded);
  onLoadedRef.current = onLoaded;
  // A language change reads the status again, so its refusal is worded anew.
  const notAvailable = texts.notAvailable;
  const load = useCallback(
    () =>
      void ipc.invoke('openrouter_status').then(
        (s) => {
          const next = asOpenRouter(s);
          setStatus(next);
          onLoadedRef.current(next);
          setLoadError('');
        },
        (err) => setLoadError(isMissingCommand(err) ? notAvailable : failureText(err, textsRef.current)),
      ),
    [ipc, notAvailable],
  );
  useEffect(load, [load]);
  return {
    status,
    loadError,
    load,
    setKey: (key: string) => ipc.invoke('openrouter_set_key', { key }),
    forget: () => ipc.invoke('openrouter_forget'),
    setCap: (cap: number) => ipc.invoke('openrouter_set_cap', { cap }),
  };
}

export const useModels = (ipc: Ipc) => useLive(ipc, 'models', () => ipc.invoke('list_models'));

// The ACP Registry's agents, with installing and removing one.
export function useRegistry(ipc: Ipc) {
  const registry = useLive(ipc, 'registry', () => ipc.invoke('acp_registry'));
  return {
    ...registry,
    install: (id: string) => ipc.invoke('acp_install', { id }),
    remove: (id: string) => ipc.invoke('acp_remove', { id }),
  };
}
