// A SQL connection's tables and views, and one table's rows a page at a time: sorted by a header,
// filtered by a condition, a cell changed or a row deleted by its key when the table has one. Cell
// changes wait, marked and with the statements they will run, until the owner applies them; the last
// ones applied can be put back.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  afterApplied,
  cellDraft,
  cellText,
  cellWrite,
  editId,
  editStatement,
  firstPage,
  filtered,
  keyText,
  newRunId,
  paged,
  pageRange,
  reverseEdit,
  rowKey,
  sortedBy,
  withEdit,
  type CellEdit,
  type PageAsk,
  type TablePage,
} from '../../data';
import { isOffline } from '../../ipcCore';
import { failureText } from '../../offline';
import { format } from '../../texts';
import { Confirm } from '../code/Confirm';
import { useConnCalls, useDataCalls, useDbObjects } from '../../hooks/data';
import { Refusal, useRefusal } from '../parts';
import { ReloadHead, useKept } from './bits';
import type { DataProps } from './types';

export function ObjectList({
  ipc,
  texts,
  team,
  conn,
  chosen,
  onChoose,
  title,
}: DataProps & { chosen: string; onChoose: (name: string) => void; title: string }) {
  const objects = useDbObjects(ipc, team, conn.id);
  const list = objects.value ?? [];
  return (
    <nav className="data-objects" data-panel="objects" aria-label={title}>
      <ReloadHead label={texts.dataReload} onReload={objects.reload} action="db-objects-reload">
        <h3>{title}</h3>
      </ReloadHead>
      <Refusal text={objects.error ? failureText(objects.error, texts) : ''} />
      {objects.error && !isOffline(objects.error) && (
        <p className="panel-hint" data-hint="conn-check">
          {texts.dataConnCheck}
        </p>
      )}
      {objects.value && list.length === 0 && <p className="panel-hint">{texts.dataNoObjects}</p>}
      <ul>
        {list.map((o) => (
          <li key={o.name}>
            <button
              type="button"
              className={o.name === chosen ? 'data-object data-object-on' : 'data-object'}
              onClick={() => onChoose(o.name)}
              data-object={o.name}
            >
              {o.name}
              {o.kind === 'view' && <span className="faint"> · {texts.dataView}</span>}
            </button>
          </li>
        ))}
      </ul>
    </nav>
  );
}

export function RowsPanel(props: DataProps) {
  const { ipc, texts, team, conn } = props;
  const slot = `${team}/${conn.id}/rows`;
  const [ask, setAsk] = useKept<PageAsk | null>(`${slot}/ask`, null);
  const [filter, setFilter] = useKept(`${slot}/filter`, '');
  const [page, setPage] = useKept<TablePage | null>(`${slot}/page`, null);
  const [editing, setEditing] = useKept<{ row: number; col: number; text: string } | null>(`${slot}/editing`, null);
  const [deleting, setDeleting] = useState<number | null>(null);
  const [edits, setEdits] = useKept<CellEdit[]>(`${slot}/edits`, []);
  const [applied, setApplied] = useKept<{ edits: CellEdit[]; undone: boolean } | null>(`${slot}/applied`, null);
  const act = useRefusal(texts);
  const calls = useConnCalls(ipc, team, conn.id);
  const { run } = act;
  const asked = useRef(0);
  // The sort, filter and page of the rows on show: a page that does not come leaves them as they were.
  const shownAsk = useRef(ask);
  // The table and filter being counted, and the count's run id.
  const counting = useRef('');
  const countRun = useRef('');
  const data = useDataCalls(ipc);

  // Leaving the table (or the filter) stops its count: a count of a huge table would go on.
  const stopCount = useCallback(
    (unless = '') => {
      if (!countRun.current || counting.current === unless) return;
      void data.stop(countRun.current).catch(() => undefined);
      counting.current = '';
      countRun.current = '';
    },
    [data],
  );
  useEffect(() => () => stopCount(), [stopCount]);

  // The row count comes apart from the rows (counting a big table takes longer than its page), once
  // per table and filter: the desk keeps it, and the pages after carry it.
  const countRows = useCallback(
    (shown: PageAsk) => {
      const key = JSON.stringify([shown.table, shown.filter]);
      if (counting.current === key) return;
      stopCount();
      const id = newRunId();
      counting.current = key;
      countRun.current = id;
      void calls
        .count(shown.table, shown.filter, id)
        .then(
          (total) => {
            const now = shownAsk.current;
            if (now && now.table === shown.table && now.filter === shown.filter)
              setPage((p) => (p && p.total === null ? { ...p, total } : p));
          },
          // No count: the range stays open and the pager goes by the rows shown.
          () => undefined,
        )
        .finally(() => {
          if (countRun.current !== id) return;
          counting.current = '';
          countRun.current = '';
        });
    },
    [calls, setPage, stopCount],
  );
  // Back at a table whose count was stopped as the panel left it: counted again.
  const resumed = useRef(false);
  useEffect(() => {
    if (resumed.current) return;
    resumed.current = true;
    const shown = shownAsk.current;
    if (shown && page && page.total === null) countRows(shown);
  }, [page, countRows]);

  const load = useCallback(
    (next: PageAsk) => {
      const mine = ++asked.current;
      setAsk(next);
      void run('rows', async () => {
        const answer = await calls.table(next);
        if (mine !== asked.current) return;
        shownAsk.current = next;
        setPage(answer);
        setEditing(null);
        stopCount(JSON.stringify([next.table, next.filter]));
        if (answer.total === null) countRows(next);
      }).then((ok) => {
        const was = shownAsk.current;
        if (!ok && mine === asked.current && was && was.table === next.table) setAsk(was);
      });
    },
    [run, calls, setAsk, setPage, setEditing, countRows, stopCount],
  );

  // A changed cell joins the edits waiting; nothing is written yet.
  const saveCell = (value: string | null) => {
    if (!editing || !page || !ask) return;
    const key = rowKey(page.columns, page.rows[editing.row]);
    const column = page.columns[editing.col].name;
    const read = page.rows[editing.row][editing.col];
    setEditing(null);
    if (!key) return;
    const held = edits.find((e) => editId(e) === editId({ table: ask.table, key, column }));
    if (!cellWrite(held ? held.value : read, value)) return;
    setEdits(withEdit(edits, { table: ask.table, key, column, was: read, value }));
  };
  // One at a time, in the order made: those applied leave the list even when a later one fails.
  const runEdits = async (list: CellEdit[], after: (done: CellEdit[], left: CellEdit[]) => void) => {
    const done: CellEdit[] = [];
    let left = list;
    try {
      while (left.length) {
        const e = left[0];
        await calls.updateCell({ table: e.table, key: e.key, column: e.column, value: e.value });
        done.push(e);
        left = afterApplied(left.slice(1), e);
      }
    } finally {
      after(done, left);
      if (ask) load(ask);
    }
  };
  const applyEdits = () =>
    void act.run('cell', () =>
      runEdits(edits, (done, left) => {
        // Those made while these ran wait on after them.
        setEdits((now) => [...left, ...now.filter((e) => !edits.includes(e))]);
        if (done.length) setApplied({ edits: done, undone: false });
      }),
    );
  const undoApplied = () => {
    if (!applied || applied.undone) return;
    const back = [...applied.edits].reverse().map(reverseEdit);
    void act.run('cell', () =>
      runEdits(back, (done, left) => {
        if (left.length === 0) setApplied({ ...applied, undone: true });
        else if (done.length) setApplied({ edits: applied.edits.slice(0, left.length), undone: false });
      }),
    );
  };
  const deleteRow = (row: number) => {
    if (!page || !ask) return;
    const key = rowKey(page.columns, page.rows[row]);
    void act
      .run('delete', () => calls.deleteRow({ table: ask.table, key }))
      .then((ok) => {
        if (!ok) return;
        // Changes waiting for the row gone have nothing left to change.
        const gone = JSON.stringify(key);
        setEdits((was) => was.filter((e) => e.table !== ask.table || JSON.stringify(e.key) !== gone));
        setDeleting(null);
        load(ask);
      });
  };

  const range = page ? pageRange(page) : null;
  const shownCols = page ? page.columns.map((c, i) => ({ c, i })).filter(({ c }) => !c.hidden) : [];
  const prev = ask && page ? paged(ask, -1, page.total, page.rows.length) : null;
  const next = ask && page ? paged(ask, 1, page.total, page.rows.length, page.cut === true) : null;
  const cutCells = new Set((page?.cuts ?? []).map(([r, c]) => `${r}/${c}`));
  const held = new Map(edits.map((e) => [editId(e), e]));
  const heldAt = (row: unknown[], column: string) => {
    const key = page && ask ? rowKey(page.columns, row) : null;
    return key && ask ? held.get(editId({ table: ask.table, key, column })) : undefined;
  };
  const deletingKey = deleting !== null && page ? rowKey(page.columns, page.rows[deleting]) : null;

  return (
    <div className="data-split">
      <ObjectList
        {...props}
        title={texts.dataObjects}
        chosen={ask?.table ?? ''}
        onChoose={(table) => {
          setPage(null);
          setFilter('');
          load(firstPage(table));
        }}
      />
      <div className="data-rows" data-panel="rows">
        {ask && (
          <form
            className="data-filter"
            onSubmit={(e) => {
              e.preventDefault();
              load(filtered(ask, filter));
            }}
          >
            <label className="field-label" htmlFor="data-filter">
              {texts.dataFilter}
            </label>
            <input
              id="data-filter"
              className="input data-mono"
              value={filter}
              placeholder={texts.dataFilterPlaceholder}
              onChange={(e) => setFilter(e.target.value)}
              data-field="filter"
            />
            <button type="submit" className="button button-small" data-action="db-filter">
              {texts.dataApply}
            </button>
            {ask.filter && (
              <button
                type="button"
                className="button button-small button-ghost"
                onClick={() => (setFilter(''), load(filtered(ask, '')))}
              >
                {texts.dataClear}
              </button>
            )}
          </form>
        )}
        <Refusal text={act.at('rows') || act.at('cell')} />
        {page && ask && (
          <>
            <p className="panel-hint">{page.editable ? texts.dataEditHint : texts.dataReadOnly}</p>
            {page.cut && (
              <p className="notice notice-warn" data-cut="">
                {texts.dataCut}
              </p>
            )}
            <div className="data-grid-wrap">
              <table className="table data-grid" data-table={ask.table}>
                <thead>
                  <tr>
                    {shownCols.map(({ c }) => (
                      <th
                        key={c.name}
                        aria-sort={ask.order === c.name ? (ask.desc ? 'descending' : 'ascending') : undefined}
                      >
                        <button
                          type="button"
                          className="data-sort"
                          onClick={() => load(sortedBy(ask, c.name))}
                          data-column={c.name}
                        >
                          {c.name}
                          {c.pk && <span className="badge data-pk">{texts.dataPk}</span>}
                          {ask.order === c.name && <span aria-hidden="true">{ask.desc ? ' ▼' : ' ▲'}</span>}
                        </button>
                        <span className="data-col-type">{c.type}</span>
                      </th>
                    ))}
                    {page.editable && <th aria-label={texts.dataDeleteRow} />}
                  </tr>
                </thead>
                <tbody>
                  {page.rows.map((row, r) => (
                    <tr key={r} data-row={r}>
                      {shownCols.map(({ c, i }) =>
                        editing && editing.row === r && editing.col === i ? (
                          <td key={c.name} className="data-cell-edit">
                            <input
                              className="input data-mono"
                              autoFocus
                              value={editing.text}
                              onChange={(e) => setEditing({ ...editing, text: e.target.value })}
                              onKeyDown={(e) => {
                                if (e.key === 'Enter') saveCell(editing.text);
                                if (e.key === 'Escape') setEditing(null);
                              }}
                              data-field="cell"
                            />
                            <button
                              type="button"
                              className="button button-small"
                              disabled={act.busy}
                              onClick={() => saveCell(editing.text)}
                              data-action="db-cell-save"
                            >
                              {texts.save}
                            </button>
                            <button
                              type="button"
                              className="button button-small button-ghost"
                              onClick={() => saveCell(null)}
                            >
                              {texts.dataSetNull}
                            </button>
                          </td>
                        ) : (
                          <CellView
                            key={c.name}
                            value={row[i]}
                            edit={heldAt(row, c.name)}
                            onEdit={
                              page.editable && !cutCells.has(`${r}/${i}`)
                                ? (text) => setEditing({ row: r, col: i, text })
                                : undefined
                            }
                            title={cutCells.has(`${r}/${i}`) ? texts.dataCellCut : undefined}
                            changedTitle={texts.dataCellChanged}
                            column={c.name}
                          />
                        ),
                      )}
                      {page.editable && (
                        <td className="data-row-actions">
                          <button
                            type="button"
                            className="button button-small button-ghost"
                            onClick={() => (act.clear(), setDeleting(r))}
                            data-action="db-row-delete"
                          >
                            {texts.dataDeleteRow}
                          </button>
                        </td>
                      )}
                    </tr>
                  ))}
                </tbody>
              </table>
              {page.rows.length === 0 && <p className="panel-hint">{texts.dataNoRows}</p>}
            </div>
            {edits.length > 0 && (
              <section className="data-edits" data-panel="edits">
                <p className="panel-hint">{texts.dataEditsHint}</p>
                <pre className="data-mono data-edits-text" data-statements="">
                  {edits.map((e) => editStatement(conn.kind, e)).join('\n')}
                </pre>
                <div className="data-edits-actions">
                  <button
                    type="button"
                    className="button button-small button-primary"
                    disabled={act.busy}
                    onClick={applyEdits}
                    data-action="db-edits-apply"
                  >
                    {texts.dataApply}
                  </button>
                  <button
                    type="button"
                    className="button button-small button-ghost"
                    disabled={act.busy}
                    onClick={() => setEdits([])}
                    data-action="db-edits-discard"
                  >
                    {texts.dataDiscard}
                  </button>
                </div>
              </section>
            )}
            {applied && edits.length === 0 && (
              <section className="data-edits" data-panel="applied">
                {applied.undone ? (
                  <p className="panel-hint" data-note="">
                    {texts.dataUndone}
                  </p>
                ) : (
                  <>
                    <p className="panel-hint">{texts.dataAppliedHint}</p>
                    <pre className="data-mono data-edits-text" data-statements="">
                      {[...applied.edits]
                        .reverse()
                        .map((e) => editStatement(conn.kind, reverseEdit(e)))
                        .join('\n')}
                    </pre>
                    <div className="data-edits-actions">
                      <button
                        type="button"
                        className="button button-small"
                        disabled={act.busy}
                        onClick={undoApplied}
                        data-action="db-edits-undo"
                      >
                        {texts.dataUndo}
                      </button>
                    </div>
                  </>
                )}
              </section>
            )}
            <footer className="data-pager">
              {range && (
                <span data-range="">
                  {range.total === null
                    ? format(texts.dataRangeOpen, { from: range.from, to: range.to })
                    : format(texts.dataRange, { from: range.from, to: range.to, total: range.total })}
                </span>
              )}
              <span className="topbar-spacer" />
              <button
                type="button"
                className="button button-small"
                disabled={!prev}
                onClick={() => prev && load(prev)}
                data-action="db-prev"
              >
                {texts.dataPrev}
              </button>
              <button
                type="button"
                className="button button-small"
                disabled={!next}
                onClick={() => next && load(next)}
                data-action="db-next"
              >
                {texts.dataNext}
              </button>
            </footer>
          </>
        )}
      </div>
      {deletingKey && ask && (
        <Confirm
          name="db-row-delete"
          title={texts.dataDeleteRow}
          text={format(texts.dataDeleteRowAsk, { key: keyText(deletingKey), table: ask.table })}
          ok={texts.dataDeleteRow}
          cancel={texts.cancel}
          busy={act.busy}
          refusal={act.at('delete')}
          onOk={() => deleting !== null && deleteRow(deleting)}
          onClose={() => setDeleting(null)}
        />
      )}
    </div>
  );
}

// One cell: what was read, or the change waiting for it, marked.
function CellView({
  value,
  edit,
  onEdit,
  title,
  changedTitle,
  column,
}: {
  value: unknown;
  edit: CellEdit | undefined;
  onEdit: ((text: string) => void) | undefined;
  title: string | undefined;
  changedTitle: string;
  column: string;
}) {
  const shown = edit ? edit.value : value;
  const classes = ['data-cell'];
  if (shown === null) classes.push('data-null');
  if (edit) classes.push('data-cell-changed');
  return (
    <td
      className={classes.join(' ')}
      onClick={onEdit ? () => onEdit(cellDraft(shown)) : undefined}
      title={edit ? `${changedTitle}: ${cellText(value)}` : title}
      data-cell={column}
      data-changed={edit ? '' : undefined}
    >
      {cellText(shown)}
    </td>
  );
}
