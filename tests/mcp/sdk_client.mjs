#!/usr/bin/env node
// The crew server against the official MCP TypeScript SDK client.
//   node tests/mcp/sdk_client.mjs <path of molvane> <expected version> fake|desk
// fake: the SDK client starts the server with a scripted bridge on a loopback port, lists the tools
//   and calls two of them; the bridge checks each request exactly.
// desk: through a running headless desk: the owner writes to the boss, the runner writes the boss's
//   MCP configuration, and the SDK client starts the server from it, lists the tools and calls
//   list_team and message_teammate, whose answers come from the desk's bridge.
// Prints "ok - ..." per check; exits 1 on the first failure.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const [molvane, version, mode] = process.argv.slice(2);
const sdk = join(repo, 'web', 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const { Client } = await import(pathToFileURL(join(sdk, 'client', 'index.js')).href);
const { StdioClientTransport } = await import(pathToFileURL(join(sdk, 'client', 'stdio.js')).href);
const LIMIT_MS = 60_000;

function log(line) {
  process.stdout.write(`mcp_sdk_client: ${line}\n`);
}
class Failure extends Error {}
function check(ok, what) {
  if (!ok) throw new Failure(what);
  log(`ok - ${what}`);
}

async function until(what, test) {
  const end = Date.now() + LIMIT_MS;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Failure(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

// ---- against a scripted bridge --------------------------------------------------------------------

async function againstFakeBridge() {
  const seen = [];
  const answers = {
    '/team': { ok: true, text: 'Boss (boss, idle), Dev (idle)' },
    '/look': { ok: true, text: 'Looked', image: 'iVBORw0KGgo=' },
  };
  const bridge = createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      seen.push({ line: `${req.method} ${req.url} HTTP/${req.httpVersion}`, headers: req.rawHeaders, body });
      res.setHeader('Content-Type', 'text/plain; charset=UTF-8');
      res.end(JSON.stringify(answers[req.url] ?? { ok: false, text: 'not found' }));
    });
  });
  await new Promise((done) => bridge.listen(0, '127.0.0.1', done));
  const client = new Client({ name: 'molvane-sdk-test', version: '1.0.0' });
  try {
    await client.connect(
      new StdioClientTransport({
        command: molvane,
        args: ['--mcp-bridge'],
        env: {
          MOLVANE_PORT: String(bridge.address().port),
          MOLVANE_TOKEN: 'tok',
          MOLVANE_TEAM: 't1',
          MOLVANE_AGENT: 'm2',
          MOLVANE_MEMBER: '1',
          MOLVANE_V: '21',
          MOLVANE_LANG: 'th',
        },
      }),
    );
    const server = client.getServerVersion();
    check(server?.name === 'crew' && server?.version === version, `the server is crew ${version}`);
    const { tools } = await client.listTools();
    check(tools.length === 23, `a plain member is offered 23 tools (got ${tools.length})`);
    check(!tools.some((t) => t.name === 'merge_work' || t.name === 'manage_team'), 'without the boss-only tools');
    check(tools[1].description.startsWith('แสดงรายชื่อสมาชิก'), 'described in the member language');

    const team = await client.callTool({ name: 'list_team', arguments: {} });
    check(team.isError === false && team.content[0].text === answers['/team'].text, 'list_team gives the desk text');
    const request = seen[0];
    check(request.line === 'POST /team HTTP/1.0', `the request line is ${request.line}`);
    check(
      JSON.stringify(request.headers) ===
        JSON.stringify([
          'Host',
          '127.0.0.1',
          'X-Molvane-Team',
          't1',
          'X-Molvane-Agent',
          'm2',
          'X-Molvane-Token',
          'tok',
          'Content-Type',
          'application/json',
          'Content-Length',
          String(Buffer.byteLength(request.body)),
        ]),
      `the headers are exactly Host, the identity, Content-Type and Content-Length (${request.headers.join(' ')})`,
    );
    check(request.body === '{"token":"tok","team":"t1","agent":"m2"}', `the body is the identity alone: ${request.body}`);

    const look = await client.callTool({ name: 'look_at_screen', arguments: { path: 'design/screens/a.html' } });
    check(
      look.content.length === 2 && look.content[0].type === 'image' && look.content[0].mimeType === 'image/png' &&
        look.content[1].text === 'Looked',
      'a picture comes before its text',
    );
    check(
      seen[1].body === '{"path":"design/screens/a.html","size":null,"token":"tok","team":"t1","agent":"m2"}',
      `look_at_screen sends its picked body: ${seen[1].body}`,
    );
  } finally {
    await client.close().catch(() => {});
    bridge.close();
  }
}

// ---- through the desk -------------------------------------------------------------------------------

async function throughTheDesk() {
  const dataDir = mkdtempSync(join(tmpdir(), 'molvane-mcp-sdk-'));
  const project = join(dataDir, 'project');
  mkdirSync(project);
  writeFileSync(
    join(dataDir, 'config.json'),
    JSON.stringify({
      settings: { lang: 'en', claude_path: join(repo, 'tests', 'fakes', 'claude-fake'), gather_secs: 0 },
      teams: [
        {
          id: 't1',
          name: 'Alpha',
          cwd: project,
          boss_id: 'm1',
          agents: [
            { id: 'm1', name: 'Boss', provider: 'claude' },
            { id: 'm2', name: 'Dev', provider: 'claude' },
          ],
        },
      ],
    }),
  );

  const env = {
    ...process.env,
    MOLVANE_DATA_DIR: dataDir,
    MOLVANE_HEADLESS: '1',
    LANG: 'C.UTF-8',
    FAKE_CLAUDE_DIR: join(dataDir, 'fake'),
    FAKE_CLAUDE_PER_MEMBER: '1',
    FAKE_CLAUDE_SCRIPT: join(repo, 'tests', 'fakes', 'claude', 'conversation.jsonl'),
  };
  for (const key of ['DISPLAY', 'WAYLAND_DISPLAY', 'LC_ALL', 'LC_MESSAGES', 'FAKE_CLAUDE_MCP_CALL']) delete env[key];
  const desk = spawn(molvane, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  desk.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((done) => desk.on('exit', done));

  async function post(port, path, body, headers = {}) {
    const res = await fetch(`http://127.0.0.1:${port}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...headers },
      body,
    });
    return res.text();
  }

  let client;
  let code = 0;
  try {
    const [, port, pageToken] = await until('the page address', () =>
      /ui: http:\/\/127\.0\.0\.1:(\d+)\/ui\/\?t=([0-9a-f]+)/.exec(stderr),
    );
    const invoke = async (cmd, args) =>
      JSON.parse(await post(port, '/ui/invoke', JSON.stringify({ cmd, args }), { 'X-Molvane-Token': pageToken }));

    const snapshot = await invoke('get_state', {});
    const bridgePort = /^http:\/\/127\.0\.0\.1:(\d+)\/fs$/.exec(snapshot.value?.fs_base ?? '')?.[1];
    check(bridgePort !== undefined, `the bridge is on a port of its own (${snapshot.value?.fs_base})`);
    const refused = await post(bridgePort, '/send', 'hello');
    check(refused === '{"ok":false,"text":"unauthorized"}', `nothing gets through without a member token: ${refused}`);
    {
      const sent = await invoke('send_user', { team: 't1', agent: 'm1', text: 'Plan the work', attachments: [] });
      check(sent.ok === true, 'the owner writes to the boss');
      // The desk removes the configuration once the turn ends; the fake keeps the copy it started with.
      const configFile = join(dataDir, 'fake', 't1-m1', 'mcp-config');
      const crew = await until('the MCP configuration', () => {
        try {
          return JSON.parse(readFileSync(configFile, 'utf8')).mcpServers.crew;
        } catch {
          return undefined;
        }
      });

      client = new Client({ name: 'molvane-sdk-test', version: '1.0.0' });
      await client.connect(new StdioClientTransport({ command: crew.command, args: crew.args, env: crew.env }));
      const server = client.getServerVersion();
      check(server?.name === 'crew' && server?.version === version, `the server is crew ${version}`);
      check(client.getServerCapabilities()?.tools !== undefined, 'it offers tools');

      const { tools } = await client.listTools();
      check(tools.length === 29, `the boss is offered all 29 tools (got ${tools.length})`);
      check(tools[0].name === 'message_teammate' && tools[28].name === 'approve', 'in their order');
      const upFront = tools.filter((t) => t._meta?.['anthropic/alwaysLoad'] === true).map((t) => t.name);
      check(
        JSON.stringify(upFront) === JSON.stringify(['message_teammate', 'tasks', 'run_checks', 'knowledge']),
        `four tools are loaded up front (${upFront.join(', ')})`,
      );

      const team = await client.callTool({ name: 'list_team', arguments: {} });
      const teamText = team.content?.[0]?.text ?? '';
      check(team.isError === false && teamText.includes('Dev'), `list_team answers from the desk: ${teamText}`);

      const message = await client.callTool({ name: 'message_teammate', arguments: { to: 'Dev', text: 'Start on T1' } });
      check(message.isError === false, `message_teammate reaches the desk: ${message.content?.[0]?.text}`);
      const events = readFileSync(join(dataDir, 'logs', 't1.jsonl'), 'utf8');
      check(
        events.split('\n').some((line) => line.includes('"kind":"msg"') && line.includes('Start on T1')),
        'the message is in the log',
      );
      const refused = await client.callTool({ name: 'no_such_tool', arguments: {} });
      check(refused.isError === true && refused.content[0].text === 'unknown tool no_such_tool', 'unknown tools fail');
    }
  } catch (err) {
    log(`FAIL - ${err instanceof Failure ? err.message : err.stack}`);
    log(`desk stderr:\n${stderr}`);
    code = 1;
  } finally {
    await client?.close().catch(() => {});
    if (desk.exitCode === null) {
      desk.kill('SIGTERM');
      const late = setTimeout(() => desk.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(late);
    }
    rmSync(dataDir, { recursive: true, force: true });
  }
  return code;
}

let status = 0;
try {
  if (mode === 'fake') await againstFakeBridge();
  else if (mode === 'desk') status = await throughTheDesk();
  else throw new Failure(`unknown mode ${mode}`);
} catch (err) {
  log(`FAIL - ${err instanceof Failure ? err.message : err.stack}`);
  status = 1;
}
process.exit(status);
