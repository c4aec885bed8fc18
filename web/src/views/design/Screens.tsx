// The drawn screens of design/screens/: a screen now, with its change marks, beside the version just
// before its latest change (from the restore points), taking it back to that version, and choosing
// one of the versions in design/variants/ instead. Screens are drawn as members see them when they
// look: the file with the shared design/tokens.css, no scripts run.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ScreenChanges } from '../../design';
import {
  asBefore,
  linkedStyles,
  screenFiles,
  screenStatus,
  SCREENS_DIR,
  variantsFor,
  VARIANTS_DIR,
  type Before,
} from '../../designScreens';
import type { Ipc } from '../../ipcCore';
import { failureText } from '../../offline';
import { dateTime } from '../../room';
import { format, type Texts } from '../../texts';
import { Refusal, useRefusal } from '../parts';
import { ChangeLinks } from './ChangeLinks';
import { Drawn, SIZES, type Size, type Version } from './Drawn';
import './Screens.css';
import { useScreenCalls, type ScreenCalls } from '../../hooks/design';

const TOKENS = 'design/tokens.css';
const STATUS_TEXT = {
  changed: 'screenStatusChanged',
  new: 'screenStatusNew',
  unchanged: 'screenStatusUnchanged',
} as const;
const RELOAD_MS = 300;

interface Opened {
  screen: string;
  now: Version | null;
  mtime: number;
  before: Before | null;
  then: Version | null;
}

type Read = (path: string) => Promise<string | null>;

async function version(html: string, folder: string, read: Read): Promise<Version> {
  const paths = linkedStyles(html, folder);
  const [tokens, ...css] = await Promise.all([read(TOKENS), ...paths.map(read)]);
  const styles: Record<string, string> = {};
  paths.forEach((p, i) => {
    const c = css[i];
    if (typeof c === 'string') styles[p] = c;
  });
  return { html, tokens, styles };
}

async function names(calls: ScreenCalls, path: string): Promise<string[]> {
  const listing = await calls.files.list(path).catch(() => null);
  return screenFiles(listing?.items ?? []);
}

async function text(calls: ScreenCalls, path: string) {
  const f = await calls.files.read(path).catch(() => null);
  return f && typeof f.content === 'string' ? { content: f.content, mtime: f.mtime ?? 0 } : null;
}

const current =
  (calls: ScreenCalls): Read =>
  async (path) =>
    (await text(calls, path))?.content ?? null;

async function openScreen(calls: ScreenCalls, screen: string): Promise<Opened> {
  const path = `${SCREENS_DIR}/${screen}`;
  const [now, answer] = await Promise.all([text(calls, path), calls.points.before(path)]);
  const before = asBefore(answer);
  // The style files as they stood at that point, so the earlier screen looks as it did.
  const atPoint: Read = async (p) =>
    before
      ? await calls.points.file(before.id, p).then(
          (t) => (typeof t === 'string' ? t : null),
          () => null,
        )
      : null;
  return {
    screen,
    now: now ? await version(now.content, SCREENS_DIR, current(calls)) : null,
    mtime: now?.mtime ?? 0,
    before,
    then: before?.text != null ? await version(before.text, SCREENS_DIR, atPoint) : null,
  };
}

export function Screens({
  ipc,
  texts,
  team,
  base,
  changes,
  lang,
}: {
  ipc: Ipc;
  texts: Texts;
  team: string;
  base: string;
  changes: ScreenChanges[];
  lang: string; // the page's language, for the dates
}) {
  const [screens, setScreens] = useState<string[] | null>(null);
  const [variants, setVariants] = useState<string[]>([]);
  const [chosen, setChosen] = useState('');
  const [opened, setOpened] = useState<Opened | null>(null);
  const [other, setOther] = useState<{ name: string; version: Version } | null>(null);
  const [size, setSize] = useState<Size>('phone');
  const [confirm, setConfirm] = useState<'' | 'back' | 'variant'>('');
  const [error, setError] = useState('');
  const [done, setDone] = useState('');
  const { run, at, busy } = useRefusal(texts);
  const asked = useRef(0);
  const calls = useScreenCalls(ipc, team);
  const screen = screens?.includes(chosen) ? chosen : (screens?.[0] ?? '');

  const reload = useCallback(() => {
    const mine = ++asked.current;
    void Promise.all([names(calls, SCREENS_DIR), names(calls, VARIANTS_DIR)]).then(([s, v]) => {
      if (mine !== asked.current) return;
      setScreens(s);
      setVariants(v);
    });
  }, [calls]);
  useEffect(() => {
    reload();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const off = ipc.listen('event', (p) => {
      if (p && typeof p === 'object' && (p as { team?: unknown }).team === team) {
        clearTimeout(timer);
        timer = setTimeout(reload, RELOAD_MS);
      }
    });
    return () => {
      clearTimeout(timer);
      off();
    };
  }, [ipc, team, reload]);

  const loaded = useRef(0);
  const load = useCallback(
    (name: string) => {
      const mine = ++loaded.current;
      if (!name) return setOpened(null);
      openScreen(calls, name).then(
        (o) => mine === loaded.current && (setOpened(o), setError('')),
        (err) => mine === loaded.current && setError(failureText(err, texts)),
      );
    },
    [calls, texts],
  );
  // Another screen starts afresh. The same one follows the project, except while the owner is
  // deciding on what is shown: the desk refuses the change if the file moved meanwhile.
  const shown = useRef('');
  const deciding = useRef(confirm);
  deciding.current = confirm;
  useEffect(() => {
    if (shown.current !== screen) {
      shown.current = screen;
      setOther(null);
      setConfirm('');
    } else if (deciding.current) return;
    load(screen);
  }, [screen, screens, load]);

  const path = `${SCREENS_DIR}/${screen}`;
  // The project's files through the bridge, for the screens' pictures.
  const files = base ? `${base.replace(/\/+$/, '')}/${encodeURIComponent(team)}/` : '';
  const takeBack = (b: Before) =>
    run('back', async () => {
      await calls.points.takeBack({ path, id: b.id, expectedMtime: opened?.mtime ?? 0 });
      setConfirm('');
      setDone(format(texts.screenTakenBack, { path }));
      load(screen);
    }).then((ok) => ok || load(screen));
  const chooseVariant = (v: { name: string; version: Version }) =>
    run('variant', async () => {
      await calls.points.replace({
        path,
        text: v.version.html,
        from: `${VARIANTS_DIR}/${v.name}`,
        expectedMtime: opened?.mtime ?? 0,
      });
      setConfirm('');
      setOther(null);
      setDone(format(texts.screenVariantUsed, { path, from: `${VARIANTS_DIR}/${v.name}` }));
      load(screen);
    }).then((ok) => ok || load(screen));
  const showVariant = (name: string) =>
    run('variant', async () => {
      const f = await text(calls, `${VARIANTS_DIR}/${name}`);
      setOther(f ? { name, version: await version(f.content, VARIANTS_DIR, current(calls)) } : null);
      setConfirm('');
    });

  const marks = changes.find((c) => c.screen === screen)?.items.map((m) => m.part) ?? [];
  const status =
    opened && opened.screen === screen ? screenStatus(opened.before, opened.now?.html ?? null) : 'unchanged';
  const before = opened?.screen === screen ? opened.before : null;
  const when = before ? dateTime(before.ts, lang) : '';
  return (
    <section className="panel design-screens" aria-label={texts.designScreens} data-panel="screens">
      <div className="live-bar">
        <label>
          <span className="field-label">{texts.screenPick}</span>
          <select className="input" value={screen} onChange={(e) => setChosen(e.target.value)} data-field="screen">
            {(screens ?? []).map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </label>
        <label>
          <span className="field-label">{texts.liveSize}</span>
          <select
            className="input"
            value={size}
            onChange={(e) => setSize(e.target.value as Size)}
            data-field="screen-size"
          >
            {(Object.keys(SIZES) as Size[]).map((s) => (
              <option key={s} value={s}>
                {texts[s === 'desktop' ? 'sizeDesktop' : s === 'tablet' ? 'sizeTablet' : 'sizePhone']}
              </option>
            ))}
          </select>
        </label>
        {opened && (
          <span
            className={`proposal-kind screen-status screen-status-${status}${status === 'new' ? ' proposal-kind-design' : ''}`}
            data-status={status}
          >
            {texts[STATUS_TEXT[status]]}
          </span>
        )}
      </div>
      <Refusal text={error} />
      {screens && screens.length === 0 && <p className="panel-hint">{texts.screensNone}</p>}
      {opened && opened.screen === screen && (
        <div className="screen-actions">
          {before && before.text !== null && !other && (
            <button
              type="button"
              className="button"
              disabled={busy}
              onClick={() => setConfirm('back')}
              data-action="take-back"
            >
              {texts.screenTakeBack}
            </button>
          )}
          {variantsFor(screen, variants).map((v) => (
            <button
              key={v}
              type="button"
              className={other?.name === v ? 'button button-primary' : 'button'}
              disabled={busy}
              onClick={() => (other?.name === v ? setOther(null) : void showVariant(v))}
              data-variant={v}
            >
              {format(texts.screenShowVariant, { name: v })}
            </button>
          ))}
          {other && (
            <button
              type="button"
              className="button button-primary"
              disabled={busy}
              onClick={() => setConfirm('variant')}
              data-action="use-variant"
            >
              {format(texts.screenUseVariant, { name: other.name })}
            </button>
          )}
        </div>
      )}
      {confirm && opened && (
        <div className="confirm-row" role="alertdialog" aria-label={texts.screenConfirmTitle} data-confirm={confirm}>
          <p>
            {confirm === 'back'
              ? format(texts.screenConfirmBack, { path, when })
              : format(texts.screenConfirmVariant, { path, from: `${VARIANTS_DIR}/${other?.name ?? ''}` })}
          </p>
          <div className="row-actions">
            <button
              type="button"
              className="button button-primary"
              disabled={busy}
              onClick={() => void (confirm === 'back' ? before && takeBack(before) : other && chooseVariant(other))}
              data-action="confirm"
            >
              {confirm === 'back' ? texts.screenTakeBack : texts.screenUseVariantShort}
            </button>
            <button type="button" className="button" onClick={() => setConfirm('')}>
              {texts.cancel}
            </button>
          </div>
        </div>
      )}
      <Refusal text={at('back') || at('variant')} />
      {done && (
        <p className="status" role="status" data-done>
          {done}
        </p>
      )}
      {opened && opened.screen === screen && (
        <div className="screen-pair" data-screen-open={screen}>
          <figure className="screen-side" data-side={other ? 'variant' : 'before'}>
            <figcaption>
              {other
                ? format(texts.screenVariant, { name: other.name })
                : before
                  ? format(texts.screenBefore, { when })
                  : texts.screenNoBefore}
            </figcaption>
            {other ? (
              <Drawn
                version={other.version}
                files={files}
                folder={VARIANTS_DIR}
                size={size}
                marks={[]}
                label={other.name}
              />
            ) : opened.then ? (
              <Drawn
                version={opened.then}
                files={files}
                folder={SCREENS_DIR}
                size={size}
                marks={[]}
                label={texts.screenBeforeShort}
              />
            ) : (
              <p className="panel-hint">{before ? texts.screenWasNew : texts.screenNoBeforeHint}</p>
            )}
          </figure>
          <figure className="screen-side" data-side="now">
            <figcaption>{format(texts.screenNow, { n: marks.length })}</figcaption>
            {opened.now !== null ? (
              <Drawn
                version={opened.now}
                files={files}
                folder={SCREENS_DIR}
                size={size}
                marks={marks}
                label={texts.screenNowShort}
              />
            ) : (
              <p className="panel-hint">{texts.screenGone}</p>
            )}
          </figure>
        </div>
      )}
      {screen && (
        <ChangeLinks
          ipc={ipc}
          texts={texts}
          team={team}
          screen={screen}
          changes={changes.find((c) => c.screen === screen) ?? null}
          base={base}
          size={{ w: SIZES[size][0], h: SIZES[size][1] }}
          lang={lang}
        />
      )}
    </section>
  );
}
