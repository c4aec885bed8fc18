// What every panel of one connection is handed.
import type { DbConn } from '../../data';
import type { Ipc } from '../../ipcCore';
import type { Texts } from '../../texts';

export interface DataProps {
  ipc: Ipc;
  texts: Texts;
  team: string;
  conn: DbConn;
}
