// Stand-in receiver service for the wizard's walk-through: answers the status,
// plugin and host preparation requests of one signed-in account, and runs a
// preparation as the real service does: the reply names the request, then
// "hostPrerequisites" events report its progress until it is ready.
//
// world.json beside it is read again for every request, so a test can change
// what the service reports between steps:
//   {"lastConnection": {"codex"|"claude": {"atMs": n, "receiving": bool}},
//    "prerequisites": {"codex"|"claude": snapshot fields before preparation},
//    "stepMs": delay between progress events,
//    "generation" / "policyGeneration": the account generation of the
//    management and of its policy (both "g1" unless given)}
// Every request is appended to requests.jsonl beside it.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const log = (entry) => fs.appendFileSync(path.join(here, 'requests.jsonl'), JSON.stringify(entry) + '\n');
const world = () => {
  try { return JSON.parse(fs.readFileSync(path.join(here, 'world.json'), 'utf8')); } catch { return {}; }
};
const generation = () => world().generation ?? 'g1';
let observed = 1000;
const nextObserved = () => (observed += 10);

const status = () => {
  const hosts = {};
  for (const [host, check] of Object.entries(world().lastConnection || {})) hosts[host] = { lastConnection: check };
  return {
    signedIn: true,
    appAccountMatch: true,
    appAccountState: 'connected',
    management: {
      accountGeneration: generation(),
      policy: { accountGeneration: world().policyGeneration ?? generation(), revision: 3, automaticReplies: true,
                paused: false },
      hosts,
    },
    hostInstallations: {},
  };
};

const readyItems = (host) => host === 'claude'
  ? [{ kind: 'desktopApplication', required: true, state: 'ready' },
     { kind: 'cli', required: true, state: 'ready', version: '2.1.400', source: 'native' },
     { kind: 'sessionPlugin', required: true, state: 'ready' }]
  : [{ kind: 'desktopApplication', required: true, state: 'ready' }];

const prepared = new Set();
const snapshot = (host, fields) => ({
  host, accountGeneration: generation(), observedAtMs: nextObserved(), state: 'idle', phase: 'checking',
  canPrepare: true, items: readyItems(host), ...fields,
});
const current = (host) => prepared.has(host)
  ? snapshot(host, { state: 'ready', phase: 'complete', canPrepare: false })
  : snapshot(host, (world().prerequisites || {})[host] || {});

const send = (line) => process.stdout.write(JSON.stringify(line) + '\n');

const answer = (request) => {
  const params = request.params || {};
  switch (request.method) {
    case 'profiles/autoStart':
    case 'profiles/get':
      return send({ id: request.id, result: status() });
    case 'claude/pluginStatus':
    case 'claude/pluginInstall':
    case 'claude/pluginPrepare':
      return send({ id: request.id, result: { installationState: 'installed', installed: true } });
    case 'hosts/prerequisites':
      return send({ id: request.id, result: current(params.host) });
    case 'hosts/prepare': {
      const ids = { requestId: params.requestId, operationId: '3f1d6c2a-8b4e-4c1a-9d7e-2a5b6c7d8e9f' };
      const before = (world().prerequisites || {})[params.host] || {};
      send({ id: request.id, result: snapshot(params.host, { ...before, ...ids, state: 'running', phase: 'installing', canPrepare: false }) });
      const stepMs = world().stepMs ?? 20;
      setTimeout(() => send({ event: 'hostPrerequisites',
        params: snapshot(params.host, { ...before, ...ids, state: 'running', phase: 'verifying', canPrepare: false }) }), stepMs);
      setTimeout(() => {
        prepared.add(params.host);
        send({ event: 'hostPrerequisites',
          params: snapshot(params.host, { ...ids, state: 'ready', phase: 'complete', canPrepare: false }) });
      }, 2 * stepMs);
      return undefined;
    }
    default:
      return send({ id: request.id, result: {} });
  }
};

log({ kind: 'start', pid: process.pid });
let pending = '';
process.stdin.on('data', (chunk) => {
  pending += chunk.toString('utf8');
  let end;
  while ((end = pending.indexOf('\n')) >= 0) {
    const raw = pending.slice(0, end);
    pending = pending.slice(end + 1);
    let request;
    try { request = JSON.parse(raw); } catch { continue; }
    log({ kind: 'request', id: request.id, method: request.method, params: request.params, raw });
    answer(request);
  }
});
process.stdin.on('end', () => process.exit(0));
