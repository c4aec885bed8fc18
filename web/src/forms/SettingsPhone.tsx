// The phone: pairing it with the desk through the relay (a code to scan, the same link to open, and
// how long the code lasts), whether a phone is paired, and unpairing.
import { useCallback, useEffect, useState } from 'react';
import { phoneCalls } from '../hooks/settings';
import { countdown, type Pairing, type PhoneStatus } from '../sharing';
import { dateTime } from '../room';
import { format } from '../texts';
import { CopyLink, PaneFailure, useAct } from '../views/Sharing';
import type { SectionProps } from './SettingsDesktop';

const PAIRED_POLL_MS = 3000;

export function PhoneSettings({ texts, invoke, lang }: Pick<SectionProps, 'texts' | 'invoke'> & { lang: string }) {
  const [status, setStatus] = useState<PhoneStatus | null>(null);
  const [pairing, setPairing] = useState<Pairing | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const { busy, failure, act } = useAct(texts);
  const load = useCallback(async () => setStatus(await phoneCalls(invoke).status()), [invoke]);
  const calls = phoneCalls(invoke);
  useEffect(() => {
    void act('load', load);
  }, [act, load]);
  // The code's time left, each second while one is shown and until it has run out.
  const expires = pairing?.expiresAt ?? null;
  const expired = expires !== null && expires <= now;
  useEffect(() => {
    if (expires === null || expired) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [expires, expired]);

  // The relay sends no word when a phone takes the code, so while a live code is shown the desk is
  // asked now and then; a phone more than when the code was made has taken it, and the code goes.
  const phones = status?.phones.length ?? 0;
  const [phonesBefore, setPhonesBefore] = useState(0);
  useEffect(() => {
    if (!pairing || expired) return;
    const timer = window.setInterval(() => void load().catch(() => null), PAIRED_POLL_MS);
    return () => window.clearInterval(timer);
  }, [pairing, expired, load]);
  useEffect(() => {
    if (phones > phonesBefore) setPairing(null);
  }, [phones, phonesBefore]);

  const pair = () =>
    act('pair', async () => {
      const p = await calls.pair();
      setNow(Date.now());
      setPhonesBefore(phones);
      setPairing(p);
      await calls.sendWords(texts).catch(() => null);
      await load().catch(() => null);
    });

  return (
    <section className="settings-block" aria-label={texts.phoneTitle} data-section="phone">
      <h3>{texts.phoneTitle}</h3>
      <p className="field-hint">{texts.phoneIntro}</p>
      {status && (
        <p data-paired={status.paired ? 'yes' : 'no'}>
          {status.paired ? texts.phonePaired : texts.phoneNotPaired}
          {status.phones.length > 0 && <span className="faint"> · {status.phones.join(', ')}</span>}
          {status.stateAt && (
            <span className="faint"> · {format(texts.phoneStateAt, { at: dateTime(status.stateAt, lang) })}</span>
          )}
        </p>
      )}
      <PaneFailure text={failure} texts={texts} />
      {pairing && (
        <div className="pairing" data-pairing="">
          {pairing.image && (
            <img
              className={expired ? 'pairing-code pairing-code-expired' : 'pairing-code'}
              src={pairing.image}
              alt={texts.phoneCodeAlt}
            />
          )}
          <div className="pairing-side">
            <p className="field-hint">{texts.phoneScan}</p>
            {pairing.url && <CopyLink url={pairing.url} texts={texts} name="phone" />}
            {expires !== null && (
              <p className={expired ? 'field-error' : 'faint'} data-expiry="">
                {expired ? texts.phoneCodeExpired : format(texts.phoneExpiresIn, { left: countdown(expires, now) })}
              </p>
            )}
          </div>
        </div>
      )}
      <div className="share-actions">
        <button
          type="button"
          className="button button-primary"
          disabled={!!busy}
          onClick={() => void pair()}
          data-action="pair-phone"
        >
          {busy === 'pair' ? texts.busyNow : pairing ? texts.phonePairAgain : texts.phonePair}
        </button>
        {status?.paired && (
          <button
            type="button"
            className="button button-quiet-danger"
            disabled={!!busy}
            onClick={() =>
              void act('unpair', async () => {
                await calls.unpair();
                setPairing(null);
                await load();
              })
            }
            data-action="unpair-phone"
          >
            {texts.phoneUnpair}
          </button>
        )}
      </div>
    </section>
  );
}
