// Adding or editing one member of a project.
import { useEffect, useState } from 'react';
import { modelSuggestions } from '../accounts';
import { lacksRepository, setIsolated, useModelCatalogue } from '../hooks/projects';
import type { Invoke } from '../ipcCore';
import { failureText } from '../offline';
import { pathsKey, toolFinding, type ProgramChecks, type Tools } from '../programs';
import { providerLabel } from '../projects';
import {
  addMember,
  EFFORTS,
  memberDraft,
  memberProblem,
  PERMISSIONS,
  PROVIDERS,
  updateMember,
  workspaceChange,
  type MemberDraft,
} from '../setup';
import { format, type Texts } from '../texts';
import type { Config, Settings, Team } from '../types';
import { effortWord, permissionWord } from '../words';
import { Check, Dialog, Failure, Field } from './Dialog';
import type { Save } from './ProjectDialog';

export function MemberDialog({
  config,
  team,
  memberId,
  texts,
  save,
  onClose,
  invoke,
  programs,
  settings,
  onOpenGit,
}: {
  config: Config;
  team: Team;
  memberId: string; // '' for a new member
  texts: Texts;
  save: Save;
  onClose: () => void;
  invoke: Invoke;
  programs: ProgramChecks;
  settings: Settings | undefined;
  onOpenGit?: (team: string) => void; // shows Code → Git, where a repository is started
}) {
  const agent = memberId ? team.agents?.find((a) => a.id === memberId) : undefined;
  const [draft, setDraft] = useState<MemberDraft>(() => {
    const d = memberDraft(team, agent);
    // The first member leads the team.
    if (!agent && !(team.agents?.length ?? 0)) d.boss = true;
    return d;
  });
  const [tried, setTried] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState('');
  const [failureTitle, setFailureTitle] = useState(texts.saveFailed);
  // The member once saved: a new member that was saved but whose workspace was refused is edited from then on.
  const [savedId, setSavedId] = useState(memberId);
  // What `set_isolated` answered; the dialog then only closes.
  const [notice, setNotice] = useState('');
  // Switching off was refused (a repository with unpushed commits, say): the owner may confirm.
  const [offRefused, setOffRefused] = useState(false);
  // Switching on was refused because the project has no repository yet: the owner is offered the place to start one.
  const [noRepo, setNoRepo] = useState(false);
  // Suggestions only: without the list the model is typed as before.
  const catalogue = useModelCatalogue(invoke);
  // The chosen provider's program, from the page's one check of these paths.
  const pathKey = pathsKey(settings);
  const [tools, setTools] = useState<Tools | null>(() => programs.current(pathKey));
  useEffect(() => {
    let live = true;
    programs.check(pathKey).then(
      (t) => live && setTools(t),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [programs, pathKey]);
  const programMissing = draft.provider !== 'acp' && toolFinding(tools, draft.provider).kind === 'missing';
  const suggestions = modelSuggestions(catalogue, draft.provider);
  const set = (change: Partial<MemberDraft>) => setDraft((d) => ({ ...d, ...change }));
  const problem = memberProblem(team, draft, savedId);
  // A word the list does not know is kept as it was set.
  const known = PERMISSIONS[draft.provider] ?? [''];
  const permissions = known.includes(draft.permission) ? known : [...known, draft.permission];
  const permission = draft.permission;

  const fail = (title: string, err: unknown) => {
    setFailureTitle(title);
    setFailure(failureText(err, texts));
  };

  // The same step as the workspace command: the worktree made (or closed) and the member's folder set,
  // or the refusal shown with the box as the member really is.
  const switchWorkspace = async (id: string, change: 'on' | 'off', confirm: boolean) => {
    setOffRefused(false);
    setNoRepo(false);
    try {
      const answer = await setIsolated(invoke, team.id, id, change === 'on', confirm);
      if (answer) setNotice(answer);
      else onClose();
    } catch (err) {
      fail(texts.workspaceFailed, err);
      set({ isolated: change === 'off' });
      if (change === 'off') setOffRefused(true);
      else if (onOpenGit) setNoRepo(await lacksRepository(invoke, team.id));
    }
  };

  const submit = async () => {
    setTried(true);
    if (problem || busy) return;
    setBusy(true);
    setFailure('');
    try {
      const current = savedId ? team.agents?.find((a) => a.id === savedId) : undefined;
      const change = workspaceChange(current, draft);
      let id = savedId;
      if (savedId) {
        await save(updateMember(config, team.id, savedId, draft));
      } else {
        const added = addMember(config, team.id, draft);
        id = added.id;
        // Its own before the answer: the saved config can come back first, and the new member must
        // not then read as another with the same name.
        setSavedId(id);
        try {
          await save(added.config);
        } catch (err) {
          setSavedId(savedId);
          throw err;
        }
      }
      if (change) await switchWorkspace(id, change, false);
      else onClose();
    } catch (err) {
      fail(texts.saveFailed, err);
    } finally {
      setBusy(false);
    }
  };

  const confirmOff = async () => {
    if (busy) return;
    setBusy(true);
    setFailure('');
    await switchWorkspace(savedId, 'off', true);
    setBusy(false);
  };

  return (
    <Dialog
      title={savedId ? texts.editMember : texts.addMember}
      name="member"
      onClose={onClose}
      foot={
        notice ? (
          <button type="button" className="button button-primary" onClick={onClose} data-action="member-done">
            {texts.done}
          </button>
        ) : (
          <>
            <button type="button" className="button" onClick={onClose}>
              {texts.cancel}
            </button>
            {offRefused && (
              <button
                type="button"
                className="button button-danger"
                disabled={busy}
                onClick={() => void confirmOff()}
                data-action="workspace-off-anyway"
              >
                {texts.workspaceOffAnyway}
              </button>
            )}
            <button
              type="button"
              className="button button-primary"
              disabled={busy}
              onClick={() => void submit()}
              data-action="save-member"
            >
              {busy ? texts.saving : texts.save}
            </button>
          </>
        )
      }
    >
      <form
        className="form form-grid"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <Field label={texts.memberName} name="member-name" error={tried && problem ? texts[problem] : ''}>
          <input className="input" value={draft.name} onChange={(e) => set({ name: e.target.value })} />
        </Field>
        <Field label={texts.memberRole} hint={texts.memberRoleHint} name="member-role">
          <input className="input" value={draft.role} onChange={(e) => set({ role: e.target.value })} />
        </Field>
        <Field label={texts.provider} name="member-provider">
          <select
            className="input"
            value={draft.provider}
            onChange={(e) => set({ provider: e.target.value, permission: '' })}
          >
            {PROVIDERS.map((p) => (
              <option key={p} value={p}>
                {p === 'acp' ? 'ACP agent' : providerLabel({ provider: p })}
              </option>
            ))}
          </select>
        </Field>
        {programMissing && (
          <p className="notice notice-warn form-wide" role="status" data-notice="program-missing">
            {format(texts.programMissing, { program: providerLabel({ provider: draft.provider }) })}
          </p>
        )}
        {draft.provider === 'acp' && (
          <Field label={texts.acpAgent} name="member-acp">
            <input
              className="input mono"
              value={draft.acp}
              onChange={(e) => set({ acp: e.target.value })}
              spellCheck={false}
            />
          </Field>
        )}
        <Field label={texts.model} hint={texts.modelHint} name="member-model">
          <input
            className="input mono"
            value={draft.model}
            onChange={(e) => set({ model: e.target.value })}
            spellCheck={false}
            list="member-models"
          />
          <datalist id="member-models">
            {suggestions.map((m) => (
              <option key={m.id} value={m.id}>
                {m.label}
              </option>
            ))}
          </datalist>
        </Field>
        <Field label={texts.effort} name="member-effort">
          <select
            className="input"
            value={EFFORTS.includes(draft.effort) ? draft.effort : ''}
            onChange={(e) => set({ effort: e.target.value })}
          >
            {EFFORTS.map((e) => (
              <option key={e} value={e}>
                {effortWord(e, texts)}
              </option>
            ))}
          </select>
        </Field>
        <Field label={texts.permission} name="member-permission">
          <select className="input" value={permission} onChange={(e) => set({ permission: e.target.value })}>
            {permissions.map((p) => (
              <option key={p} value={p} title={p || undefined}>
                {permissionWord(p, texts)}
              </option>
            ))}
          </select>
        </Field>
        <div className="form-wide">
          <Check label={texts.makeBoss} checked={draft.boss} onChange={(boss) => set({ boss })} name="member-boss" />
          <Check
            label={texts.isolated}
            checked={draft.isolated}
            onChange={(isolated) => {
              setOffRefused(false);
              set({ isolated });
            }}
            name="member-isolated"
          />
        </div>
        <button type="submit" hidden />
      </form>
      {notice && (
        <p className="notice dialog-notice" role="status" data-notice="workspace">
          {notice}
        </p>
      )}
      {failure && (
        <Failure
          title={failureTitle}
          text={failure}
          onDismiss={() => setFailure('')}
          dismiss={texts.dismiss}
          action={
            noRepo && onOpenGit
              ? { label: texts.openGitStart, name: 'open-git', onClick: () => onOpenGit(team.id) }
              : undefined
          }
        />
      )}
    </Dialog>
  );
}
