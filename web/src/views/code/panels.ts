// What every panel of the Code view is given.
import type { Ipc } from '../../ipcCore';
import type { PageState } from '../../store';
import type { Texts } from '../../texts';

export interface CodePanelProps {
  state: PageState;
  texts: Texts;
  ipc: Ipc;
  team: string; // the project shown
}
