// The project settings dialog: the project's own fields in config.json, its members, and the two
// application-wide limits that shape every member's conversation.
import { useState } from 'react';
import { useWorktreeBranches } from '../hooks/projects';
import type { Invoke } from '../ipcCore';
import { failureText } from '../offline';
import { programMissing, type ProgramChecks } from '../programs';
import { useProgramTools } from '../hooks/programs';
import { ProgramMissingBadge } from '../views/parts';
import { providerLabel } from '../projects';
import { ACCESS_LEVELS, expandHome, homeOf, projectProblem, removeMember, removeProject, hasWorkspace } from '../setup';
import type { PageState } from '../store';
import { format, type Texts } from '../texts';
import { Check, Dialog, Failure, Field } from './Dialog';
import { MemberDialog } from './MemberDialog';
import { CloudTeam } from '../views/CloudTeam';
import { ProgressPage } from '../views/Progress';
import { TeamRoom } from '../views/Sharing';
import type { Save } from './ProjectDialog';
import { applyDraft, draftOf, NUMBERS, type Draft } from './projectDraft';

export type Section = 'general' | 'members' | 'commands' | 'limits' | 'sharing' | 'progress' | 'cloud';

const ACCESS_TEXT: Record<string, 'accessAsk' | 'accessFiles' | 'accessWork'> = {
  '': 'accessAsk',
  files: 'accessFiles',
  work: 'accessWork',
};

export function ProjectSettings({
  state,
  teamId,
  initial,
  texts,
  save,
  onClose,
  onRemoved,
  invoke,
  programs,
  onOpenGit,
}: {
  state: PageState;
  teamId: string;
  initial: Section;
  texts: Texts;
  save: Save;
  onClose: () => void;
  onRemoved: () => void;
  invoke: Invoke;
  programs: ProgramChecks;
  onOpenGit?: (team: string) => void; // leaves the settings for Code → Git
}) {
  const team = state.config.teams?.find((t) => t.id === teamId);
  const tools = useProgramTools(programs, state.config.settings);
  const [section, setSection] = useState<Section>(initial);
  // The project may reach the page just after the dialog opens (a new one's config event).
  const [edited, setDraft] = useState<Draft | null>(null);
  const draft = edited ?? (team ? draftOf(team, state.config) : null);
  const [member, setMember] = useState<string | null>(null); // '' = a new one
  const [confirm, setConfirm] = useState<{ kind: 'project' } | { kind: 'member'; id: string; name: string } | null>(
    null,
  );
  const [failure, setFailure] = useState('');
  const [bad, setBad] = useState('');
  const [folderProblem, setFolderProblem] = useState('');
  const [busy, setBusy] = useState(false);
  // The branch of each member with a worktree, asked again whenever a member's workspace changes.
  const members = team?.agents ?? [];
  const workspaces = members.map((a) => (hasWorkspace(a) ? `${a.id}:${a.cwd}` : '')).join('|');
  const branches = useWorktreeBranches(
    invoke,
    teamId,
    section === 'members' && !!workspaces.replaceAll('|', ''),
    workspaces,
  );
  if (!team || !draft) return null;
  const set = (change: Partial<Draft>) => {
    setDraft({ ...draft, ...change });
    if (bad && bad in change) setBad('');
    if (folderProblem && ('name' in change || 'cwd' in change)) setFolderProblem('');
  };
  const home = homeOf(state.snapshot?.data_dir ?? '');

  const submit = async () => {
    if (busy) return;
    const cwd = expandHome(draft.cwd, home);
    const problem = projectProblem(state.config, { name: draft.name, cwd }, team.id);
    if (problem) {
      setSection('general');
      setFolderProblem(texts[problem]);
      return;
    }
    setFolderProblem('');
    const applied = applyDraft(state.config, team.id, { ...draft, cwd });
    if ('bad' in applied) {
      setBad(applied.bad);
      setSection('limits');
      return;
    }
    setBad('');
    setBusy(true);
    setFailure('');
    try {
      await save(applied.config);
      onClose();
    } catch (err) {
      setFailure(failureText(err, texts));
    } finally {
      setBusy(false);
    }
  };

  const removeNow = async () => {
    if (!confirm) return;
    setFailure('');
    try {
      if (confirm.kind === 'project') {
        await save(removeProject(state.config, team.id));
        onRemoved();
      } else {
        await save(removeMember(state.config, team.id, confirm.id));
      }
      setConfirm(null);
    } catch (err) {
      setFailure(failureText(err, texts));
    }
  };

  const numberField = (key: (typeof NUMBERS)[number], label: string, hint?: string) => (
    <Field label={label} hint={hint} error={bad === key ? texts.notNumber : ''} name={key}>
      <input
        className="input mono"
        inputMode="numeric"
        value={draft[key]}
        onChange={(e) => set({ [key]: e.target.value })}
      />
    </Field>
  );

  const sections: Array<[Section, string]> = [
    ['general', texts.settingsGeneral],
    ['members', texts.settingsMembers],
    ['commands', texts.settingsCommands],
    ['limits', texts.settingsLimits],
    ['sharing', texts.settingsSharing],
    ['progress', texts.settingsProgress],
    ['cloud', texts.settingsCloud],
  ];
  const agents = team.agents ?? [];

  return (
    <>
      <Dialog
        title={`${texts.projectSettings} · ${team.name || texts.unnamedProject}`}
        name="project-settings"
        wide
        onClose={onClose}
        foot={
          <>
            <button
              type="button"
              className="button button-quiet-danger foot-left"
              onClick={() => setConfirm({ kind: 'project' })}
              data-action="remove-project"
            >
              {texts.removeProject}
            </button>
            <button type="button" className="button" onClick={onClose}>
              {texts.cancel}
            </button>
            <button
              type="button"
              className="button button-primary"
              disabled={busy}
              onClick={() => void submit()}
              data-action="save-project"
            >
              {busy ? texts.saving : texts.save}
            </button>
          </>
        }
      >
        <div className="settings">
          <nav className="settings-nav">
            {sections.map(([id, label]) => (
              <button
                key={id}
                type="button"
                className={id === section ? 'settings-tab settings-tab-current' : 'settings-tab'}
                aria-current={id === section ? 'true' : undefined}
                onClick={() => setSection(id)}
                data-section={id}
              >
                {label}
              </button>
            ))}
          </nav>
          <div className="settings-pane">
            {confirm && (
              <div className="notice notice-warn dialog-notice" role="alertdialog">
                <span className="confirm-text">
                  {confirm.kind === 'project'
                    ? format(texts.removeProjectConfirm, { name: team.name || texts.unnamedProject })
                    : format(texts.removeMemberConfirm, { name: confirm.name })}
                </span>
                <button
                  type="button"
                  className="button button-small button-danger"
                  onClick={() => void removeNow()}
                  data-action="confirm-remove"
                >
                  {texts.remove}
                </button>
                <button type="button" className="button button-small" onClick={() => setConfirm(null)}>
                  {texts.cancel}
                </button>
              </div>
            )}
            {failure && (
              <Failure
                title={texts.saveFailed}
                text={failure}
                onDismiss={() => setFailure('')}
                dismiss={texts.dismiss}
              />
            )}
            {section === 'sharing' && (
              <TeamRoom team={team.id} texts={texts} invoke={invoke} lang={state.lang} connected={state.connected} />
            )}
            {section === 'progress' && (
              <ProgressPage
                team={team.id}
                texts={texts}
                invoke={invoke}
                lang={state.lang}
                connected={state.connected}
              />
            )}
            {section === 'cloud' && (
              <CloudTeam team={team.id} texts={texts} invoke={invoke} lang={state.lang} connected={state.connected} />
            )}
            {section === 'general' && (
              <div className="form">
                <Field
                  label={texts.projectName}
                  name="name"
                  error={folderProblem === texts.nameMissing ? folderProblem : ''}
                >
                  <input className="input" value={draft.name} onChange={(e) => set({ name: e.target.value })} />
                </Field>
                <Field
                  label={texts.projectFolder}
                  hint={texts.folderHint}
                  name="folder"
                  error={folderProblem !== texts.nameMissing ? folderProblem : ''}
                >
                  <input
                    className="input mono"
                    value={draft.cwd}
                    onChange={(e) => set({ cwd: e.target.value })}
                    spellCheck={false}
                  />
                </Field>
                <Field label={texts.brief} hint={texts.briefHint} name="brief">
                  <textarea
                    className="input"
                    rows={4}
                    value={draft.brief}
                    onChange={(e) => set({ brief: e.target.value })}
                  />
                </Field>
                <Field label={texts.rules} hint={texts.rulesHint} name="rules">
                  <textarea
                    className="input"
                    rows={4}
                    value={draft.rules}
                    onChange={(e) => set({ rules: e.target.value })}
                  />
                </Field>
              </div>
            )}
            {section === 'members' && (
              <div className="members-pane">
                {agents.length === 0 && <p className="faint">{texts.noMembersYet}</p>}
                <ul className="member-list">
                  {agents.map((a) => (
                    <li
                      key={a.id}
                      className="member-line"
                      data-member={a.id}
                      data-missing={programMissing(tools, a.provider || 'claude') ? 'yes' : undefined}
                    >
                      <span
                        className="avatar avatar-small"
                        style={{ backgroundColor: a.color || '#7c8cff' }}
                        aria-hidden="true"
                      >
                        {(a.name || '?').slice(0, 1).toUpperCase()}
                      </span>
                      <span className="member-line-main">
                        <span className="member-line-name">
                          {a.name}
                          {team.boss_id === a.id && <span className="badge">{texts.boss}</span>}
                          {programMissing(tools, a.provider || 'claude') && (
                            <ProgramMissingBadge provider={a.provider || 'claude'} texts={texts} />
                          )}
                        </span>
                        <span className="member-line-meta">
                          {[
                            a.role,
                            format(texts.memberProviderCount, {
                              provider: providerLabel(a),
                              model: a.model || texts.defaultModel,
                            }),
                            branches[a.id] ? format(texts.memberBranch, { branch: branches[a.id] }) : '',
                          ]
                            .filter(Boolean)
                            .join(' · ')}
                        </span>
                      </span>
                      <button type="button" className="button button-small" onClick={() => setMember(a.id)}>
                        {texts.edit}
                      </button>
                      <button
                        type="button"
                        className="button button-small button-quiet-danger"
                        onClick={() => setConfirm({ kind: 'member', id: a.id, name: a.name })}
                      >
                        {texts.remove}
                      </button>
                    </li>
                  ))}
                </ul>
                <button
                  type="button"
                  className="button button-primary"
                  onClick={() => setMember('')}
                  data-action="add-member"
                >
                  {texts.addMember}
                </button>
              </div>
            )}
            {section === 'commands' && (
              <div className="form">
                {(
                  [
                    ['run_cmd', texts.runCmd, 'npm run dev', texts.runCmdHint],
                    ['check_cmd', texts.checkCmd, 'npm test', texts.checkCmdHint],
                    ['staging_cmd', texts.deployStaging, '', texts.deployStagingHint],
                    ['live_cmd', texts.deployLive, '', texts.deployLiveHint],
                    ['rollback_cmd', texts.deployRollback, '', texts.deployRollbackHint],
                  ] as const
                ).map(([key, label, example, hint]) => (
                  <Field key={key} label={label} name={key} hint={hint}>
                    <input
                      className="input mono"
                      value={draft[key]}
                      placeholder={example}
                      onChange={(e) => set({ [key]: e.target.value })}
                      spellCheck={false}
                    />
                  </Field>
                ))}
              </div>
            )}
            {section === 'limits' && (
              <div className="form form-grid">
                <Field label={texts.access} name="access">
                  <select
                    className="input"
                    value={ACCESS_LEVELS.includes(draft.access) ? draft.access : ''}
                    onChange={(e) => set({ access: e.target.value })}
                  >
                    {ACCESS_LEVELS.map((a) => (
                      <option key={a} value={a}>
                        {texts[ACCESS_TEXT[a]]}
                      </option>
                    ))}
                  </select>
                </Field>
                <span />
                {numberField('budget_day', texts.budgetDay, texts.budgetHint)}
                {numberField('budget_month', texts.budgetMonth, texts.budgetHint)}
                {numberField('context_cap', texts.contextCap, texts.contextCapHint)}
                {numberField('gather_secs', texts.gatherSecs, texts.gatherHint)}
                <div className="form-wide">
                  <Check
                    label={texts.autopilot}
                    hint={texts.autopilotHint}
                    checked={draft.autopilot}
                    onChange={(autopilot) => set({ autopilot })}
                    name="autopilot"
                  />
                </div>
                {numberField('autopilot_max', texts.autopilotMax)}
              </div>
            )}
          </div>
        </div>
      </Dialog>
      {member !== null && (
        <MemberDialog
          config={state.config}
          team={team}
          memberId={member}
          texts={texts}
          save={save}
          onClose={() => setMember(null)}
          invoke={invoke}
          programs={programs}
          settings={state.config.settings}
          onOpenGit={onOpenGit}
        />
      )}
    </>
  );
}
