// A connection's structure: the design findings by level first, then every table (or collection)
// with its columns, relations and indexes; marked when there were more than could be read.
import { asSchema, checksByLevel } from '../../dataStores';
import { failureText } from '../../offline';
import { format } from '../../texts';
import { Refusal, useLive } from '../parts';
import { ReloadHead } from './bits';
import type { DataProps } from './types';

export function StructurePanel({ ipc, texts, team, conn, shown }: DataProps & { shown: boolean }) {
  // Read once the tab is first shown: the structure of a big database takes a while.
  const schema = useLive(ipc, shown ? `db-schema/${team}/${conn.id}` : '', async () =>
    asSchema(await ipc.invoke('db_schema', { team, conn: conn.id })),
  );
  const s = schema.value;
  const levels = { warn: texts.dataLevelWarn, info: texts.dataLevelInfo } as Record<string, string>;
  return (
    <div className="data-structure" data-panel="structure">
      <ReloadHead label={texts.dataReload} onReload={schema.reload} action="db-schema-reload" />
      <Refusal text={schema.error ? failureText(schema.error, texts) : ''} />
      {s && (
        <>
          <section className="data-findings" data-panel="findings">
            <h3>{texts.dataFindings}</h3>
            {s.checks.length === 0 && <p className="panel-hint">{texts.dataNoFindings}</p>}
            {checksByLevel(s.checks).map((g) => (
              <div key={g.level} className={`data-level data-level-${g.level}`} data-level={g.level}>
                <h4>{levels[g.level] ?? g.level}</h4>
                <ul>
                  {g.checks.map((c, i) => (
                    <li key={i} data-check-table={c.table}>
                      {c.text}
                    </li>
                  ))}
                </ul>
              </div>
            ))}
          </section>
          {s.more && <p className="notice notice-warn">{texts.dataMoreTables}</p>}
          <div className="data-tables">
            {s.tables.map((t) => (
              <article key={t.name} className="data-table-card" data-schema-table={t.name}>
                <h4>
                  {t.name} <span className="badge">{t.kind}</span>
                </h4>
                <table className="table">
                  <tbody>
                    {t.columns.map((c) => (
                      <tr key={c.name}>
                        <td className="data-mono">
                          {c.name}
                          {c.pk && <span className="badge data-pk">{texts.dataPk}</span>}
                        </td>
                        <td className="data-mono faint">{c.type}</td>
                        <td className="faint">
                          {[
                            c.nullable ? texts.dataNullable : '',
                            c.default !== null ? format(texts.dataDefault, { v: c.default }) : '',
                          ]
                            .filter(Boolean)
                            .join(' · ')}
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
                {t.relations.length > 0 && (
                  <>
                    <h5>{texts.dataRelations}</h5>
                    <ul className="data-mono">
                      {t.relations.map((r, i) => (
                        <li key={i}>
                          ({r.columns.join(', ')}) → {r.table} ({r.to.join(', ')})
                        </li>
                      ))}
                    </ul>
                  </>
                )}
                {t.indexes.length > 0 && (
                  <>
                    <h5>{texts.dataIndexes}</h5>
                    <ul className="data-mono">
                      {t.indexes.map((x) => (
                        <li key={x.name}>
                          {x.name} ({x.columns.join(', ')})
                          {x.primary ? ` · ${texts.dataPk}` : x.unique ? ` · ${texts.dataUnique}` : ''}
                        </li>
                      ))}
                    </ul>
                  </>
                )}
              </article>
            ))}
          </div>
        </>
      )}
    </div>
  );
}
