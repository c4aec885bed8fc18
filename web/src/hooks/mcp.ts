// The MCP servers view's one call of its own (the list itself is part of the configuration).
import type { Ipc } from '../ipcCore';

// The servers Claude's own configuration lists, to add to the team's.
export async function claudeServers(ipc: Pick<Ipc, 'invoke'>): Promise<unknown[]> {
  const found = await ipc.invoke('import_claude_mcp');
  return Array.isArray(found) ? found : [];
}
