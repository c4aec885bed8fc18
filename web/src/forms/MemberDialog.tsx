// Adding or editing one member of a project.
import { useEffect, useState } from 'react';
import { asCatalogue, modelSuggestions, type ModelCatalogue } from '../accounts';
import { errorText, type Invoke } from '../ipcCore';
import { providerLabel } from '../projects';
import { addMember, EFFORTS, memberDraft, memberProblem, PERMISSIONS, PROVIDERS, updateMember, type MemberDraft } from '../setup';
import type { Texts } from '../texts';
import type { Config, Team } from '../types';
import { Check, Dialog, Failure, Field } from './Dialog';
import type { Save } from './ProjectDialog';

const EFFORT_TEXT: Record<string, 'effortDefault' | 'effortLow' | 'effortMedium' | 'effortHigh'> = {
  '': 'effortDefault',
  low: 'effortLow',
  medium: 'effortMedium',
  high: 'effortHigh',
};

export function MemberDialog({
  config,
  team,
  memberId,
  texts,
  save,
  onClose,
  invoke,
}: {
  config: Config;
  team: Team;
  memberId: string; // '' for a new member
  texts: Texts;
  save: Save;
  onClose: () => void;
  invoke: Invoke;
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
  const [catalogue, setCatalogue] = useState<ModelCatalogue | null>(null);
  useEffect(() => {
    let live = true;
    // Suggestions only: without the list the model is typed as before.
    invoke('list_models').then(
      (v) => live && setCatalogue(asCatalogue(v)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [invoke]);
  const suggestions = modelSuggestions(catalogue, draft.provider);
  const set = (change: Partial<MemberDraft>) => setDraft((d) => ({ ...d, ...change }));
  const problem = memberProblem(team, draft, memberId);
  // A word the list does not know is kept as it was set.
  const known = PERMISSIONS[draft.provider] ?? [''];
  const permissions = known.includes(draft.permission) ? known : [...known, draft.permission];
  const permission = draft.permission;

  const submit = async () => {
    setTried(true);
    if (problem || busy) return;
    setBusy(true);
    setFailure('');
    try {
      const next = memberId ? updateMember(config, team.id, memberId, draft) : addMember(config, team.id, draft).config;
      await save(next);
      onClose();
    } catch (err) {
      setFailure(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog
      title={memberId ? texts.editMember : texts.addMember}
      name="member"
      onClose={onClose}
      foot={
        <>
          <button type="button" className="button" onClick={onClose}>
            {texts.cancel}
          </button>
          <button type="button" className="button button-primary" disabled={busy} onClick={() => void submit()} data-action="save-member">
            {busy ? texts.saving : texts.save}
          </button>
        </>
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
          <select className="input" value={draft.provider} onChange={(e) => set({ provider: e.target.value, permission: '' })}>
            {PROVIDERS.map((p) => (
              <option key={p} value={p}>
                {p === 'acp' ? 'ACP agent' : providerLabel({ provider: p })}
              </option>
            ))}
          </select>
        </Field>
        {draft.provider === 'acp' && (
          <Field label={texts.acpAgent} name="member-acp">
            <input className="input mono" value={draft.acp} onChange={(e) => set({ acp: e.target.value })} spellCheck={false} />
          </Field>
        )}
        <Field label={texts.model} hint={texts.modelHint} name="member-model">
          <input className="input mono" value={draft.model} onChange={(e) => set({ model: e.target.value })} spellCheck={false} list="member-models" />
          <datalist id="member-models">
            {suggestions.map((m) => (
              <option key={m.id} value={m.id}>
                {m.label}
              </option>
            ))}
          </datalist>
        </Field>
        <Field label={texts.effort} name="member-effort">
          <select className="input" value={EFFORTS.includes(draft.effort) ? draft.effort : ''} onChange={(e) => set({ effort: e.target.value })}>
            {EFFORTS.map((e) => (
              <option key={e} value={e}>
                {texts[EFFORT_TEXT[e]]}
              </option>
            ))}
          </select>
        </Field>
        <Field label={texts.permission} name="member-permission">
          <select className="input" value={permission} onChange={(e) => set({ permission: e.target.value })}>
            {permissions.map((p) => (
              <option key={p} value={p}>
                {p || texts.permissionDefault}
              </option>
            ))}
          </select>
        </Field>
        <div className="form-wide">
          <Check label={texts.makeBoss} checked={draft.boss} onChange={(boss) => set({ boss })} name="member-boss" />
          <Check
            label={texts.isolated}
            hint={memberId ? texts.isolatedFixed : undefined}
            checked={draft.isolated}
            disabled={!!memberId}
            onChange={(isolated) => set({ isolated })}
            name="member-isolated"
          />
        </div>
        <button type="submit" hidden />
      </form>
      {failure && <Failure title={texts.saveFailed} text={failure} onDismiss={() => setFailure('')} dismiss={texts.dismiss} />}
    </Dialog>
  );
}
