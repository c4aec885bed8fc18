// What each part of the team's controls is handed.
import type { Invoke } from '../ipcCore';
import type { Texts } from '../texts';
import type { Team } from '../types';

export interface ControlProps {
  team: Team;
  texts: Texts;
  lang: string;
  invoke: Invoke;
  onRefresh: () => void;
  onCleared: () => void;
}
