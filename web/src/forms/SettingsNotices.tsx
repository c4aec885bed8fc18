// The notices part of the settings: desktop notices and the chime, the one outside chat that
// carries the team's notices, and two-way chat through it.
import { useEffect, useRef, useState } from 'react';
import { noticeCalls, useNoticeStates } from '../hooks/settings';
import type { Invoke } from '../ipcCore';
import {
  CHANNEL_KINDS,
  chatRole,
  draftChanged,
  draftFrom,
  soundAndDesktop,
  wentTo,
  type ChannelDraft,
  type OutState,
} from '../notices';
import { updateSettings } from '../setup';
import type { Texts } from '../texts';
import { Check, Field } from './Dialog';
import type { Save } from './ProjectDialog';
import { OutcomeLine, TwoWayChat, useOutcome } from './SettingsChat';
import type { SectionProps } from './SettingsDesktop';
import './Settings.css';

const KIND_NAMES = { telegram: 'Telegram', slack: 'Slack', discord: 'Discord', line: 'LINE' } as const;

export function NoticesSettings({ state, texts, invoke, act, save }: SectionProps & { save: Save }) {
  const { notify, chime } = soundAndDesktop(state.config.settings);
  const [desk, runDesk] = useOutcome(texts);
  const { system, out } = useNoticeStates(invoke, state.config);
  const calls = noticeCalls(invoke);

  const setting = (key: 'notify' | 'chime', on: boolean, title: string) =>
    act(title, () => save(updateSettings(state.config, { [key]: on })));

  return (
    <section className="settings-block" aria-label={texts.noticesSection} data-block="notices">
      <h3>{texts.noticesSection}</h3>
      <Check
        name="notify"
        label={texts.noticesDesktop}
        hint={texts.noticesDesktopHint}
        checked={notify}
        onChange={(on) => void setting('notify', on, texts.noticesDesktop)}
      />
      <Check
        name="chime"
        label={texts.noticesChime}
        checked={chime}
        onChange={(on) => void setting('chime', on, texts.noticesChime)}
      />
      <div className="summon-row">
        <button
          type="button"
          className="button button-small"
          data-action="chime-test"
          onClick={() => void runDesk(calls.chimeTest, '')}
        >
          {texts.noticesChimeTest}
        </button>
        <button
          type="button"
          className="button button-small"
          data-action="notify-test"
          onClick={() => void runDesk(calls.notifyTest, wentTo)}
        >
          {texts.noticesTest}
        </button>
        <button
          type="button"
          className="link-button"
          data-action="notify-open-settings"
          onClick={() => void runDesk(calls.openSystemSettings, '')}
        >
          {texts.noticesSystem}
        </button>
        <OutcomeLine outcome={desk} name="desktop" />
      </div>
      {system !== false && (
        <p className="field-hint" data-system={system === true ? 'off' : 'unknown'}>
          {system === true ? texts.noticesSystemOff : texts.noticesSystemUnknown}
        </p>
      )}
      <OutsideChannel texts={texts} invoke={invoke} out={out} />
    </section>
  );
}

function OutsideChannel({ texts, invoke, out }: { texts: Texts; invoke: Invoke; out: OutState | null }) {
  const [draft, setDraft] = useState<ChannelDraft>(() => draftFrom(out));
  const [saving, runSave, setSaving] = useOutcome(texts);
  const [testing, runTest, setTesting] = useOutcome(texts);
  // What the desk held when the form was last taken from it: an unedited form follows the desk,
  // an edited one is kept until it is saved.
  const base = useRef(out);
  useEffect(() => {
    if (!draftChanged(draft, base.current)) setDraft(draftFrom(out));
    base.current = out;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [out]);

  const edit = (change: Partial<ChannelDraft>) => {
    setDraft({ ...draft, ...change });
    setSaving(null);
    setTesting(null);
  };
  const role = chatRole(draft.kind);
  const chatLabel = role === 'chat' ? texts.noticesChat : role === 'channel' ? texts.noticesChannel : texts.noticesUser;
  const saved = out?.saved === true && out.kind !== '';

  const saveNow = () =>
    runSave(async () => {
      await noticeCalls(invoke).saveOutside(draft);
      // The form now matches the desk; its answer arrives with the config event.
      setDraft({ ...draft, secret: '', chat: draft.chat.trim() });
    }, texts.noticesSaved);

  return (
    <div className="notices-outside" data-part="outside">
      <h4>{texts.noticesOutside}</h4>
      <p className="field-hint">{texts.noticesOutsideHint}</p>
      <div className="form form-grid">
        <Field label={texts.noticesKind} name="notify-kind">
          <select
            className="input"
            value={draft.kind}
            onChange={(e) => edit({ kind: e.target.value as ChannelDraft['kind'] })}
          >
            <option value="">{texts.noticesKindNone}</option>
            {CHANNEL_KINDS.map((k) => (
              <option key={k} value={k}>
                {KIND_NAMES[k]}
              </option>
            ))}
          </select>
        </Field>
        {draft.kind !== '' && (
          <Field
            label={texts.noticesSecret}
            name="notify-secret"
            hint={out?.saved ? texts.noticesSecretSaved : texts.noticesSecretNone}
          >
            <input
              className="input mono"
              type="password"
              autoComplete="off"
              spellCheck={false}
              value={draft.secret}
              onChange={(e) => edit({ secret: e.target.value })}
            />
          </Field>
        )}
        {role && (
          <Field label={chatLabel} name="notify-chat">
            <input
              className="input mono"
              spellCheck={false}
              value={draft.chat}
              onChange={(e) => edit({ chat: e.target.value })}
            />
          </Field>
        )}
      </div>
      {draft.kind !== '' && (
        <Check name="notify-away" label={texts.noticesAway} checked={draft.away} onChange={(away) => edit({ away })} />
      )}
      <div className="summon-row">
        <button
          type="button"
          className="button button-small button-primary"
          data-action="notify-out-save"
          disabled={!draftChanged(draft, out)}
          onClick={() => void saveNow()}
        >
          {texts.noticesSave}
        </button>
        {saved && (
          <button
            type="button"
            className="button button-small"
            data-action="notify-out-test"
            onClick={() => {
              setSaving(null);
              void runTest(noticeCalls(invoke).testOutside, texts.noticesTestOutSent);
            }}
          >
            {texts.noticesTestOut}
          </button>
        )}
        <OutcomeLine outcome={saving} name="save" />
        <OutcomeLine outcome={testing} name="test" />
      </div>
      {draft.kind !== '' && (
        <TwoWayChat texts={texts} invoke={invoke} out={out} draft={draft} onFound={(chat) => chat && edit({ chat })} />
      )}
    </div>
  );
}
