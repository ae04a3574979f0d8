// Shared set-up for the browser tests: one headless Chromium per test file,
// a fresh context per page, the built page served under the content policy.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { installFakeBridge } from './fake-bridge.mjs';
import { serveDist } from './server.mjs';

const pageDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const distDir = process.env.BRINDLECAST_PAGE_DIST ?? join(pageDir, 'dist');
export const screenshotDir = process.env.BRINDLECAST_SCREENSHOTS ?? join(pageDir, 'test-results', 'screenshots');

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const READY_ENGINE = {
  ok: { ffmpegVersion: 'ffmpeg version 6.0-test', ffprobeVersion: 'ffprobe version 6.0-test', hardwareEncoders: ['h264_vaapi', 'hevc_vaapi'], cores: 4 },
};

/** A small landscape as the core's `thumbnail` would send it: a data: URL of a 160×90 picture. */
export const PICTURE = `data:image/svg+xml,${encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="160" height="90"><rect width="160" height="90" fill="#5b8fb0"/>'
  + '<circle cx="122" cy="28" r="13" fill="#f4d35e"/><path d="M0 90L58 38L98 70L128 52L160 90Z" fill="#2d5a43"/></svg>',
)}`;

/** Runs in the page before its script: keeps every content-policy violation for `done()`. */
function recordPolicyViolations() {
  window.__policyViolations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__policyViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
}

/**
 * Starts the server and the browser before the file's tests and stops them after.
 * The tests of a file share one tab: a new tab costs a renderer process, which
 * is slow on a busy machine, and each test loads the page afresh anyway.
 * `serve` starts the server for the built page; `bridgeScript` runs in the page
 * before its script and sets up `window.__brindlecast__`.
 */
export function useBrowser({ serve = serveDist, bridgeScript = installFakeBridge } = {}) {
  const shared = { problems: [], runs: 0 };
  before(async () => {
    shared.server = await serve(distDir);
    // Playwright gives every launch its own fresh temporary profile.
    shared.browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
    shared.page = await shared.browser.newPage();
    // Fail fast: every wait here is for something the page does at once.
    shared.page.setDefaultTimeout(5000);
    shared.page.on('console', (message) => {
      if (message.type() === 'error' || message.type() === 'warning') shared.problems.push(message.text());
    });
    shared.page.on('pageerror', (error) => shared.problems.push(error.message));
    await shared.page.addInitScript(recordPolicyViolations);
    await shared.page.addInitScript(bridgeScript);
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return {
    /**
     * Loads the page with a fake bridge; `done()` fails on any console error or policy violation
     * but those it is given, which the test caused on purpose. `prepare(page)` runs before the page loads.
     */
    async open(config = { engine: READY_ENGINE }, viewport = { width: 1280, height: 860 }, prepare = async () => {}) {
      const { page } = shared;
      shared.problems = [];
      shared.runs += 1;
      await page.setViewportSize(viewport);
      await prepare(page);
      const setup = JSON.stringify({ run: `${process.pid}-${shared.runs}`, config });
      await page.goto(`${shared.server.origin}/?fake=${encodeURIComponent(setup)}`);
      await page.locator('.app-header').waitFor();
      return {
        page,
        async done(expected = []) {
          const problems = [...shared.problems, ...(await page.evaluate(() => window.__policyViolations))];
          assert.deepEqual(problems, expected);
        },
      };
    },
  };
}

/** The arguments of every call of one command that the page made so far. */
export function callsOf(page, command) {
  return page.evaluate((name) => window.__fake.callsOf(name), command);
}

/** Waits until the page has made `count` calls of `command`. */
export async function waitForCalls(page, command, count) {
  await page.waitForFunction(([name, n]) => window.__fake.callsOf(name).length >= n, [command, count]);
}

/** Lets pending replies and the re-render they cause run their course. */
export function idle(page) {
  return page.evaluate(() => new Promise((resolve) => setTimeout(() => requestAnimationFrame(resolve), 0)));
}

/** Answers the `index`-th held call (run_pipeline) with `{ ok }` or `{ error }`. */
export function settle(page, index, outcome) {
  return page.evaluate(([i, o]) => window.__fake.settle(i, o), [index, outcome]);
}

/** Plays one of the window's events to the page's listeners. */
export function emit(page, event, payload) {
  return page.evaluate(([name, value]) => window.__fake.emit(name, value), [event, payload]);
}

export function emitProgress(page, jobId, progress, outTimeSeconds = 1) {
  return emit(page, 'job-progress', { jobId, progress, outTimeSeconds });
}

/** Picks files through the "Add files" button with the dialog answering `paths`. */
export async function addFiles(page, paths) {
  await page.evaluate((answer) => window.__fake.dialogs.push(answer), paths);
  await page.getByRole('button', { name: 'Add files' }).click();
}

export async function chooseFolder(page, folder) {
  await page.evaluate((answer) => window.__fake.dialogs.push(answer), folder);
  await page.getByRole('button', { name: 'Choose folder' }).click();
}

/** Each queue row as [output file name, status line, percent]. */
export function queueRows(page) {
  return page.locator('.queue-list article').evaluateAll((rows) => rows.map((row) => [
    row.querySelector('strong').textContent,
    row.querySelector('small').textContent,
    row.querySelector(':scope > span').textContent,
  ]));
}

export function screenshotPath(name) {
  mkdirSync(screenshotDir, { recursive: true });
  return join(screenshotDir, name);
}
