// What the report sections share: a refusal line, a table and a duration as the owner reads it.
import type { ReactNode } from 'react';
import { format, type Texts } from '../../texts';

export function Refusal({ text }: { text: string }) {
  return text ? (
    <p className="page-refusal" role="alert">
      {text}
    </p>
  ) : null;
}

export function duration(ms: number, texts: Texts): string {
  const m = Math.round(ms / 60_000);
  if (m < 60) return format(texts.unitMinutes, { n: m });
  return `${format(texts.unitHours, { n: Math.floor(m / 60) })} ${format(texts.unitMinutes, { n: m % 60 })}`;
}

export function Table({ name, head, rows }: { name: string; head: Array<[string, boolean?]>; rows: ReactNode[][] }) {
  return (
    <table className="table" data-table={name}>
      <thead>
        <tr>
          {head.map(([h, numeric], i) => (
            <th key={i} className={numeric ? 'num' : undefined}>
              {h}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((r, i) => (
          <tr key={i}>
            {r.map((c, j) => (
              <td key={j} className={head[j]?.[1] ? 'num' : undefined}>
                {c}
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}
