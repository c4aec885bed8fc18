// The MCP servers view's calls of its own (the list itself is part of the configuration).
import type { Ipc } from '../ipcCore';

// The servers Claude's own configuration lists, to add to the team's.
export async function claudeServers(ipc: Pick<Ipc, 'invoke'>): Promise<unknown[]> {
  const found = await ipc.invoke('import_claude_mcp');
  return Array.isArray(found) ? found : [];
}

// The owner trusts a server that came from the cloud; the configuration's event shows it trusted.
export async function trustServer(ipc: Pick<Ipc, 'invoke'>, id: string): Promise<void> {
  await ipc.invoke('mcp_trust_server', { id });
}
