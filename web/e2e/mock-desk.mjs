#!/usr/bin/env node
// A stand-in for the headless desk, for working on the page before the real one serves it:
// the same routes, token rule and start-up line. Not used by the tests once the desk is built.
import { createServer } from 'node:http';
import { readFileSync, existsSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join, normalize, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const dataDir = process.env.MOLVANE_DATA_DIR ?? '.';
const token = randomBytes(16).toString('hex');
const configPath = join(dataDir, 'config.json');
let config = existsSync(configPath) ? JSON.parse(readFileSync(configPath, 'utf8')) : {};
const streams = new Set();
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };

function emit(name, payload) {
  for (const res of streams) res.write(`event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`);
}

// The project logs and one scripted turn per message, shaped like the real runner's records.
const logs = new Map();
let nextId = Date.now() * 1000;
const status = {};
const STEP_MS = Number(process.env.MOCK_STEP_MS ?? 60);

function record(team, agent, kind, text, data = {}) {
  const r = { id: nextId++, ts: Date.now(), team, agent, kind, text, data };
  if (!logs.has(team)) logs.set(team, []);
  logs.get(team).push(r);
  emit('event', r);
}

function replyTurn(team, agent) {
  const key = `${team}/${agent}`;
  const steps = [
    () => {
      status[key] = { ...status[key], running: true, queued: 0 };
      record(team, agent, 'status', 'running', { running: true });
    },
    () => record(team, agent, 'prompt', 'Please run the tests', { provider: 'claude', system: 'You are a member of the team.' }),
    () => emit('delta', { team, agent, kind: 'thinking', text: 'The owner wants the tests run.' }),
    () => emit('delta', { team, agent, kind: 'text', text: 'Looking at' }),
    () => emit('delta', { team, agent, kind: 'text', text: 'Looking at the tests' }),
    () => record(team, agent, 'thinking', 'The owner wants the tests run.'),
    () => record(team, agent, 'text', 'Looking at the tests first.'),
    () => record(team, agent, 'tool', 'Bash', { id: 'toolu_1', input: 'npm test', args: { command: 'npm test', description: 'Run the tests' }, sub: false }),
    () => record(team, agent, 'tool_result', '2 passing', { id: 'toolu_1', error: false }),
    () => record(team, agent, 'tool', 'TodoWrite', { id: 'toolu_3', input: '{}', args: { todos: [] }, sub: false }),
    () => record(team, agent, 'todo', '', { items: [{ text: 'Run the tests', status: 'completed' }, { text: 'Fix the login form', status: 'in_progress' }] }),
    () => record(team, agent, 'tool_result', 'Todos have been modified successfully', { id: 'toolu_3', error: false }),
    () => emit('delta', { team, agent, kind: 'text', text: 'All tests' }),
    () => record(team, agent, 'text', 'All tests pass.'),
    () => {
      status[key] = { ...status[key], context: 4104, model: 'claude-sonnet-4-5' };
      record(team, agent, 'usage', '', { turn: { input: 11221, output: 59, cost: 0.0421, ms: 5230, context: 4104, model: 'claude-sonnet-4-5', ai: 'claude' } });
    },
    () => emit('delta', { team, agent, kind: 'end', text: '' }),
    () => {
      status[key] = { ...status[key], running: false };
      record(team, agent, 'status', 'idle', { running: false });
    },
  ];
  steps.forEach((step, i) => setTimeout(step, STEP_MS * (i + 1)));
}

const commands = {
  get_state: () => ({
    config, status, paused: [], approvals: [], questions: [], limits: [], runs: {}, goals: {},
    lang: config.settings?.lang || 'en', fs_base: 'http://127.0.0.1:0/fs/x', data_dir: dataDir, ui_hint: null,
  }),
  get_events: (args) => (logs.get(args.team) ?? []).slice(-args.limit),
  send_user: (args) => {
    record(args.team, args.agent, 'user', args.text, { to: args.agent, attachments: [] });
    replyTurn(args.team, args.agent);
    return null;
  },
  queue_list: () => [],
  prompt_system: () => '',
  shortcuts: () => [
    { id: 'go-home', label: 'All Projects', menu: 'Go', default: 'CmdOrCtrl+0', keys: 'CmdOrCtrl+0' },
    { id: 'go-chat', label: 'Command Room', menu: 'Go', default: 'CmdOrCtrl+1', keys: 'CmdOrCtrl+1' },
  ],
  save_config: (args) => {
    config = args.config;
    emit('config', config);
    return null;
  },
  quit_app: () => {
    setTimeout(() => process.exit(0), 10);
    return null;
  },
};

const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (!url.pathname.startsWith('/ui/')) return res.writeHead(404).end();
  const route = url.pathname.slice(4);
  if (route === 'invoke' || route === 'eval_result') {
    if (req.method !== 'POST' || req.headers['x-molvane-token'] !== token) return res.writeHead(403).end('forbidden');
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      if (route === 'eval_result') return res.writeHead(204).end();
      const { cmd, args } = JSON.parse(body);
      const fn = commands[cmd];
      const answer = fn ? { ok: true, value: fn(args ?? {}) } : { ok: false, error: `Command ${cmd} not found` };
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer));
    });
    return;
  }
  if (route === 'events') {
    if (url.searchParams.get('t') !== token) return res.writeHead(403).end('forbidden');
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write(': hello\n\n');
    streams.add(res);
    req.on('close', () => streams.delete(res));
    return;
  }
  const file = normalize(join(dist, route === '' ? 'index.html' : route));
  if (!file.startsWith(dist) || !existsSync(file)) return res.writeHead(404).end();
  res.writeHead(200, {
    'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
    'Content-Security-Policy': "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; connect-src 'self'",
  });
  res.end(readFileSync(file));
});

server.listen(0, '127.0.0.1', () => {
  process.stderr.write(`ui: http://127.0.0.1:${server.address().port}/ui/?t=${token}\n`);
});
