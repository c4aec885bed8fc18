// The project's git: where it stands (git_info), commit, pull and push, its identity and remote
// (git_action, git's refusals shown as it gave them), a commit message written by an AI
// (ai_commit_message), and GitHub (gh_status, gh_create) with the members' pull requests.
import { useEffect, useRef, useState } from 'react';
import { Check } from '../../forms/Dialog';
import { format } from '../../texts';
import { Refusal, useLive, useRefusal } from '../parts';
import { asGitInfo } from './codeLists';
import { ImportProject } from './ImportProject';
import { PullRequests } from './PullRequests';
import type { CodePanelProps } from './panels';
import { RowForm, TextBox } from './RowForm';
import { NO_IDENTITY, useGitCalls } from '../../hooks/git';
import { errorText } from '../../ipcCore';

export function GitPanel({
  state,
  texts,
  ipc,
  team,
  onTeam,
  onChanged,
}: CodePanelProps & { onTeam: (id: string) => void; onChanged: () => void }) {
  const calls = useGitCalls(ipc, team);
  const info = useLive(ipc, `git/${team}`, async () => asGitInfo(await calls.info()));
  const gh = useLive(ipc, 'gh', () => calls.ghStatus());
  const [message, setMessage] = useState('');
  // What the owner had typed before the AI's message took its place, to put back.
  const [typed, setTyped] = useState<string | null>(null);
  const [output, setOutput] = useState('');
  const [who, setWho] = useState<{ name: string; email: string } | null>(null);
  const [remote, setRemote] = useState<string | null>(null);
  const [repoName, setRepoName] = useState('');
  const [priv, setPriv] = useState(true);
  const act = useRefusal(texts);
  const git = (action: string, a?: string, b?: string) =>
    act.run('git', async () => {
      setOutput('');
      const out = await calls.action(action, a, b);
      setOutput(out.trim() || texts.codeGitDone);
      info.reload();
      onChanged();
    });
  // Asked once, when git will not commit without a name and e-mail: set for this repository, then
  // the commit goes ahead.
  const [asked, setAsked] = useState<{ name: string; email: string } | null>(null);
  const commit = () =>
    act.run('git', async () => {
      setOutput('');
      let out: string;
      try {
        out = await calls.action('commit', message);
      } catch (err) {
        if (!errorText(err).startsWith(NO_IDENTITY)) throw err;
        setAsked((a) => a ?? { name: info.value?.name ?? '', email: info.value?.email ?? '' });
        return;
      }
      setAsked(null);
      setMessage('');
      setTyped(null);
      setOutput(out.trim() || texts.codeGitDone);
      info.reload();
      onChanged();
    });
  // The ask takes the focus when it opens, on the name.
  const asking = asked !== null;
  const nameField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (asking) nameField.current?.focus();
  }, [asking]);
  const saveAndCommit = async (who: { name: string; email: string }) => {
    if (await act.run('git', () => calls.action('identity', who.name.trim(), who.email.trim()))) await commit();
  };
  const [writing, setWriting] = useState(false);
  const write = async () => {
    setWriting(true);
    await act.run('git', async () => {
      const written = await calls.commitMessage();
      setTyped(message.trim() ? message : null);
      setMessage(written);
    });
    setWriting(false);
  };
  const g = info.value;
  return (
    <div className="code-panel code-git" data-panel="git">
      <Refusal text={info.error} />
      {g && !g.repo && (
        <section className="code-section">
          <p className="status">{g.inside ? format(texts.codeGitInside, { top: g.inside }) : texts.codeNoRepo}</p>
          {!g.inside && g.folder && (
            <button
              type="button"
              className="button button-small button-primary"
              data-action="git-init"
              onClick={() => void git('init')}
            >
              {texts.codeGitInit}
            </button>
          )}
        </section>
      )}
      {g?.repo && (
        <>
          <section className="code-section" data-git-state>
            <span className="code-branch">{format(texts.codeBranch, { branch: g.branch })}</span>
            <span className="code-note">
              {g.remote ? format(texts.codeGitRemote, { remote: g.remote }) : texts.codeGitNoRemote}
              {g.upstream && ` · ${format(texts.codeGitAheadBehind, { ahead: g.ahead, behind: g.behind })}`}
            </span>
            <span className="code-note">{format(texts.codeGitDirty, { n: g.dirty })}</span>
          </section>
          <form
            className="code-section"
            onSubmit={(e) => {
              e.preventDefault();
              void commit();
            }}
          >
            <textarea
              className="input code-commit-message"
              rows={Math.min(8, Math.max(2, message.split('\n').length))}
              value={message}
              readOnly={writing}
              placeholder={texts.codeCommitHint}
              aria-label={texts.codeCommitHint}
              onChange={(e) => {
                setMessage(e.target.value);
                setTyped(null);
              }}
              data-field="commit-message"
            />
            <span className="code-row">
              <button
                type="submit"
                className="button button-small button-primary"
                disabled={act.busy}
                data-action="git-commit"
              >
                {texts.codeCommit}
              </button>
              <button
                type="button"
                className="button button-small"
                disabled={act.busy}
                data-action="ai-commit-message"
                onClick={() => void write()}
              >
                {writing ? texts.codeAiWriting : texts.codeAiMessage}
              </button>
              {typed !== null && (
                <button
                  type="button"
                  className="button button-small button-ghost"
                  data-action="put-back-message"
                  onClick={() => {
                    setMessage(typed);
                    setTyped(null);
                  }}
                >
                  {texts.codeAiPutBack}
                </button>
              )}
              {(['pull', 'push'] as const).map((a) => (
                <button
                  key={a}
                  type="button"
                  className="button button-small"
                  disabled={act.busy}
                  data-action={`git-${a}`}
                  onClick={() => void git(a)}
                >
                  {a === 'pull' ? texts.codePull : texts.codePush}
                </button>
              ))}
            </span>
          </form>
          {asked && (
            <section className="code-section code-git-who" data-ask="git-identity">
              <p className="code-note">{texts.codeGitWhoNeeded}</p>
              <RowForm
                label={texts.codeGitWhoCommit}
                action="git-identity-commit"
                primary
                disabled={act.busy || !asked.name.trim() || !asked.email.trim()}
                onSubmit={() => void saveAndCommit(asked)}
              >
                <TextBox
                  value={asked.name}
                  hint={texts.codeGitName}
                  field="git-name"
                  inputRef={nameField}
                  onChange={(name) => setAsked({ ...asked, name })}
                />
                <TextBox
                  value={asked.email}
                  hint={texts.codeGitEmail}
                  field="git-email"
                  onChange={(email) => setAsked({ ...asked, email })}
                />
              </RowForm>
            </section>
          )}
        </>
      )}
      <Refusal text={act.at('git')} />
      {output && (
        <pre className="code-output" data-git-output>
          {output}
        </pre>
      )}
      {g?.repo && (
        <section className="code-section">
          <h3 className="code-section-head">{texts.codeCommits}</h3>
          <ul className="code-commits">
            {g.commits.map((c) => (
              <li key={c.hash} data-commit={c.hash}>
                <code>{c.hash}</code> {c.subject}
                <span className="code-note">
                  {c.author} · {c.when}
                </span>
              </li>
            ))}
          </ul>
          {who ? (
            <RowForm
              label={texts.save}
              onSubmit={() => void git('identity', who.name, who.email).then((ok) => ok && setWho(null))}
            >
              <TextBox value={who.name} hint={texts.codeGitName} onChange={(name) => setWho({ ...who, name })} />
              <TextBox value={who.email} hint={texts.codeGitEmail} onChange={(email) => setWho({ ...who, email })} />
            </RowForm>
          ) : (
            <button
              type="button"
              className="button button-small button-ghost"
              onClick={() => setWho({ name: g.name, email: g.email })}
            >
              {format(texts.codeGitIdentity, { name: g.name || '—', email: g.email || '—' })}
            </button>
          )}
          {remote !== null ? (
            <RowForm label={texts.save} onSubmit={() => void git('remote', remote).then((ok) => ok && setRemote(null))}>
              <TextBox value={remote} hint={texts.codeGitRemoteHint} onChange={setRemote} />
            </RowForm>
          ) : (
            <button
              type="button"
              className="button button-small button-ghost"
              onClick={() => setRemote(g.remote ?? '')}
            >
              {texts.codeGitSetRemote}
            </button>
          )}
        </section>
      )}
      <section className="code-section" data-github>
        <h3 className="code-section-head">GitHub</h3>
        {gh.value && (
          <p className="code-note">
            {!gh.value.installed
              ? texts.codeGhMissing
              : gh.value.logged_in
                ? format(texts.codeGhUser, { user: gh.value.user ?? '' })
                : texts.codeGhSignedOut}
          </p>
        )}
        {gh.value?.logged_in && g?.repo && !g.remote && (
          <RowForm
            label={texts.codeGhCreate}
            action="gh-create"
            disabled={act.busy}
            onSubmit={() =>
              void act.run('gh', async () => {
                setOutput(await calls.ghCreate(repoName, priv));
                info.reload();
              })
            }
          >
            <TextBox value={repoName} hint={texts.codeGhName} onChange={setRepoName} />
            <Check label={texts.codeGhPrivate} checked={priv} onChange={setPriv} />
          </RowForm>
        )}
        <Refusal text={act.at('gh')} />
      </section>
      {g?.repo && <PullRequests state={state} texts={texts} ipc={ipc} team={team} />}
      <ImportProject texts={texts} ipc={ipc} onTeam={onTeam} />
    </div>
  );
}
