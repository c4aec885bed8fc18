// The account's backed-up projects and the team templates: a project from another computer taken
// into a folder here (or removed from the backup), a project's team shared as a link, the owner's
// templates, and a new project from a template link.
import { useState, type ReactNode } from 'react';
import type { Invoke } from '../commands';
import { nameForTemplate, type TemplatePreview } from '../copies';
import { useCopies } from '../hooks/copies';
import { format, type Texts } from '../texts';
import { ConfirmInline, CopyButton } from '../views/parts';
import type { Config } from '../types';
import { MetaParts, when } from './AccountParts';

export function CopiesPanel({
  invoke,
  texts,
  lang,
  config,
  signedIn,
  link: reached,
  onSignIn,
}: {
  invoke: Invoke;
  texts: Texts;
  lang: string;
  config: Config;
  signedIn: boolean;
  link: number;
  onSignIn: () => void;
}) {
  const { copies, shares, error, note, busy, act, calls } = useCopies(invoke, texts, signedIn, reached);
  const [folders, setFolders] = useState<Record<string, string>>({});
  const teams = config.teams ?? [];
  const [shareTeam, setShareTeam] = useState(teams[0]?.id ?? '');
  const [shareTitle, setShareTitle] = useState('');
  const [link, setLink] = useState('');
  const [shared, setShared] = useState('');
  const [preview, setPreview] = useState<TemplatePreview | null>(null);
  const [newName, setNewName] = useState('');
  const [newFolder, setNewFolder] = useState('');
  const [removing, setRemoving] = useState('');

  const said = (at: string): ReactNode => (
    <>
      {error?.at === at && (
        <p className="page-refusal" role="alert" data-error={at}>
          {error.text}
        </p>
      )}
      {note?.at === at && (
        <p className="status" role="status" data-note={at}>
          {note.text}
        </p>
      )}
    </>
  );

  return (
    <>
      {!signedIn && (
        <section className="settings-block" data-block="copies-signed-out">
          <p className="status">{texts.signInForCopies}</p>
          <div className="summon-row">
            <button type="button" className="button button-small" data-action="go-sign-in" onClick={onSignIn}>
              {texts.signIn}
            </button>
          </div>
        </section>
      )}
      {signedIn && (
        <section className="settings-block" data-block="copies">
          <h3>{texts.copiesTitle}</h3>
          <p className="panel-hint">{texts.copiesBody}</p>
          {said('peek')}
          {copies && copies.length === 0 && <p className="status">{texts.copiesNone}</p>}
          <ul className="member-list">
            {(copies ?? []).map((c) => (
              <li key={c.id} className="member-line copy-line" data-backed-up={c.id}>
                <span className="member-line-main">
                  <span className="member-line-name">{c.name}</span>
                  <span className="member-line-meta">
                    <MetaParts
                      parts={[
                        c.device,
                        c.folder,
                        when(c.savedAt, lang),
                        c.members.join(', '),
                        c.here ? texts.spaceHere : '',
                      ]}
                    />
                  </span>
                  {c.newServers.length > 0 && (
                    <span className="member-line-meta" data-new-servers="">
                      {format(texts.copiesNewServers, { names: c.newServers.join(', ') })}
                    </span>
                  )}
                  {!c.here && (
                    <span className="copy-take">
                      <input
                        className="input"
                        name="folder"
                        placeholder={texts.copiesFolder}
                        value={folders[c.id] ?? ''}
                        onChange={(e) => setFolders((f) => ({ ...f, [c.id]: e.target.value }))}
                      />
                      <button
                        type="button"
                        className="button button-small"
                        disabled={busy !== null || !(folders[c.id] ?? '').trim()}
                        data-action="copy-import"
                        onClick={() =>
                          void act(
                            `copy:${c.id}`,
                            () => calls.importTeam(c.id, folders[c.id].trim()),
                            () => texts.copiesTaken,
                          )
                        }
                      >
                        {texts.copiesImport}
                      </button>
                    </span>
                  )}
                  {said(`copy:${c.id}`)}
                </span>
                <ConfirmInline
                  asking={removing === c.id}
                  onAsk={() => setRemoving(c.id)}
                  onCancel={() => setRemoving('')}
                  question={texts.copiesRemoveConfirm}
                  label={texts.copiesRemove}
                  cancel={texts.cancel}
                  disabled={busy !== null}
                  onConfirm={() => {
                    setRemoving('');
                    void act(`copy:${c.id}`, () => calls.removeTeam(c.id));
                  }}
                  action="copy-remove"
                  small
                />
              </li>
            ))}
          </ul>
        </section>
      )}
      {signedIn && teams.length > 0 && (
        <section className="settings-block" data-block="share">
          <h3>{texts.shareTitle}</h3>
          <p className="panel-hint">{texts.shareBody}</p>
          <form
            className="page-pick"
            data-form="share"
            onSubmit={(e) => {
              e.preventDefault();
              void act('share', async () => setShared(await calls.shareTeam(shareTeam, shareTitle)));
            }}
          >
            <select className="input" name="team" value={shareTeam} onChange={(e) => setShareTeam(e.target.value)}>
              {teams.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.name || texts.unnamedProject}
                </option>
              ))}
            </select>
            <input
              className="input"
              name="title"
              placeholder={texts.shareName}
              value={shareTitle}
              onChange={(e) => setShareTitle(e.target.value)}
            />
            <button type="submit" className="button button-small" disabled={busy !== null}>
              {texts.shareMake}
            </button>
          </form>
          {said('share')}
          {shared && (
            <p className="row-sub" data-shared-link="">
              <code className="mono">{shared}</code> <CopyButton text={shared} texts={texts} name="copy-link" />
            </p>
          )}
          <h3>{texts.myTemplates}</h3>
          {said('shares')}
          {shares && shares.length === 0 && <p className="status">{texts.nothingYet}</p>}
          <ul className="member-list">
            {(shares ?? []).map((s) => (
              <li key={s.code} className="member-line" data-share={s.code}>
                <span className="member-line-main">
                  <span className="member-line-name">{s.title || s.code}</span>
                  <span className="member-line-meta">
                    {[s.link || s.code, s.uses ? format(texts.shareUses, { n: s.uses }) : '']
                      .filter(Boolean)
                      .join(' · ')}
                  </span>
                  {said(`share:${s.code}`)}
                </span>
                <CopyButton text={s.link || s.code} texts={texts} name="copy-share" />
                <button
                  type="button"
                  className="button button-small button-ghost"
                  disabled={busy !== null}
                  data-action="share-delete"
                  onClick={() => void act(`share:${s.code}`, () => calls.withdraw(s.code))}
                >
                  {texts.shareWithdraw}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      <section className="settings-block" data-block="from-link">
        <h3>{texts.fromLinkTitle}</h3>
        <form
          className="page-pick"
          data-form="fetch"
          onSubmit={(e) => {
            e.preventDefault();
            void act('fetch', async () => {
              const p = await calls.fetchTemplate(link);
              setNewName(nameForTemplate(newName, preview, p));
              setPreview(p);
            });
          }}
        >
          <input
            className="input"
            name="link"
            placeholder={texts.fromLinkLink}
            value={link}
            onChange={(e) => setLink(e.target.value)}
          />
          <button type="submit" className="button button-small" disabled={busy !== null || !link.trim()}>
            {texts.fromLinkRead}
          </button>
        </form>
        {said('fetch')}
        {preview && (
          <form
            className="form"
            data-form="from-template"
            onSubmit={(e) => {
              e.preventDefault();
              void act(
                'make',
                () => calls.fromTemplate(preview.template, newName, newFolder),
                () => format(texts.fromLinkMade, { name: newName }),
              );
            }}
          >
            <p className="row-sub" data-preview="">
              {[
                preview.title,
                preview.author ? format(texts.fromLinkBy, { who: preview.author }) : '',
                preview.members.join(', '),
              ]
                .filter(Boolean)
                .join(' · ')}
            </p>
            <label className="field">
              <span className="field-label">{texts.projectName}</span>
              <input className="input" name="name" value={newName} onChange={(e) => setNewName(e.target.value)} />
            </label>
            <label className="field">
              <span className="field-label">{texts.folder}</span>
              <input className="input" name="folder" value={newFolder} onChange={(e) => setNewFolder(e.target.value)} />
            </label>
            <div className="summon-row">
              <button type="submit" className="button button-small" disabled={busy !== null || !newFolder.trim()}>
                {texts.fromLinkMake}
              </button>
            </div>
          </form>
        )}
        {said('make')}
      </section>
    </>
  );
}
