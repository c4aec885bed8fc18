// The data view's calls: one connection's objects, rows, keys, documents and statements, and the
// connections' tests, discovery and passwords. Views take these and keep only what they show.
import { useMemo } from 'react';
import type { ArgsOf, Invoke } from '../commands';
import type { TablePage } from '../data';
import { asSchema } from '../dataStores';
import type { Ipc } from '../ipcCore';
import { useLive } from './live';

type Rest<C extends Parameters<Invoke>[0]> = Omit<ArgsOf<C>, 'team' | 'conn'>;

// The calls on one connection of one project.
export function connCalls(invoke: Invoke, team: string, conn: string) {
  const on = { team, conn };
  return {
    table: async (ask: Rest<'db_table'>) => (await invoke('db_table', { ...on, ...ask })) as TablePage,
    // Under a run id, so that db_stop ends a long count.
    count: (table: string, filter: string, run: string) => invoke('db_count', { ...on, table, filter, run }),
    updateCell: (cell: Rest<'db_update_cell'>) => invoke('db_update_cell', { ...on, ...cell }),
    deleteRow: (row: Rest<'db_delete_row'>) => invoke('db_delete_row', { ...on, ...row }),
    exec: (text: string, run: string) => invoke('db_exec', { ...on, text, run }),
    redisKeys: (pattern: string, cursor: number) => invoke('db_redis_keys', { ...on, pattern, cursor }),
    redisGet: (key: string) => invoke('db_redis_get', { ...on, key }),
    redisEdit: (edit: Rest<'db_redis_edit'>) => invoke('db_redis_edit', { ...on, ...edit }),
    mongoFind: (find: Rest<'db_mongo_find'>) => invoke('db_mongo_find', { ...on, ...find }),
    mongoSave: (collection: string, doc: string) => invoke('db_mongo_save', { ...on, collection, doc }),
    mongoDelete: (collection: string, id: unknown) => invoke('db_mongo_delete', { ...on, collection, id }),
  };
}

export function useConnCalls(ipc: Ipc, team: string, conn: string) {
  return useMemo(() => connCalls(ipc.invoke, team, conn), [ipc, team, conn]);
}

// The calls that name a connection without its project, and the project's discovery.
export function useDataCalls(ipc: Ipc) {
  return useMemo(
    () => ({
      test: (team: string, conn: string) => ipc.invoke('db_test', { team, conn }),
      discover: (team: string) => ipc.invoke('db_discover', { team }),
      setPassword: (conn: string, password: string) => ipc.invoke('db_set_password', { conn, password }),
      hasPassword: (conn: string) => ipc.invoke('db_has_password', { conn }),
      stop: (run: string) => ipc.invoke('db_stop', { run }),
    }),
    [ipc],
  );
}

// A connection's tables and views, kept current by reload.
export function useDbObjects(ipc: Ipc, team: string, conn: string) {
  return useLive(ipc, `db-objects/${team}/${conn}`, () => ipc.invoke('db_objects', { team, conn }));
}

// A connection's structure, read once `shown` first holds (the structure of a big database takes a while).
export function useDbSchema(ipc: Ipc, team: string, conn: string, shown: boolean) {
  return useLive(ipc, shown ? `db-schema/${team}/${conn}` : '', async () =>
    asSchema(await ipc.invoke('db_schema', { team, conn })),
  );
}
