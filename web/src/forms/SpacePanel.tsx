// The cloud space of the account: started once with a key only this computer and the owner hold,
// it keeps sealed copies of each project (and of its code when asked). The key code is shown here
// to copy, and a code from another computer is entered here.
import { useState } from 'react';
import type { Invoke } from '../commands';
import { useSpace } from '../hooks/space';
import { BringHere } from '../views/CloudTeam';
import { bytes, isolated, PACES, usedShare } from '../space';
import { format, type Texts } from '../texts';
import { CopyButton } from '../views/parts';
import { MetaParts, when } from './AccountParts';

export function SpacePanel({
  invoke,
  texts,
  lang,
  every,
  link,
}: {
  invoke: Invoke;
  texts: Texts;
  lang: string;
  every: number;
  link: number;
}) {
  const { space, error, note, setNote, busy, key, setKey, load, act, showKey, calls } = useSpace(invoke, texts, link);
  const [keyText, setKeyText] = useState('');
  const [deleting, setDeleting] = useState('');
  const [pace, setPace] = useState(every);

  const errorAt = (at: string) =>
    error?.at === at ? (
      <p className="page-refusal" role="alert" data-error={at}>
        {error.text}
      </p>
    ) : null;
  const noteAt = (at: string) =>
    note?.at === at ? (
      <p className="status" role="status" data-note={at}>
        {note.text}
      </p>
    ) : null;
  if (!space)
    return (
      <section className="settings-block">{errorAt('state') ?? <p className="status">{texts.loadingShort}</p>}</section>
    );
  const share = usedShare(space);
  return (
    <>
      <section className="settings-block" data-block="space">
        <h3>{texts.spaceTitle}</h3>
        <p className="panel-hint">{texts.spaceBody}</p>
        {errorAt('state')}
        {space.quota !== null && space.used !== null && (
          <div className="usage-budget" data-space-used="">
            <span>
              {format(texts.spaceUsed, { used: isolated(bytes(space.used)), quota: isolated(bytes(space.quota)) })}
            </span>
            {share !== null && (
              <span className="usage-meter" aria-hidden="true">
                <span
                  className={share >= 0.95 ? 'usage-meter-fill usage-meter-over' : 'usage-meter-fill'}
                  style={{ width: `${share * 100}%` }}
                />
              </span>
            )}
          </div>
        )}
        {!space.started && (
          <div className="summon-row">
            <button
              type="button"
              className="button button-small"
              disabled={busy !== null}
              data-action="space-start"
              onClick={() =>
                void act('start', calls.start, () => texts.spaceStarted).then((started) => {
                  if (started) void showKey();
                })
              }
            >
              {texts.spaceStart}
            </button>
          </div>
        )}
        {errorAt('start')}
        {noteAt('start')}
        {space.started && !space.on && (
          <form
            className="form"
            data-form="space-key"
            onSubmit={(e) => {
              e.preventDefault();
              void act(
                'use-key',
                () => calls.useKey(keyText),
                () => texts.spaceKeyTaken,
              );
            }}
          >
            <p className="panel-hint">{texts.spaceNeedsKey}</p>
            <label className="field">
              <span className="field-label">{texts.spaceKey}</span>
              <input
                className="input mono"
                name="key"
                value={keyText}
                onChange={(e) => setKeyText(e.target.value)}
                placeholder="MQK-…"
              />
            </label>
            {errorAt('use-key')}
            <div className="summon-row">
              <button type="submit" className="button button-small" disabled={busy !== null}>
                {texts.spaceUseKey}
              </button>
            </div>
          </form>
        )}
        {noteAt('use-key')}
        {space.started && space.on && (
          <>
            <div className="summon-row">
              <button
                type="button"
                className="button button-small"
                disabled={busy !== null}
                data-action="space-backup"
                onClick={() =>
                  void act('backup', calls.backupNow, (n) =>
                    format(texts.spaceSent, { n: typeof n === 'number' ? n : 0 }),
                  )
                }
              >
                {texts.backupNow}
              </button>
              <button
                type="button"
                className="button button-small button-ghost"
                data-action="space-key"
                onClick={() => void showKey()}
              >
                {texts.spaceShowKey}
              </button>
              <label className="page-pick">
                <span className="field-label">{texts.spacePace}</span>
                <select
                  className="input"
                  name="pace"
                  value={pace}
                  onChange={(e) => {
                    const minutes = Number(e.target.value);
                    void act('pace', async () => {
                      await calls.setEvery(minutes);
                      setPace(minutes);
                    });
                  }}
                >
                  {PACES.map((m) => (
                    <option key={m} value={m}>
                      {m < 60 ? format(texts.unitMinutes, { n: m }) : format(texts.unitHours, { n: m / 60 })}
                    </option>
                  ))}
                </select>
              </label>
            </div>
            <p className="row-sub">
              {space.lastSent ? format(texts.spaceLastSent, { at: when(space.lastSent, lang) }) : texts.backupNone}
            </p>
            {errorAt('backup')}
            {noteAt('backup')}
            {errorAt('pace')}
          </>
        )}
        {errorAt('key')}
        {key !== null && (
          <div className="notice notice-warn account-code" role="status" data-space-key="">
            <strong>{texts.spaceKey}</strong>
            <span className="notice-text">{key ? texts.spaceKeyBody : texts.spaceNoKey}</span>
            {key && <code className="mono account-code-text">{key}</code>}
            <div className="summon-row">
              {key && <CopyButton text={key} texts={texts} name="copy-key" />}
              <button type="button" className="button button-small button-ghost" onClick={() => setKey(null)}>
                {texts.hide}
              </button>
            </div>
          </div>
        )}
      </section>
      {space.started && (
        <section className="settings-block" data-block="space-projects">
          <h3>{texts.spaceProjects}</h3>
          {space.projects.length === 0 && <p className="status">{texts.spaceNoProjects}</p>}
          <ul className="member-list">
            {space.projects.map((p) => (
              <li key={p.team} className="member-line" data-copy={p.team}>
                <span className="member-line-main">
                  <span className="member-line-name">{p.name}</span>
                  <span className="member-line-meta">
                    <MetaParts
                      parts={[
                        bytes(p.size),
                        when(p.updatedAt, lang),
                        p.here ? texts.spaceHere : texts.spaceElsewhere,
                        p.code ? format(texts.spaceWithCode, { size: isolated(bytes(p.codeSize)) }) : '',
                      ]}
                    />
                  </span>
                  {errorAt(`copy:${p.team}`)}
                  {noteAt(`copy:${p.team}`)}
                </span>
                {p.here && (
                  <label className="check" data-field="space-code">
                    <input
                      type="checkbox"
                      checked={p.codeOn}
                      disabled={busy !== null || !space.on}
                      onChange={(e) => void act(`copy:${p.team}`, () => calls.setCode(p.team, e.target.checked))}
                    />
                    <span className="check-text">{texts.spaceCode}</span>
                  </label>
                )}
                {!p.here && space.on && (
                  <BringHere
                    project={{ team: p.team, name: p.name, here: false }}
                    texts={texts}
                    invoke={invoke}
                    onBrought={(said) => {
                      // The row shows the project as here from now on, with what the bring did.
                      setNote({ at: `copy:${p.team}`, text: said });
                      void load();
                    }}
                  />
                )}
                {p.here && space.on && (
                  <button
                    type="button"
                    className="button button-small button-ghost"
                    disabled={busy !== null}
                    data-action="space-restore"
                    onClick={() =>
                      void act(
                        `copy:${p.team}`,
                        () => calls.restore(p.team),
                        (v) => (typeof v === 'string' ? v : ''),
                      )
                    }
                  >
                    {texts.spaceRestore}
                  </button>
                )}
                {deleting === p.team ? (
                  <>
                    <button
                      type="button"
                      className="button button-small button-danger"
                      disabled={busy !== null}
                      data-action="space-delete-sure"
                      onClick={() => {
                        setDeleting('');
                        void act(`copy:${p.team}`, () => calls.deleteProject(p.team));
                      }}
                    >
                      {texts.spaceDeleteSure}
                    </button>
                    <button
                      type="button"
                      className="button button-small button-ghost"
                      onClick={() => setDeleting('')}
                      autoFocus
                    >
                      {texts.cancel}
                    </button>
                  </>
                ) : (
                  <button
                    type="button"
                    className="button button-small button-ghost"
                    disabled={busy !== null}
                    data-action="space-delete"
                    onClick={() => setDeleting(p.team)}
                  >
                    {texts.spaceDelete}
                  </button>
                )}
              </li>
            ))}
          </ul>
        </section>
      )}
    </>
  );
}
