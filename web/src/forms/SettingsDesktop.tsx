// The desktop part of the settings: the quick bar's keys, the status dot, holding new turns for an
// update, and the voice that reads aloud.
import { useState } from 'react';
import { readAloud } from '../help';
import { settingsCalls, useSummonKeys } from '../hooks/settings';
import type { Invoke } from '../ipcCore';
import type { PageState } from '../store';
import type { Texts } from '../texts';
import { Check } from './Dialog';
import { keysText, recordKeys } from './Shortcuts';
import './Settings.css';

// What each section of the settings is given: `act` runs a change and shows its refusal.
export interface SectionProps {
  state: PageState;
  texts: Texts;
  invoke: Invoke;
  act: (title: string, job: () => Promise<unknown>) => Promise<void>;
}

export function DesktopSettings({ state, texts, invoke, act }: SectionProps) {
  const settings = state.config.settings ?? {};
  const stored = typeof settings.summon_keys === 'string' ? settings.summon_keys.trim() : '';
  const dot = settings.dot === true;
  // The keys in force: the stored ones, or the desk's default when none are.
  const [effective, setEffective] = useSummonKeys(invoke, stored);
  const calls = settingsCalls(invoke);
  const [recording, setRecording] = useState(false);
  // As the desk last told (a reload reads it again), or as this page just set it.
  const [held, setHeld] = useState<boolean | undefined>(undefined);
  const hold = held ?? state.snapshot?.hold_turns === true;
  const [voice, setVoice] = useState('');

  const setKeys = (keys: string) => act(texts.summonKeys, async () => setEffective(await calls.setSummonKeys(keys)));

  const record = () => {
    setRecording(true);
    recordKeys((keys) => {
      setRecording(false);
      if (keys) void setKeys(keys);
    });
  };

  const off = effective.toLowerCase() === 'off';
  return (
    <section className="settings-block" aria-label={texts.desktopSection} data-block="desktop">
      <h3>{texts.desktopSection}</h3>
      <div className="summon-row" data-field="summon-keys">
        <span className="summon-label">
          {texts.summonKeys}
          <span className="field-hint">{texts.summonKeysHint}</span>
        </span>
        <button
          type="button"
          className={recording ? 'keys keys-recording' : 'keys'}
          onClick={record}
          data-action="record-summon"
        >
          {recording ? texts.shortcutPress : off ? texts.summonOff : keysText(effective) || texts.shortcutNone}
        </button>
        {stored !== '' && (
          <button type="button" className="link-button" onClick={() => void setKeys('')} data-action="summon-default">
            {texts.summonDefault}
          </button>
        )}
        {!off && (
          <button type="button" className="link-button" onClick={() => void setKeys('off')} data-action="summon-off">
            {texts.summonTurnOff}
          </button>
        )}
      </div>
      <Check
        name="dot"
        label={texts.dotSetting}
        hint={texts.dotHint}
        checked={dot}
        onChange={(on) => void act(texts.dotSetting, () => calls.setDot(on))}
      />
      <Check
        name="hold-turns"
        label={texts.holdTurns}
        hint={texts.holdTurnsHint}
        checked={hold}
        onChange={(on) =>
          void act(texts.holdTurns, async () => {
            await calls.holdTurns(on);
            setHeld(on);
          })
        }
      />
      <div className="summon-row">
        <button
          type="button"
          className="button button-small"
          data-action="try-voice"
          onClick={() =>
            void act(texts.voiceTry, async () => {
              const used = await readAloud(calls.speak, texts.voiceSample, state.lang);
              setVoice(used === 'none' ? texts.voiceNone : used === 'page' ? texts.voicePage : '');
            })
          }
        >
          {texts.voiceTry}
        </button>
        {voice && (
          <span className="field-hint" data-voice="">
            {voice}
          </span>
        )}
      </div>
    </section>
  );
}
