import { useEffect } from 'react';
import { projectCards, type MemberCard, type ProjectCard } from '../projects';
import type { PageState } from '../store';
import { countText, type Texts } from '../texts';

function initials(name: string): string {
  const letters = [...name.trim()].filter((ch) => /\p{L}|\p{N}/u.test(ch));
  return (letters[0] ?? '?').toUpperCase();
}

function Member({ member, texts }: { member: MemberCard; texts: Texts }) {
  return (
    <li className="member">
      <span className="avatar" style={{ backgroundColor: member.color }} aria-hidden="true">
        {initials(member.name)}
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
    </li>
  );
}

function Project({ card, texts }: { card: ProjectCard; texts: Texts }) {
  return (
    <article className="card" data-project={card.id}>
      <header className="card-head">
        <h2 className="card-title">{card.name}</h2>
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
            <Member key={m.id || i} member={m} texts={texts} />
          ))}
        </ul>
      ) : (
        <p className="members-none">{texts.noMembers}</p>
      )}
    </article>
  );
}

export function AllProjects({ state, texts, onRetry }: { state: PageState; texts: Texts; onRetry: () => void }) {
  useEffect(() => {
    document.title = `${texts.allProjects} — ${texts.appName}`;
  }, [texts]);

  const cards = state.phase === 'ready' ? projectCards(state.config, state.snapshot?.status ?? {}, texts) : [];

  return (
    <div className="app">
      <header className="topbar">
        <span className="brand">
          <span className="brand-mark" aria-hidden="true" />
          {texts.appName}
        </span>
      </header>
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
              <Project key={card.id || i} card={card} texts={texts} />
            ))}
          </section>
        )}
      </main>
    </div>
  );
}
