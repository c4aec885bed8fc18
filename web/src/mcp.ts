// The MCP servers of the configuration as the page edits them. Secret values never reach the
// screen: the form shows each one masked and a masked value left as it is keeps the saved value.
import type { Config } from './types';

export const MASK = '••••';

export interface McpServer {
  id: string;
  name: string;
  command: string;
  args: string[];
  env: Record<string, string>;
  url: string;
  [key: string]: unknown;
}

export function asServers(config: Config): McpServer[] {
  const list = Array.isArray(config.mcp_servers) ? config.mcp_servers : [];
  return list
    .filter((s): s is Record<string, unknown> => !!s && typeof s === 'object')
    .map((s) => ({
      ...s,
      id: typeof s.id === 'string' ? s.id : '',
      name: typeof s.name === 'string' ? s.name : '',
      command: typeof s.command === 'string' ? s.command : '',
      args: Array.isArray(s.args) ? s.args.filter((a): a is string => typeof a === 'string') : [],
      env:
        s.env && typeof s.env === 'object'
          ? Object.fromEntries(Object.entries(s.env as object).filter(([, v]) => typeof v === 'string'))
          : {},
      url: typeof s.url === 'string' ? s.url : '',
    }));
}

// NAME=•••• lines; a key without a value stays empty.
export function maskedEnv(env: Record<string, string>): string {
  return Object.entries(env)
    .map(([k, v]) => `${k}=${v ? MASK : ''}`)
    .join('\n');
}

// The environment of the form's lines: a masked value keeps the one saved before; a line without
// "=" or with an empty name is an error (its text).
export function parseEnv(text: string, before: Record<string, string>): Record<string, string> | string {
  const out: Record<string, string> = {};
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    const at = line.indexOf('=');
    const key = at > 0 ? line.slice(0, at).trim() : '';
    if (!key) return line;
    const value = line.slice(at + 1);
    out[key] = value === MASK ? (before[key] ?? '') : value;
  }
  return out;
}

// An id from the name, unlike every id taken.
export function serverId(name: string, taken: string[]): string {
  const base =
    name
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-+|-+$/g, '') || 'server';
  let id = base;
  for (let n = 2; taken.includes(id); n++) id = `${base}-${n}`;
  return id;
}

// Imported servers added to those there: one whose name is already listed is left out.
export function mergeImported(have: McpServer[], imported: unknown[]): McpServer[] {
  const out = [...have];
  for (const s of asServers({ mcp_servers: imported })) {
    if (out.some((x) => x.name === s.name)) continue;
    out.push({
      ...s,
      id: serverId(
        s.id || s.name,
        out.map((x) => x.id),
      ),
    });
  }
  return out;
}

// A server that came with a project from the cloud and waits for the owner's trust: no member's
// turn gets it until then.
export function untrusted(server: McpServer): boolean {
  return server.untrusted === true;
}

export function withServers(config: Config, servers: McpServer[]): Config {
  return { ...config, mcp_servers: servers };
}
