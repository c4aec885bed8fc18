// The palette (Ctrl+K): one box that finds projects, members, the current project's files and
// tasks, and the commands, by a few letters; arrows choose, Enter opens, Escape closes.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { usePaletteSources } from '../hooks/settings';
import type { Invoke } from '../ipcCore';
import {
  moveChoice,
  paletteItems,
  rankItems,
  type CommandKind,
  type PaletteCommand,
  type PaletteItem,
  type PaletteKind,
} from '../palette';
import { teamsOf } from '../room';
import type { PageState } from '../store';
import { format, type TextKey, type Texts } from '../texts';
import { keysText } from './Shortcuts';
import './forms.css';
import './Palette.css';

const KIND_TEXT: Record<Exclude<PaletteKind, 'command'>, TextKey> = {
  project: 'kindProject',
  member: 'kindMember',
  file: 'kindFile',
  task: 'kindTask',
};
const COMMAND_TEXT: Record<CommandKind, TextKey> = {
  view: 'kindView',
  settings: 'kindSettings',
  action: 'kindAction',
};

// A row's label: what it is, and for a command what it does.
function kindText(item: PaletteItem, texts: Texts): string {
  return item.kind === 'command' ? texts[COMMAND_TEXT[item.commandKind ?? 'action']] : texts[KIND_TEXT[item.kind]];
}

export function Palette({
  state,
  texts,
  invoke,
  team,
  extra,
  onClose,
  onPick,
}: {
  state: PageState;
  texts: Texts;
  invoke: Invoke;
  team: string;
  extra: PaletteCommand[];
  onClose: () => void;
  onPick: (item: PaletteItem) => void;
}) {
  const [query, setQuery] = useState('');
  const [chosen, setChosen] = useState(0);
  const { menu, files, tasks, reading, failed } = usePaletteSources(invoke, team, texts);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);

  // Focus goes back where it was once the palette closes.
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    input.current?.focus();
    return () => before?.focus?.();
  }, []);

  const items = useMemo(() => {
    const commands: PaletteCommand[] = [
      ...menu.filter((m) => m.id !== 'palette').map((m) => ({ id: m.id, label: m.label, keys: m.keys, group: m.menu })),
      ...extra,
    ];
    const teams = teamsOf(state.config).map((t) => ({ id: t.id, name: t.name, agents: t.agents }));
    return paletteItems({ teams, team, files, tasks, commands });
  }, [menu, extra, state.config, team, files, tasks]);
  const ranked = useMemo(() => rankItems(items, query), [items, query]);
  const at = Math.min(chosen, Math.max(0, ranked.length - 1));

  useEffect(() => {
    list.current?.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: 'nearest' });
  }, [at, ranked]);

  const open = (item: PaletteItem | undefined) => {
    if (!item) return;
    onClose();
    onPick(item);
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      setChosen(moveChoice(at, ranked.length, e.key === 'ArrowDown' ? 1 : -1));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      open(ranked[at]?.item);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    }
  };

  const optionId = (i: number) => `palette-option-${i}`;
  return (
    <div className="dialog-backdrop palette-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="palette" role="dialog" aria-modal="true" aria-label={texts.paletteTitle} data-dialog="palette">
        <input
          ref={input}
          className="input palette-input"
          role="combobox"
          aria-expanded="true"
          aria-controls="palette-list"
          aria-activedescendant={ranked.length ? optionId(at) : undefined}
          aria-label={texts.paletteTitle}
          placeholder={texts.palettePlaceholder}
          value={query}
          spellCheck={false}
          autoComplete="off"
          onChange={(e) => {
            setQuery(e.target.value);
            setChosen(0);
          }}
          onKeyDown={onKey}
        />
        <ul className="palette-list" id="palette-list" role="listbox" ref={list} aria-label={texts.paletteTitle}>
          {ranked.map(({ item }, i) => (
            <li
              key={item.key}
              id={optionId(i)}
              role="option"
              aria-selected={i === at}
              className={i === at ? 'palette-option palette-option-chosen' : 'palette-option'}
              data-kind={item.kind}
              data-command-kind={item.commandKind}
              data-key={item.key}
              onMouseMove={() => i !== at && setChosen(i)}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => open(item)}
            >
              <span className="palette-kind">{kindText(item, texts)}</span>
              <span className="palette-main">
                <span className="palette-title">{item.title}</span>
                {item.detail && <span className="palette-detail">{item.detail}</span>}
              </span>
              {item.keys && <kbd className="palette-keys">{keysText(item.keys)}</kbd>}
            </li>
          ))}
        </ul>
        {ranked.length === 0 && query.trim() !== '' && (
          <p className="palette-none" data-palette-none="">
            {format(texts.paletteNone, { q: query.trim() })}
          </p>
        )}
        <footer className="palette-foot">
          <span>{texts.paletteHint}</span>
          {reading && <span data-palette-reading="">{texts.paletteFilesLoading}</span>}
          {failed && <span className="palette-failed">{format(texts.paletteFilesFailed, { error: failed })}</span>}
        </footer>
      </div>
    </div>
  );
}
