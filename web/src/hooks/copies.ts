// The calls of the account's backed-up projects and the team templates: the lists, one action at a
// time with its refusal or its answer kept where it was taken.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Invoke } from '../commands';
import { copiesOf, sharedLink, sharesOf, templatePreviewOf, type BackedUp, type Share } from '../copies';
import { failureText } from '../offline';
import type { Texts } from '../texts';

type Placed = { at: string; text: string } | null;

// The backed-up projects and the shared templates, read while signed in and again each time
// `reached` changes (the desk reached again) and after each action.
export function useCopies(invoke: Invoke, texts: Texts, signedIn: boolean, reached: number) {
  const [copies, setCopies] = useState<BackedUp[] | null>(null);
  const [shares, setShares] = useState<Share[] | null>(null);
  const [error, setError] = useState<Placed>(null);
  const [note, setNote] = useState<Placed>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const textsRef = useRef(texts);
  textsRef.current = texts;

  const load = useCallback(() => {
    if (!signedIn) return;
    const clear = (at: string) => setError((e) => (e?.at === at ? null : e));
    invoke('cloud_peek', {}).then(
      (v) => (setCopies(copiesOf(v)), clear('peek')),
      (err) => setError({ at: 'peek', text: failureText(err, textsRef.current) }),
    );
    invoke('share_list', {}).then(
      (v) => (setShares(sharesOf(v)), clear('shares')),
      (err) => setError({ at: 'shares', text: failureText(err, textsRef.current) }),
    );
  }, [invoke, signedIn]);
  useEffect(load, [load, reached]);

  const act = async (at: string, job: () => Promise<unknown>, said?: (v: unknown) => string) => {
    setBusy(at);
    setError(null);
    setNote(null);
    try {
      const v = await job();
      if (said) setNote({ at, text: said(v) });
      load();
    } catch (err) {
      setError({ at, text: failureText(err, texts) });
    } finally {
      setBusy(null);
    }
  };
  const calls = {
    importTeam: (id: string, folder: string) => invoke('cloud_import_team', { id, folder }),
    removeTeam: (id: string) => invoke('cloud_remove_team', { id }),
    // Answers the link to the shared team.
    shareTeam: async (team: string, title: string) => sharedLink(await invoke('share_team', { team, title })),
    withdraw: (code: string) => invoke('share_delete', { code }),
    fetchTemplate: async (link: string) => templatePreviewOf(await invoke('share_fetch', { link })),
    fromTemplate: (template: unknown, name: string, folder: string) =>
      invoke('team_from_template', { template, name, folder }),
  };
  return { copies, shares, error, note, busy, act, calls };
}
