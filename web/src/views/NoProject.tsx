// What a project's view shows while there is no project: the same empty state as the Command Room's.
import type { Texts } from '../texts';
import './StreamView.css';

export function NoProject({ texts }: { texts: Texts }) {
  return (
    <div className="stream-empty" data-empty="no-project">
      <div className="stream-empty-art" aria-hidden="true" />
      <h2>{texts.emptyTitle}</h2>
      <p>{texts.noProjects}</p>
    </div>
  );
}
