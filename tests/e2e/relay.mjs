// The page's bridge object carried over HTTP to a real brindlecast-bridge: each page load
// opens one server-sent event stream, for which the server starts its own bridge tool.
// Calls go to the tool as request lines (POST); everything the tool writes (replies and
// `job-progress` events) comes back on the stream in the tool's own order, so a job's events
// still arrive before its reply. The content policy's connect source, the page's own origin,
// allows both requests.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

/**
 * The server side: `route` plugs into the page server; `useEnvironment` sets the
 * environment of the bridge tool started for the next page load.
 */
export function bridgeRelay(bridgePath) {
  const sessions = new Map();
  let environment = process.env;
  let lastSession = 0;

  function openSession(response) {
    const session = String(++lastSession);
    const tool = spawn(bridgePath, [], { env: environment, stdio: ['pipe', 'pipe', 'inherit'] });
    sessions.set(session, tool);
    response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
    response.write(`event: session\ndata: ${session}\n\n`);
    // Each output line is one JSON object without a line break, so it fits one data field.
    createInterface({ input: tool.stdout }).on('line', (line) => response.write(`data: ${line}\n\n`));
    tool.on('exit', () => {
      sessions.delete(session);
      response.end();
    });
    // The page went away: the tool stops its jobs, deleting their partial outputs.
    response.on('close', () => tool.kill('SIGTERM'));
  }

  function forwardCall(request, response, session) {
    const tool = sessions.get(session);
    if (tool === undefined) {
      response.writeHead(404).end();
      return;
    }
    let line = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => { line += chunk; });
    request.on('end', () => {
      tool.stdin.write(`${line}\n`);
      response.writeHead(204).end();
    });
  }

  return {
    useEnvironment(env) {
      environment = env;
    },
    route(request, response, url) {
      if (url.pathname === '/bridge/events' && request.method === 'GET') {
        openSession(response);
        return true;
      }
      if (url.pathname === '/bridge/calls' && request.method === 'POST') {
        forwardCall(request, response, url.searchParams.get('session'));
        return true;
      }
      return false;
    },
  };
}

/**
 * Runs in the page before its script: `window.__brindlecast__` over the relay. The native
 * dialog is the one part the test plays: its answers queue up on `window.__fake.dialogs`,
 * where the harness's `addFiles` and `chooseFolder` put them.
 */
export function installRelayBridge() {
  const pending = new Map();
  const listeners = new Map();
  let lastId = 0;

  function deliver(output) {
    if ('event' in output) {
      for (const handler of listeners.get(output.event) ?? []) handler(output.payload);
      return;
    }
    const call = pending.get(output.id);
    pending.delete(output.id);
    if ('ok' in output) call.resolve(output.ok);
    else call.reject(output.err);
  }

  const session = new Promise((resolve) => {
    const stream = new EventSource('/bridge/events');
    stream.addEventListener('session', (event) => resolve(event.data));
    stream.addEventListener('message', (event) => deliver(JSON.parse(event.data)));
    // A reconnect would start a second tool that knows none of the calls made so far.
    stream.addEventListener('error', () => stream.close());
  });

  window.__fake = { dialogs: [] };
  window.__brindlecast__ = {
    async invoke(command, args) {
      const id = ++lastId;
      const reply = new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
      // The reply may arrive before the call's own request has finished; until it is returned,
      // a refusal must not count as unhandled.
      reply.catch(() => undefined);
      const sent = await fetch(`/bridge/calls?session=${await session}`, {
        method: 'POST',
        body: JSON.stringify({ id, cmd: command, args }),
      });
      if (!sent.ok) throw `The relay refused the call (HTTP ${sent.status}).`;
      return reply;
    },
    listen(event, handler) {
      const handlers = listeners.get(event) ?? new Set();
      handlers.add(handler);
      listeners.set(event, handlers);
      return () => handlers.delete(handler);
    },
    async openDialog() {
      return window.__fake.dialogs.shift() ?? null;
    },
  };
}
