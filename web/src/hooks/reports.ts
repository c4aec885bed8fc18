// The calls of Usage and the reports: tokens by day for all projects and one, the work report of a
// period, the team doctor, insights and the audit export. Each answer is for the inputs asked
// about, and is read again when the desk is reached after it was not.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Ipc } from '../ipcCore';
import { failureText } from '../offline';
import {
  doctorRowsOf,
  insightsOf,
  periodOf,
  usageAllOf,
  usageReportOf,
  weekOf,
  workReportOf,
  type DoctorRow,
  type Insights,
  type WorkReport,
} from '../reports';
import type { Texts } from '../texts';
import { useLoad } from './call';

// All projects' usage and one project's, over the last `days`; a member's turn that ends adds its
// usage, so the reports are read again then.
export function useUsage(ipc: Ipc, team: string, days: number, texts: Texts) {
  const all = useLoad(
    JSON.stringify([days]),
    async () => usageAllOf(await ipc.invoke('usage_all', { days })),
    texts,
    ipc,
  );
  const one = useLoad(
    JSON.stringify([team, days]),
    async () => usageReportOf(await ipc.invoke('usage_report', { team, days })),
    texts,
    ipc,
  );
  const { reload: reloadOne } = one;
  const { reload: reloadAll } = all;
  useEffect(
    () =>
      ipc.listen('event', (record) => {
        if (record?.kind !== 'usage') return;
        reloadAll();
        if (record.team === team) reloadOne();
      }),
    [ipc, team, reloadAll, reloadOne],
  );
  return { all, one };
}

// The work report of the period from `from` to `to` (as typed), made when the project changes, when
// `make` is called and when the desk is reached again. Only the newest request's answer shows: an
// earlier one, of another project or period, may come later.
export function useWorkReport(ipc: Ipc, team: string, from: string, to: string, texts: Texts) {
  const [report, setReport] = useState<{ team: string; value: WorkReport } | null>(null);
  const [error, setError] = useState('');
  const asked = useRef(0);
  const inputs = useRef({ from, to, texts });
  inputs.current = { from, to, texts };
  const make = useCallback(() => {
    const { from, to, texts } = inputs.current;
    const p = periodOf(from, to);
    if (!p) return setError(texts.periodBad);
    setError('');
    const n = ++asked.current;
    ipc.invoke('work_report', { team, from: p.from, to: p.to }).then(
      (v) => n === asked.current && setReport({ team, value: workReportOf(v) }),
      (err) => n === asked.current && setError(failureText(err, inputs.current.texts)),
    );
  }, [ipc, team]);
  useEffect(make, [make]);
  useEffect(() => ipc.onConnection?.((up) => up && make()), [ipc, make]);
  // Another project's report is never shown under this one's name.
  return { shown: report?.team === team ? report.value : null, error, make };
}

// The team doctor's findings and the week's figures.
export function useDoctor(ipc: Ipc, team: string, texts: Texts) {
  const rows = useLoad<DoctorRow[]>(
    JSON.stringify([team]),
    async () => doctorRowsOf(await ipc.invoke('doctor_scan', { team })),
    texts,
    ipc,
  );
  const week = useLoad(
    JSON.stringify([team]),
    async () => weekOf(await ipc.invoke('doctor_week', { team })),
    texts,
    ipc,
  );
  return { rows, week };
}

export const useInsights = (ipc: Ipc, team: string, hours: number, texts: Texts) =>
  useLoad<Insights>(
    JSON.stringify([team, hours]),
    async () => insightsOf(await ipc.invoke('team_insights', { team, hours })),
    texts,
    ipc,
  );

export function auditCalls(ipc: Ipc) {
  return {
    // Answers the file the export was saved to.
    exportTo: async (team: string, days: number) => {
      const p = await ipc.invoke('audit_export', { team, days });
      return typeof p === 'string' ? p : '';
    },
    reveal: (path: string) => ipc.invoke('reveal_report', { path }),
  };
}
