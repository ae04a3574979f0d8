import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import {
  PICTURE, READY_ENGINE, addFiles, callsOf, chooseFolder, distDir, emitProgress, screenshotPath, settle, useBrowser, waitForCalls,
} from './harness.mjs';

const browser = useBrowser();

const LONG_FOLDER = `/home/user/${'Very long project folder name/'.repeat(8)}Converted`;
const PROBES = {
  '/media/interview-raw.mov': { ok: { durationSeconds: 754.3, formatName: 'mov,mp4,m4a,3gp,3g2,mj2', width: 3840, height: 2160, videoCodec: 'h264', audioCodec: 'aac' } },
  '/media/podcast-episode-12.wav': { ok: { durationSeconds: 2712, formatName: 'wav', width: null, height: null, videoCodec: null, audioCodec: 'pcm_s16le' } },
  [`/media/b-roll/${'drone-over-the-harbour-at-dawn-'.repeat(6)}final.mkv`]: { ok: { durationSeconds: 95.5, formatName: 'matroska,webm', width: 1920, height: 1080, videoCodec: 'hevc', audioCodec: 'opus' } },
};

/** A workspace in use: three files listed, a long folder chosen and a batch half done. */
async function busyWorkspace(viewport) {
  const thumbnails = Object.fromEntries(Object.keys(PROBES).filter((path) => !path.endsWith('.wav')).map((path) => [path, { ok: { dataUrl: PICTURE } }]));
  const opened = await browser.open({ engine: READY_ENGINE, probes: PROBES, thumbnails }, viewport);
  const { page } = opened;
  await addFiles(page, Object.keys(PROBES));
  await page.getByText('WAV · 45:12 · PCM').waitFor();
  await chooseFolder(page, LONG_FOLDER);
  await page.getByRole('button', { name: 'Run 3 jobs' }).click();
  await waitForCalls(page, 'run_pipeline', 1);
  const [first] = await callsOf(page, 'run_pipeline');
  await settle(page, 0, { ok: first.request.outputPath });
  await waitForCalls(page, 'run_pipeline', 2);
  const second = (await callsOf(page, 'run_pipeline'))[1];
  await emitProgress(page, second.request.jobId, 42.4);
  await page.getByText('42%').waitFor();
  return opened;
}

/** Layout facts that tell the wide and the narrow arrangement apart. */
function layout(page) {
  return page.evaluate(() => {
    const box = (selector) => document.querySelector(selector).getBoundingClientRect();
    const side = [...document.querySelectorAll('.workspace-side > .panel')].map((panel) => panel.getBoundingClientRect());
    return {
      horizontalOverflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      sideBelowMain: box('.workspace-side').top > box('.workspace-main').bottom,
      sideWidth: Math.round(box('.workspace-side').width),
      presetsBesideEditor: side[0].top === side[1].top && side[1].left > side[0].right,
      noteShown: getComputedStyle(document.querySelector('.privacy-note')).display !== 'none',
      headingSize: getComputedStyle(document.querySelector('.intro h1')).fontSize,
      bodyMinWidth: getComputedStyle(document.body).minWidth,
    };
  });
}

/** Whether an element's text is cut with an ellipsis on one line. */
function isCut(locator) {
  return locator.evaluate((element) => {
    const style = getComputedStyle(element);
    return element.scrollWidth > element.clientWidth && style.textOverflow === 'ellipsis' && style.whiteSpace === 'nowrap';
  });
}

describe('look', () => {
  test('wide window: side column beside the main one', async () => {
    const { page, done } = await busyWorkspace({ width: 1280, height: 860 });
    await page.waitForTimeout(300);
    await page.screenshot({ path: screenshotPath('workspace-1280.png'), fullPage: true });
    assert.deepEqual(await layout(page), {
      horizontalOverflow: 0, sideBelowMain: false, sideWidth: 330, presetsBesideEditor: false, noteShown: true, headingSize: '54px', bodyMinWidth: '980px',
    });
    assert.equal(await isCut(page.locator('.file-list strong').nth(2)), true);
    assert.equal(await isCut(page.locator('.folder-field span')), true);
    assert.equal(await isCut(page.locator('.queue-list strong').nth(2)), true);
    await done();
  });

  for (const width of [1000, 760]) {
    test(`narrow window of ${width}: side cards below, two to a row, no note`, async () => {
      const { page, done } = await busyWorkspace({ width, height: 860 });
      await page.waitForTimeout(300);
      if (width === 1000) await page.screenshot({ path: screenshotPath('workspace-1000.png'), fullPage: true });
      const facts = await layout(page);
      assert.deepEqual({ ...facts, sideWidth: undefined }, {
        horizontalOverflow: 0, sideBelowMain: true, sideWidth: undefined, presetsBesideEditor: true, noteShown: false, headingSize: '46px', bodyMinWidth: '760px',
      });
      await done();
    });
  }

  test('a long FFmpeg version line is cut in the engine card', async () => {
    const version = `ffmpeg version 7.1.1-1+b1 Copyright (c) 2000-2025 the FFmpeg developers ${'--enable-feature '.repeat(20)}`;
    const { page, done } = await browser.open({ engine: { ok: { ffmpegVersion: version, ffprobeVersion: '', hardwareEncoders: [] } } });
    await page.locator('.engine-status.ready').waitFor();
    assert.equal(await isCut(page.locator('.engine-card span')), true);
    await done();
  });

  test('icons are Lucide outlines at their sizes, hidden from assistive technology', async () => {
    const { page, done } = await browser.open({ engine: { error: 'FFmpeg was not found. Set BRINDLECAST_FFMPEG_PATH or put ffmpeg on PATH.' } });
    await page.locator('.engine-error').waitFor();
    await page.screenshot({ path: screenshotPath('first-load-without-engine-1280.png'), fullPage: true });
    const icons = await page.locator('svg').evaluateAll((svgs) => svgs.map((svg) => ({
      name: [...svg.classList].find((name) => name !== 'lucide' && name.startsWith('lucide-')),
      lucide: svg.classList.contains('lucide'),
      size: svg.getAttribute('width'),
      stroke: svg.getAttribute('stroke-width'),
      fill: svg.getAttribute('fill'),
      hidden: svg.getAttribute('aria-hidden'),
    })));
    const expected = [
      ['lucide-circle-exclamation-point', '15'], ['lucide-shield-check', '15'], ['lucide-circle-exclamation-point', '24'],
      ['lucide-plus', '17'], ['lucide-folder-plus', '17'], ['lucide-hard-drive', '24'],
      ...Array(7).fill(['lucide-chevron-down', '24']),
      ['lucide-folder-open', '17'], ['lucide-folder-open', '18'], ['lucide-chevron-down', '24'],
      ['lucide-shield-check', '16'], ['lucide-play', '16'],
      ['lucide-wand-sparkles', '15'], ['lucide-check', '16'], ['lucide-save', '16'], ['lucide-chevron-down', '17'], ['lucide-save', '15'],
      ['lucide-gauge', '24'], ['lucide-layers', '24'],
    ];
    assert.deepEqual(icons, expected.map(([name, size]) => ({ name, lucide: true, size, stroke: '2', fill: 'none', hidden: 'true' })));
    await done();
  });

  test('progress bars ease their width over 0.2 s', async () => {
    const { page, done } = await browser.open();
    await addFiles(page, ['/in/a.mov']);
    await chooseFolder(page, '/out');
    await page.getByRole('button', { name: 'Run 1 job' }).click();
    const bar = page.locator('.queue-list .progress div');
    assert.deepEqual(await bar.evaluate((element) => {
      const style = getComputedStyle(element);
      return [style.transitionProperty, style.transitionDuration];
    }), ['width', '0.2s']);
    await done();
  });
});

describe('assets and policy', () => {
  test('the document names one module script by its hash and one stylesheet', () => {
    const html = readFileSync(join(distDir, 'index.html'), 'utf8');
    const script = html.match(/<script type="module" integrity="(sha256-[A-Za-z0-9+/]{43}=)" src="\/(assets\/index-[\w-]+\.js)"><\/script>/);
    assert.ok(script, html);
    const digest = createHash('sha256').update(readFileSync(join(distDir, script[2]))).digest('base64');
    assert.equal(script[1], `sha256-${digest}`);
    assert.match(html, /<link rel="stylesheet" href="\/assets\/index-[\w-]+\.css">/);
    assert.doesNotMatch(html, /crossorigin|<script>|<style|@import|https?:/);
  });

  test('under the policy the page fetches its two assets from its own origin only', async () => {
    const { page, done } = await browser.open();
    await page.locator('.engine-status.ready').waitFor();
    const origin = new URL(page.url()).origin;
    const loaded = await page.evaluate(() => performance.getEntriesByType('resource').map((entry) => new URL(entry.name)));
    assert.ok(loaded.every((url) => url.origin === origin), loaded.join(', '));
    // Chromium asks for a favicon by itself; the window serves the document for it.
    const assets = loaded.map((url) => url.pathname).filter((path) => path !== '/favicon.ico');
    assert.deepEqual(assets.map((path) => path.replace(/-[\w-]+\./, '-*.')).sort(), ['/assets/index-*.css', '/assets/index-*.js']);
    assert.equal(await page.locator('[style]').count(), 0, 'only progress fills carry an inline style');
    await done();
  });

  test('under the policy pictures come from data: URLs, never from anywhere remote', async () => {
    const { page, done } = await browser.open();
    await page.locator('.engine-status.ready').waitFor();
    const remote = 'http://192.0.2.1/picture.png';
    const outcomes = await page.evaluate((sources) => Promise.all(sources.map((source) => new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve(`loaded ${image.naturalWidth}×${image.naturalHeight}`);
      image.onerror = () => resolve('refused');
      image.src = source;
    }))), [PICTURE, remote]);
    assert.deepEqual(outcomes, ['loaded 160×90', 'refused']);
    await page.waitForFunction(() => window.__policyViolations.length > 0);
    await done([
      `Loading the image '${remote}' violates the following Content Security Policy directive: "img-src 'self' data:". The action has been blocked.`,
      `img-src ${remote}`,
    ]);
  });

  test('the page also runs under the policy without the added script source', async () => {
    const { page, done } = await browser.open();
    await page.goto(`${page.url()}&plain-policy`);
    await page.locator('.engine-status.ready').waitFor();
    assert.equal(await page.locator('.presets > button').count(), 8);
    await done();
  });
});
