#!/usr/bin/env node
// The tool-calling half of the fake Claude: reads the MCP configuration file that Claude's command
// line names (--mcp-config), starts its "crew" server exactly as the file gives it (command, args,
// env over the inherited environment), shakes hands as an MCP client, lists the tools and makes the
// one call of $FAKE_CLAUDE_MCP_CALL ({"agent": member id or absent, "name", "arguments"}, or a list of
// them: the first one for this member). Prints {"server", "tools", "result"} as one JSON line. Does
// nothing for a member other than "agent".
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const LIMIT_MS = 60_000;

function fail(why) {
  process.stderr.write(`claude-mcp-call: ${why}\n`);
  process.exit(1);
}

const args = process.argv.slice(2);
const at = args.indexOf('--mcp-config');
if (at < 0 || at + 1 >= args.length) fail('no --mcp-config on the command line');
const crew = JSON.parse(readFileSync(args[at + 1], 'utf8')).mcpServers?.crew;
if (!crew) fail('no crew server in the MCP configuration');
const given = JSON.parse(process.env.FAKE_CLAUDE_MCP_CALL || '{}');
const call = [given].flat().find((c) => !c.agent || crew.env?.MOLVANE_AGENT === c.agent);
if (!call) process.exit(0);

const server = spawn(crew.command, crew.args ?? [], {
  env: { ...process.env, ...(crew.env ?? {}) },
  stdio: ['pipe', 'pipe', 'inherit'],
});
server.on('error', (err) => fail(`could not start ${crew.command}: ${err.message}`));
const timer = setTimeout(() => fail('no answer from the crew server in time'), LIMIT_MS);

const waiting = new Map();
createInterface({ input: server.stdout }).on('line', (line) => {
  const message = JSON.parse(line);
  const answer = waiting.get(message.id);
  if (answer) {
    waiting.delete(message.id);
    answer(message);
  }
});

let next = 1;
function request(method, params) {
  const id = next++;
  server.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
  return new Promise((done) => waiting.set(id, done));
}

const hello = await request('initialize', {
  protocolVersion: '2025-06-18',
  capabilities: {},
  clientInfo: { name: 'claude-fake', version: '0' },
});
server.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
const list = await request('tools/list', {});
const result = await request('tools/call', { name: call.name, arguments: call.arguments });
server.stdin.end();
await new Promise((done) => server.on('exit', done));
clearTimeout(timer);
process.stdout.write(
  JSON.stringify({
    server: hello.result?.serverInfo,
    tools: (list.result?.tools ?? []).map((t) => t.name),
    result: result.result ?? result.error,
  }) + '\n',
);
