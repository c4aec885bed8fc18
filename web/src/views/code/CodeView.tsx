// The Code view as far as its terminals, run panel and members' workspaces go: the side bar holds
// the workspaces, the bottom panel the terminals and the run.
import { useState } from 'react';
import type { Ipc } from '../../ipcCore';
import type { PageState } from '../../store';
import type { Texts } from '../../texts';
import { PageHead, pickedTeam, ProjectPick } from '../parts';
import { RunPanel } from './RunPanel';
import { TerminalPanel } from './TerminalPanel';
import { WorkspacesPanel } from './WorkspacesPanel';
import '../Pages.css';
import './CodePanels.css';

type Bottom = 'terminal' | 'run';

export function CodeView({
  state,
  texts,
  ipc,
  team,
  onTeam,
}: {
  state: PageState;
  texts: Texts;
  ipc: Ipc;
  team: string;
  onTeam: (id: string) => void;
}) {
  const shown = pickedTeam(state.config, team);
  const [bottom, setBottom] = useState<Bottom>('terminal');
  const props = { state, texts, ipc, team: shown };
  return (
    <main className="page code-view">
      <PageHead title={texts.code}>
        <ProjectPick config={state.config} team={shown} onTeam={onTeam} texts={texts} />
      </PageHead>
      <div className="code-body">
        <aside className="code-side">
          <WorkspacesPanel {...props} />
        </aside>
        <div className="code-bottom">
          <div className="code-bottom-tabs" role="tablist">
            {(['terminal', 'run'] as const).map((b) => (
              <button
                key={b}
                type="button"
                role="tab"
                aria-selected={bottom === b}
                className={bottom === b ? 'tab tab-current' : 'tab'}
                onClick={() => setBottom(b)}
                data-bottom={b}
              >
                {b === 'terminal' ? texts.termTab : texts.runTab}
              </button>
            ))}
          </div>
          {bottom === 'terminal' ? <TerminalPanel {...props} /> : <RunPanel {...props} />}
        </div>
      </div>
    </main>
  );
}
