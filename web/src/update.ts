// What the page shows of Molvane's own updates: the answer of `update_check` and the `update`
// events of an install (the download's progress, the install, the restart).

const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);

export type UpdateView =
  | { kind: 'none' } // nothing to show: off, not checked, or a quiet check found nothing
  | { kind: 'latest'; current: string } // asked from the menu, and this is the newest
  | { kind: 'off'; current: string } // asked from the menu, and this build has no update feed
  | { kind: 'available'; version: string; notes: string }
  | { kind: 'download'; version: string; notes: string; share: number | null }
  | { kind: 'install'; version: string; notes: string }
  | { kind: 'restart'; version: string };

// The check's answer; `asked` when the owner asked from the menu (only then is "up to date" said).
export function checked(answer: unknown, asked: boolean): UpdateView {
  const o = obj(answer);
  if (o.disabled === true) return asked ? { kind: 'off', current: str(o.current) } : { kind: 'none' };
  if (o.available === true && str(o.version))
    return { kind: 'available', version: str(o.version), notes: str(o.notes) };
  return asked ? { kind: 'latest', current: str(o.current) } : { kind: 'none' };
}

// The next view after an `update` event.
export function onUpdateEvent(view: UpdateView, payload: unknown): UpdateView {
  const o = obj(payload);
  const version = 'version' in view ? view.version : str(o.version);
  const notes = 'notes' in view ? view.notes : '';
  switch (str(o.state)) {
    case 'download': {
      const done = num(o.done) ?? 0;
      const total = num(o.total);
      return { kind: 'download', version, notes, share: total ? Math.min(1, done / total) : null };
    }
    case 'install':
      return { kind: 'install', version, notes };
    case 'restart':
      return { kind: 'restart', version: str(o.version) || version };
    default:
      return view;
  }
}
