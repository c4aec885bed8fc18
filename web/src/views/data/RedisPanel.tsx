// A Redis connection's keys: listed by a pattern a page at a time (the cursor continues it), one
// key's value by its type, a string or a hash edited and saved, a key deleted.
import { useRef, useState } from 'react';
import {
  asRedisValue,
  moreKeys,
  REDIS_SHOWN,
  redisBinary,
  redisCount,
  redisDraft,
  redisEdits,
  redisItems,
  type RedisDraft,
  type RedisKeys,
  type RedisValue,
} from '../../dataStores';
import { format, type Texts } from '../../texts';
import { Confirm } from '../code/Confirm';
import { Refusal, useRefusal } from '../parts';
import { SaveButton, useKept } from './bits';
import type { DataProps } from './types';

function ttlText(texts: Texts, ttl: number): string {
  return ttl < 0 ? texts.dataTtlNone : format(texts.dataTtlSecs, { n: ttl });
}

export function RedisPanel({ ipc, texts, team, conn }: DataProps) {
  const slot = `${team}/${conn.id}/redis`;
  const [pattern, setPattern] = useKept(`${slot}/pattern`, '*');
  const [keys, setKeys] = useKept<RedisKeys | null>(`${slot}/keys`, null);
  const [open, setOpen] = useKept<{ value: RedisValue; draft: RedisDraft } | null>(`${slot}/open`, null);
  const [edit, setEdit] = useKept<RedisDraft>(`${slot}/edit`, null);
  const [note, setNote] = useState('');
  const [deleting, setDeleting] = useState(false);
  const act = useRefusal(texts);
  const args = { team, conn: conn.id };

  const list = (from: number) =>
    void act.run('keys', async () => {
      const answer = await ipc.invoke('db_redis_keys', { ...args, pattern, cursor: from });
      setKeys((have) => moreKeys(have, pattern, from, answer));
    });
  // Only the key clicked last opens: a slow big key answering late does not replace it.
  const reading = useRef(0);
  const read = (key: string) => {
    const mine = ++reading.current;
    void act.run('key', async () => {
      const value = asRedisValue(await ipc.invoke('db_redis_get', { ...args, key }));
      if (mine !== reading.current) return;
      const draft = redisDraft(value);
      setOpen({ value, draft });
      setEdit(draft);
      setNote('');
    });
  };
  const save = () => {
    if (!open) return;
    const edits = redisEdits(open.draft, edit);
    if (edits.length === 0) return setNote(texts.dataNothingChanged);
    void act.run('key', async () => {
      for (const e of edits) await ipc.invoke('db_redis_edit', { ...args, key: open.value.key, ...e });
      setOpen({ ...open, draft: edit });
      setNote(texts.dataSaved);
    });
  };
  const remove = () => {
    if (!open) return;
    void act
      .run('delete', () =>
        ipc.invoke('db_redis_edit', { ...args, action: 'del', key: open.value.key, field: '', value: '' }),
      )
      .then((ok) => {
        if (!ok) return;
        setDeleting(false);
        setKeys((k) => k && { ...k, keys: k.keys.filter((x) => x.key !== open.value.key) });
        setOpen(null);
      });
  };

  return (
    <div className="data-split" data-panel="redis">
      <nav className="data-objects">
        <form
          className="data-filter"
          onSubmit={(e) => {
            e.preventDefault();
            list(0);
          }}
        >
          <input
            className="input data-mono"
            aria-label={texts.dataPattern}
            value={pattern}
            onChange={(e) => setPattern(e.target.value)}
            data-field="pattern"
          />
          <button type="submit" className="button button-small" data-action="db-keys">
            {texts.dataList}
          </button>
        </form>
        <Refusal text={act.at('keys')} />
        {keys && keys.keys.length === 0 && <p className="panel-hint">{texts.dataNoKeys}</p>}
        <ul>
          {keys?.keys.map((k) => (
            <li key={k.key}>
              <button
                type="button"
                className={open?.value.key === k.key ? 'data-object data-object-on' : 'data-object'}
                onClick={() => read(k.key)}
                data-key={k.key}
              >
                {k.key} <span className="faint">· {k.type}</span>
              </button>
            </li>
          ))}
        </ul>
        {keys && keys.cursor !== 0 && (
          <button
            type="button"
            className="button button-small"
            onClick={() => list(keys.cursor)}
            data-action="db-keys-more"
          >
            {texts.dataMoreKeys}
          </button>
        )}
      </nav>
      <div className="data-rows" data-panel="redis-key">
        <Refusal text={act.at('key')} />
        {open && (
          <>
            <header className="data-panel-head">
              <h3 className="data-mono">{open.value.key}</h3>
              <span className="badge">{open.value.type}</span>
              <span className="faint">
                {texts.dataTtl}: {ttlText(texts, open.value.ttl)}
              </span>
              <span className="topbar-spacer" />
              <button
                type="button"
                className="button button-small button-ghost"
                onClick={() => (act.clear(), setDeleting(true))}
                data-action="db-key-delete"
              >
                {texts.dataDeleteKey}
              </button>
            </header>
            {redisCount(open.value) > REDIS_SHOWN && (
              <p className="panel-hint" data-first-shown="">
                {format(texts.dataFirstShown, { shown: REDIS_SHOWN, total: redisCount(open.value) })}
              </p>
            )}
            {edit?.kind === 'string' && (
              <textarea
                className="input data-mono data-value"
                rows={8}
                value={edit.text}
                onChange={(e) => setEdit({ kind: 'string', text: e.target.value })}
                data-field="redis-value"
              />
            )}
            {edit?.kind === 'hash' && (
              <table className="table data-grid">
                <thead>
                  <tr>
                    <th>{texts.dataField}</th>
                    <th>{texts.dataValue}</th>
                  </tr>
                </thead>
                <tbody>
                  {edit.pairs.map(([f, v], i) => (
                    <tr key={i}>
                      <td>
                        <input
                          className="input data-mono"
                          value={f}
                          readOnly={i < (open.draft?.kind === 'hash' ? open.draft.pairs.length : 0)}
                          onChange={(e) =>
                            setEdit({
                              kind: 'hash',
                              pairs: edit.pairs.map((p, j) => (j === i ? [e.target.value, p[1]] : p)),
                            })
                          }
                        />
                      </td>
                      <td>
                        <input
                          className="input data-mono"
                          value={v}
                          onChange={(e) =>
                            setEdit({
                              kind: 'hash',
                              pairs: edit.pairs.map((p, j) => (j === i ? [p[0], e.target.value] : p)),
                            })
                          }
                          data-field={`hash-${f}`}
                        />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
            {edit ? (
              <div className="data-actions">
                {edit.kind === 'hash' && (
                  <button
                    type="button"
                    className="button button-small button-ghost"
                    onClick={() => setEdit({ kind: 'hash', pairs: [...edit.pairs, ['', '']] })}
                  >
                    {texts.dataAddField}
                  </button>
                )}
                <span className="topbar-spacer" />
                <SaveButton note={note} busy={act.busy} onSave={save} action="db-key-save" label={texts.save} />
              </div>
            ) : (
              <>
                <p className="panel-hint" data-binary={redisBinary(open.value) ? '' : undefined}>
                  {redisBinary(open.value) ? texts.dataBinaryValue : texts.dataNotEditable}
                </p>
                <ul className="data-items data-mono">
                  {redisItems(open.value).map((item, i) => (
                    <li key={i}>{item}</li>
                  ))}
                </ul>
              </>
            )}
          </>
        )}
      </div>
      {deleting && open && (
        <Confirm
          name="db-key-delete"
          title={texts.dataDeleteKey}
          text={format(texts.dataDeleteKeyAsk, { key: open.value.key })}
          ok={texts.dataDeleteKey}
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
