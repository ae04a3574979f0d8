import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import type { Plugin } from 'vite';

/** The hash source the window puts in its policy, and the matching integrity value. */
export function sha256Source(bytes: Buffer): string {
  return `sha256-${createHash('sha256').update(bytes).digest('base64')}`;
}

function filesUnder(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [path];
  });
}

/** The window embeds exactly a document, one module script and one stylesheet. */
function checkAssetSet(files: string[]): void {
  const scripts = files.filter((file) => file.endsWith('.js'));
  const sheets = files.filter((file) => file.endsWith('.css'));
  if (files.length !== 3 || scripts.length !== 1 || sheets.length !== 1 || !files.includes('index.html')) {
    throw new Error(`expected index.html, one script and one stylesheet, got: ${files.join(', ')}`);
  }
}

/**
 * Module scripts are always fetched same-origin with CORS; Vite's crossorigin
 * attributes add nothing there and only risk trouble under a custom scheme.
 */
function withIntegrity(html: string, scriptPath: string, integrity: string): string {
  const tag = `<script type="module" integrity="${integrity}" src="/${scriptPath}"></script>`;
  const updated = html
    .replace(/<script type="module"[^>]*><\/script>/, tag)
    .replace(/ crossorigin(="[^"]*")?/g, '');
  if (!updated.includes(tag)) throw new Error('module script tag not found in index.html');
  return updated;
}

function reportSizes(outDir: string, files: string[]): void {
  for (const file of files) {
    const bytes = readFileSync(join(outDir, file));
    const brotli = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
    console.log(`${file.padEnd(32)} ${String(bytes.length).padStart(8)} B raw ${String(brotli.length).padStart(8)} B brotli`);
  }
}

/** Stamps the module script's integrity into the document and reports the asset sizes. */
export function finishAssets(): Plugin {
  return {
    name: 'brindlecast-finish-assets',
    apply: 'build',
    writeBundle(options) {
      const outDir = options.dir;
      if (!outDir) throw new Error('the build needs an output directory');
      const files = filesUnder(outDir).map((path) => relative(outDir, path));
      checkAssetSet(files);
      const script = files.find((file) => file.endsWith('.js'))!;
      const htmlPath = join(outDir, 'index.html');
      const integrity = sha256Source(readFileSync(join(outDir, script)));
      writeFileSync(htmlPath, withIntegrity(readFileSync(htmlPath, 'utf8'), script, integrity));
      reportSizes(outDir, files);
    },
  };
}
