import { useEffect } from 'react';
import { projectCards, type MemberCard, type ProjectCard } from '../projects';
import type { PageState } from '../store';
import { stateText } from '../room';
import { countText, type Texts } from '../texts';
import type { MemberStatus } from '../types';
import './AllProjects.css';

function initials(name: string): string {
  const letters = [...name.trim()].filter((ch) => /\p{L}|\p{N}/u.test(ch));
  return (letters[0] ?? '?').toUpperCase();
}

function Member({ member, state, texts }: { member: MemberCard; state?: MemberStatus; texts: Texts }) {
  const phase = state?.running ? 'running' : (state?.queued ?? 0) > 0 ? 'queued' : 'idle';
  return (
    <li className="member">
      <span className="side-avatar">
        <span className="avatar" style={{ backgroundColor: member.color }} aria-hidden="true">
          {initials(member.name)}
        </span>
        <span className={`state-dot state-${phase}`} aria-hidden="true" />
      </span>
      <span className="member-main">
        <span className="member-name">
          {member.name}
          {member.boss && <span className="badge">{texts.boss}</span>}
        </span>
        <span className="member-meta">
          <span className="provider">{member.provider}</span>
          <span className="sep" aria-hidden="true">·</span>
          <span className={member.modelIsDefault ? 'model model-default' : 'model'}>{member.model}</span>
        </span>
      </span>
      {phase !== 'idle' && (
        <span className={`member-state member-state-${phase}`}>{stateText({ running: !!state?.running, queued: state?.queued ?? 0 }, texts)}</span>
      )}
    </li>
  );
}

function Project({ card, status, texts, onOpen }: { card: ProjectCard; status: Record<string, MemberStatus>; texts: Texts; onOpen: () => void }) {
  return (
    <article className="card" data-project={card.id}>
      <header className="card-head">
        <h2 className="card-title">
          <button type="button" className="card-open" onClick={onOpen} title={texts.openRoom}>
            {card.name}
          </button>
        </h2>
        <span className="card-count">{card.memberCount}</span>
      </header>
      <p className={card.hasFolder ? 'folder' : 'folder folder-none'} title={card.hasFolder ? card.folder : undefined}>
        <span className="folder-icon" aria-hidden="true" />
        <span className="visually-hidden">{texts.folder}: </span>
        <span className="folder-path">{card.folder}</span>
      </p>
      {card.members.length > 0 ? (
        <ul className="members" aria-label={texts.members}>
          {card.members.map((m, i) => (
            <Member key={m.id || i} member={m} state={status[`${card.id}/${m.id}`]} texts={texts} />
          ))}
        </ul>
      ) : (
        <p className="members-none">{texts.noMembers}</p>
      )}
    </article>
  );
}

export function AllProjects({
  state,
  texts,
  onRetry,
  onOpen,
}: {
  state: PageState;
  texts: Texts;
  onRetry: () => void;
  onOpen: (project: string) => void;
}) {
  useEffect(() => {
    document.title = `${texts.allProjects} — ${texts.appName}`;
  }, [texts]);

  const status = state.snapshot?.status ?? {};
  const cards = state.phase === 'ready' ? projectCards(state.config, status, texts) : [];

  return (
      <main className="page">
        <div className="page-head">
          <h1>{texts.allProjects}</h1>
          {state.phase === 'ready' && cards.length > 0 && (
            <span className="page-count">{countText(texts, 'projectCount', cards.length)}</span>
          )}
        </div>
        {state.phase === 'loading' && (
          <p className="status" role="status">
            {texts.loading}
          </p>
        )}
        {state.phase === 'failed' && (
          <div className="notice notice-error" role="alert">
            <strong>{texts.loadFailed}</strong>
            <span className="notice-text">{state.error}</span>
            <button type="button" className="button" onClick={onRetry}>
              {texts.retry}
            </button>
          </div>
        )}
        {state.phase === 'ready' && cards.length === 0 && (
          <section className="empty">
            <div className="empty-art" aria-hidden="true" />
            <h2>{texts.emptyTitle}</h2>
            <p>{texts.emptyBody}</p>
          </section>
        )}
        {cards.length > 0 && (
          <section className="grid">
            {cards.map((card, i) => (
              <Project key={card.id || i} card={card} status={status} texts={texts} onOpen={() => onOpen(card.id)} />
            ))}
          </section>
        )}
      </main>
  );
}
