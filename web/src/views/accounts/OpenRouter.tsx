// The OpenRouter key (kept by the desk, never shown again) and the day's spending cap.
import { useState } from 'react';
import { capToSend, dollars, KEY_MASK, keyToSend } from '../../accounts';
import { useOpenRouter } from '../../hooks/accounts';
import type { Ipc } from '../../ipcCore';
import { format, type Texts } from '../../texts';
import { Refusal, useRefusal } from '../parts';

export function OpenRouterPanel({ ipc, texts }: { ipc: Ipc; texts: Texts }) {
  const [key, setKey] = useState('');
  const [cap, setCap] = useState('');
  const [replacing, setReplacing] = useState(false);
  const act = useRefusal(texts);
  const openRouter = useOpenRouter(ipc, texts, (next) => setCap(String(next.cap)));
  const { status, loadError, load } = openRouter;
  const saveKey = () => {
    const k = keyToSend(key);
    if (k === null) return;
    void act
      .run('key', () => openRouter.setKey(k))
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
    void act.run('cap', () => openRouter.setCap(c)).then((ok) => ok && load());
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
                  onClick={() => void act.run('key', openRouter.forget).then((ok) => ok && load())}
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
            {status.spendError
              ? status.spendError
              : status.cap > 0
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
