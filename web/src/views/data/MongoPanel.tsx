// A MongoDB connection's collections and one collection's documents: found by a JSON filter with
// skip and limit, one opened in a JSON editor and saved (replaced by its _id, or added when it has
// none), or deleted.
import { useRef, useState } from 'react';
import {
  asMongoPage,
  docLine,
  docText,
  exactId,
  filterText,
  hasId,
  parseDoc,
  sameDoc,
  type MongoPage,
} from '../../dataStores';
import { format } from '../../texts';
import { Confirm } from '../code/Confirm';
import { Refusal, useRefusal } from '../parts';
import { SaveButton, useKept } from './bits';
import type { DataProps } from './types';
import { ObjectList } from './RowsPanel';

export function MongoPanel(props: DataProps) {
  const { ipc, texts, team, conn } = props;
  const slot = `${team}/${conn.id}/mongo`;
  const [collection, setCollection] = useKept(`${slot}/collection`, '');
  const [filter, setFilter] = useKept(`${slot}/filter`, '');
  const [skip, setSkip] = useKept(`${slot}/skip`, 0);
  const [limit, setLimit] = useKept(`${slot}/limit`, 50);
  const [page, setPage] = useKept<MongoPage | null>(`${slot}/page`, null);
  // The document in the editor: its text as typed, and the one it was opened from (null: new).
  const [editor, setEditor] = useKept<{ text: string; from: Record<string, unknown> | null } | null>(
    `${slot}/editor`,
    null,
  );
  const [bad, setBad] = useState('');
  const [note, setNote] = useState('');
  const [deleting, setDeleting] = useState(false);
  const act = useRefusal(texts);
  const args = { team, conn: conn.id };

  // Only the last find shows: a slow one answering late does not replace it.
  const finding = useRef(0);
  const find = (name = collection, from = skip) => {
    const f = filterText(filter);
    if (f === null) return setBad(texts.dataBadFilter);
    setBad('');
    const mine = ++finding.current;
    void act.run('find', async () => {
      const answer = await ipc.invoke('db_mongo_find', { ...args, collection: name, filter: f, skip: from, limit });
      if (mine === finding.current) setPage(asMongoPage(answer));
    });
  };
  const save = () => {
    if (!editor) return;
    const parsed = parseDoc(editor.text);
    if ('problem' in parsed)
      return setBad(
        parsed.problem === 'badJson' ? format(texts.dataBadJson, { detail: parsed.detail }) : texts.dataNotObject,
      );
    setBad('');
    void act.run('save', async () => {
      const said = await ipc.invoke('db_mongo_save', { ...args, collection, doc: parsed.text });
      setNote(String(said));
      // An added document has its _id only in the database: it is edited again from the list, as
      // a second save of this text would add a copy. One whose _id came out inexact is opened
      // again from the list to be deleted.
      setEditor(hasId(parsed.doc) ? { text: editor.text, from: exactId(parsed.doc) ? parsed.doc : null } : null);
      find();
    });
  };
  const remove = () => {
    const id = editor?.from?._id;
    if (id === undefined) return;
    void act
      .run('delete', () => ipc.invoke('db_mongo_delete', { ...args, collection, id }))
      .then((ok) => {
        if (!ok) return;
        setDeleting(false);
        setEditor(null);
        find();
      });
  };
  const shownTo = page ? page.skip + page.docs.length : 0;

  return (
    <div className="data-split">
      <ObjectList
        {...props}
        title={texts.dataCollections}
        chosen={collection}
        onChoose={(name) => {
          setCollection(name);
          setSkip(0);
          setEditor(null);
          setNote('');
          find(name, 0);
        }}
      />
      <div className="data-rows" data-panel="mongo">
        {collection && (
          <form
            className="data-filter"
            onSubmit={(e) => {
              e.preventDefault();
              find();
            }}
          >
            <label className="field-label" htmlFor="data-mongo-filter">
              {texts.dataMongoFilter}
            </label>
            <input
              id="data-mongo-filter"
              className="input data-mono"
              value={filter}
              placeholder="{}"
              onChange={(e) => setFilter(e.target.value)}
              data-field="mongo-filter"
            />
            <label className="field-label" htmlFor="data-skip">
              {texts.dataSkip}
            </label>
            <input
              id="data-skip"
              className="input data-num"
              type="number"
              min={0}
              value={skip}
              onChange={(e) => setSkip(Math.max(0, Number(e.target.value) || 0))}
            />
            <label className="field-label" htmlFor="data-limit">
              {texts.dataLimit}
            </label>
            <input
              id="data-limit"
              className="input data-num"
              type="number"
              min={1}
              max={200}
              value={limit}
              onChange={(e) => setLimit(Math.min(200, Math.max(1, Number(e.target.value) || 1)))}
            />
            <button type="submit" className="button button-small" data-action="db-docs-find">
              {texts.dataFindDocs}
            </button>
            <button
              type="button"
              className="button button-small button-ghost"
              onClick={() => (setNote(''), setEditor({ text: '{\n  \n}', from: null }))}
              data-action="db-doc-new"
            >
              {texts.dataNewDoc}
            </button>
          </form>
        )}
        <Refusal text={act.at('find') || (editor ? '' : bad)} />
        {!editor && note && (
          <p className="status" data-note="">
            {note}
          </p>
        )}
        {page && (
          <>
            <p className="panel-hint" data-range="">
              {page.docs.length === 0
                ? texts.dataNoDocs
                : format(texts.dataDocCount, { from: page.skip + 1, to: shownTo, total: page.total })}
            </p>
            <ul className="data-docs">
              {page.docs.map((d, i) => (
                <li key={i}>
                  <button
                    type="button"
                    className={sameDoc(editor?.from, d) ? 'data-doc data-object-on' : 'data-doc'}
                    onClick={() => (setNote(''), setBad(''), setEditor({ text: docText(d), from: d }))}
                    data-doc={i}
                  >
                    {docLine(d)}
                  </button>
                </li>
              ))}
            </ul>
          </>
        )}
        {editor && (
          <section className="data-editor" data-panel="mongo-doc">
            <textarea
              className="input data-mono data-value"
              rows={12}
              spellCheck={false}
              value={editor.text}
              onChange={(e) => setEditor({ ...editor, text: e.target.value })}
              data-field="mongo-doc"
            />
            <p className="panel-hint">{texts.dataDocHint}</p>
            <Refusal text={bad || act.at('save')} />
            <div className="data-actions">
              {editor.from && hasId(editor.from) && (
                <button
                  type="button"
                  className="button button-ghost"
                  onClick={() => (act.clear(), setDeleting(true))}
                  data-action="db-doc-delete"
                >
                  {texts.dataDeleteDoc}
                </button>
              )}
              <span className="topbar-spacer" />
              <SaveButton note={note} busy={act.busy} onSave={save} action="db-doc-save" label={texts.save} />
            </div>
          </section>
        )}
      </div>
      {deleting && editor?.from && (
        <Confirm
          name="db-doc-delete"
          title={texts.dataDeleteDoc}
          text={format(texts.dataDeleteDocAsk, { id: JSON.stringify(editor.from._id) })}
          ok={texts.dataDeleteDoc}
          cancel={texts.cancel}
          busy={act.busy}
          refusal={act.at('delete')}
          onOk={remove}
          onClose={() => setDeleting(false)}
        />
      )}
    </div>
  );
}
