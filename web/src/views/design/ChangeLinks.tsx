// Change links of a screen: a page for people outside the program that shows the screen with its
// changes, sealed by the desk; the project's links listed with their screen, to copy or to stop.
import { useCallback, useEffect, useRef, useState } from 'react';
import { CHANGE_PAGE_MAX, changePageBytes, changePageData, SAFE_SANDBOX } from '../../changePage';
import { changeLinkDocument } from '../../changeScreen';
import type { ScreenChanges } from '../../design';
import type { Ipc } from '../../ipcCore';
import { changeLinksOf, type ChangeLink } from '../../sharing';
import { dateTime } from '../../room';
import { format, type Texts } from '../../texts';
import { CopyLink, PaneFailure, useAct } from '../Sharing';
import { useChangeLinkCalls } from '../../hooks/design';

export function ChangeLinks({
  ipc,
  texts,
  team,
  screen,
  changes,
  base,
  size,
  lang,
}: {
  ipc: Ipc;
  texts: Texts;
  team: string;
  screen: string;
  changes: ScreenChanges | null;
  base: string;
  size: { w: number; h: number };
  lang: string;
}) {
  const [links, setLinks] = useState<ChangeLink[]>([]);
  const [made, setMade] = useState<{ link: ChangeLink; srcdoc: string } | null>(null);
  const { busy, failure, act } = useAct(texts);
  const calls = useChangeLinkCalls(ipc, team);
  const load = useCallback(async () => setLinks(changeLinksOf(await calls.list())), [calls]);
  useEffect(() => {
    void act('load', load);
  }, [act, load]);
  useEffect(() => setMade(null), [screen]);
  // The screen on show now: a link made for one the owner has since left is listed, not shown as this one's.
  const shownScreen = useRef(screen);
  shownScreen.current = screen;

  const make = () =>
    act('make', async () => {
      const srcdoc = await changeLinkDocument(ipc, team, screen, base);
      if (srcdoc === null) throw new Error(texts.screenGone);
      const entry = changes ?? { screen, against: '', by: '', at: 0, items: [] };
      const data = changePageData({
        changes: { ...entry, screen },
        words: {
          title: format(entry.items.length === 1 ? texts.changeTitle_one : texts.changeTitle, {
            n: entry.items.length,
            screen,
          }),
          against: entry.against,
          by: entry.by,
          was: texts.changeWas,
          now: texts.changeNow,
          notFound: texts.changeNotFound,
          madeWith: texts.changeMadeWith,
        },
        size,
        lang,
        srcdoc,
      });
      if (changePageBytes(data) > CHANGE_PAGE_MAX) throw new Error(texts.changeTooLarge);
      const answer = changeLinksOf([await calls.make(screen, data)]);
      if (answer[0] && shownScreen.current === screen) setMade({ link: answer[0], srcdoc });
      await load();
    });

  return (
    <section className="change-links" aria-label={texts.changeLinks} data-panel="change-links">
      <h3>{texts.changeLinks}</h3>
      <p className="panel-hint">{texts.changeLinksHint}</p>
      <button
        type="button"
        className="button button-primary"
        disabled={!!busy || !screen}
        onClick={() => void make()}
        data-action="make-change-link"
      >
        {busy === 'make' ? texts.busyNow : format(texts.changeLinkMake, { screen })}
      </button>
      <PaneFailure text={failure} texts={texts} />
      {made && (
        <div className="change-made" data-change-link={made.link.id}>
          <CopyLink url={made.link.url} texts={texts} name="change" />
          <iframe
            className="change-preview"
            title={texts.changePreview}
            sandbox={SAFE_SANDBOX}
            srcDoc={made.srcdoc}
            width={size.w}
            height={size.h}
          />
        </div>
      )}
      {links.length === 0 ? (
        <p className="faint">{texts.changeNoLinks}</p>
      ) : (
        <ul className="people">
          {links.map((l) => (
            <li key={l.id} className="person" data-link-id={l.id}>
              <span className="person-main">
                <span className="person-name">{l.screen}</span>
                <span className="person-meta">{format(texts.madeAt, { at: dateTime(l.at, lang) })}</span>
              </span>
              <CopyLink url={l.url} texts={texts} name="change-list" />
              <button
                type="button"
                className="button button-small button-quiet-danger"
                disabled={!!busy}
                onClick={() =>
                  void act('stop', async () => {
                    await calls.stop(l.id);
                    if (made?.link.id === l.id) setMade(null);
                    await load();
                  })
                }
                data-action="stop-change-link"
              >
                {texts.stop}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
