// A tiny static server for the built page that sends the window's content policy.
import { createHash } from 'node:crypto';
import { readFile, readdir } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

async function scriptHashSource(distDir) {
  const scripts = (await readdir(join(distDir, 'assets'))).filter((name) => name.endsWith('.js'));
  if (scripts.length !== 1) throw new Error(`expected one module script in ${distDir}, found ${scripts.length}`);
  const bytes = await readFile(join(distDir, 'assets', scripts[0]));
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

/** The window's policy; with a hash source, also the script source the window adds for the module script. */
export function contentPolicy(origin, hashSource) {
  const policy = `default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: ${origin}`;
  return hashSource === null ? policy : `${policy}; script-src 'self' ${hashSource}`;
}

/** Like the window: the asset itself, then with ".html", then as a folder, then the document. */
async function findAsset(distDir, path) {
  for (const candidate of [path, `${path}.html`, `${path}/index.html`, '/index.html']) {
    const relative = normalize(candidate);
    try {
      return { relative, body: await readFile(join(distDir, relative)) };
    } catch {
      // Not there: try the next form.
    }
  }
  throw new Error(`${distDir} has no index.html`);
}

/**
 * Serves `distDir` on 127.0.0.1 at a free port; resolves with its origin and a close function.
 * A request with the query parameter "plain-policy" gets the policy without the script source.
 * `route(request, response, url)` may answer a request first; it returns whether it did.
 */
export async function serveDist(distDir, route = () => false) {
  const hashSource = await scriptHashSource(distDir);
  let origin = '';
  const server = createServer(async (request, response) => {
    const url = new URL(request.url ?? '/', 'http://localhost');
    if (route(request, response, url)) return;
    const { relative, body } = await findAsset(distDir, url.pathname);
    response.writeHead(200, {
      'Content-Type': CONTENT_TYPES[extname(relative)] ?? 'application/octet-stream',
      'Content-Security-Policy': contentPolicy(origin, url.searchParams.has('plain-policy') ? null : hashSource),
      'X-Content-Type-Options': 'nosniff',
    });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    close: () => new Promise((resolve) => {
      // Streams that a routed request keeps open would hold the server up.
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}
