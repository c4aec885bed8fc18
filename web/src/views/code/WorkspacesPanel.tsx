import type { CodePanelProps } from './panels';

export function WorkspacesPanel({ texts }: CodePanelProps) {
  return <p className="status">{texts.codePanelLater}</p>;
}
