import type { CodePanelProps } from './panels';

export function RunPanel({ texts }: CodePanelProps) {
  return <p className="status">{texts.codePanelLater}</p>;
}
