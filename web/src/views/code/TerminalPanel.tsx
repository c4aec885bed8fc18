import type { CodePanelProps } from './panels';

export function TerminalPanel({ texts }: CodePanelProps) {
  return <p className="status">{texts.codePanelLater}</p>;
}
