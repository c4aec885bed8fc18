import { describe, expect, it } from 'vitest';
import { asServers, MASK, maskedEnv, mergeImported, parseEnv, serverId } from './mcp';

describe('MCP servers', () => {
  it('shows every secret masked and keeps a masked value on save', () => {
    const env = { TOKEN: 's3cret', EMPTY: '' };
    const shown = maskedEnv(env);
    expect(shown).toBe(`TOKEN=${MASK}\nEMPTY=`);
    expect(shown).not.toContain('s3cret');
    expect(parseEnv(shown, env)).toEqual(env);
    expect(parseEnv(`TOKEN=new\nOTHER=${MASK}`, env)).toEqual({ TOKEN: 'new', OTHER: '' });
    expect(parseEnv('URL=a=b', {})).toEqual({ URL: 'a=b' });
    expect(parseEnv('no equals', {})).toBe('no equals');
    expect(parseEnv('=x', {})).toBe('=x');
  });

  it('a value the desk sent masked goes back as it came, and a typed one goes as typed', () => {
    const [server] = asServers({
      mcp_servers: [{ id: 'db', name: 'db', command: 'db', env: { DB_PASSWORD: '<secret>', MODE: '' } }],
    });
    const shown = maskedEnv(server.env);
    expect(shown).toBe(`DB_PASSWORD=${MASK}\nMODE=`);
    expect(parseEnv(shown, server.env)).toEqual({ DB_PASSWORD: '<secret>', MODE: '' });
    expect(parseEnv(`DB_PASSWORD=${MASK}\nMODE=fast\nKEY=typed`, server.env)).toEqual({
      DB_PASSWORD: '<secret>',
      MODE: 'fast',
      KEY: 'typed',
    });
  });

  it('ids come from the name and never repeat', () => {
    expect(serverId('GitHub Tools', [])).toBe('github-tools');
    expect(serverId('GitHub Tools', ['github-tools', 'github-tools-2'])).toBe('github-tools-3');
    expect(serverId('เครื่องมือ', [])).toBe('server');
  });

  it('an import adds only servers whose names are new and keeps unknown keys', () => {
    const have = asServers({
      mcp_servers: [{ id: 'fs', name: 'fs', command: 'npx', args: ['fs'], env: {}, url: '', extra: 1 }],
    });
    expect(have[0].extra).toBe(1);
    const merged = mergeImported(have, [
      { id: 'fs', name: 'fs', command: 'other' },
      { id: 'fs', name: 'files', command: 'x' },
      { id: 'web', name: 'web', url: 'http://127.0.0.1:9/mcp' },
      'junk',
    ]);
    expect(merged.map((s) => [s.id, s.name])).toEqual([
      ['fs', 'fs'],
      ['fs-2', 'files'],
      ['web', 'web'],
    ]);
  });
});
