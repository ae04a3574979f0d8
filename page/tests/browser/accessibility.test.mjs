import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';
import { PICTURE, READY_ENGINE, addFiles, callsOf, chooseFolder, emit, emitProgress, settle, useBrowser, waitForCalls } from './harness.mjs';

const browser = useBrowser();

// Evaluated through the browser's own channel: the page's policy never sees it as a script.
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/** axe-core's violations on the page as it is now, one line each. */
async function violations(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document));
  return result.violations.map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.target.join(' ')).join(', ')}`);
}

/**
 * Runs in the page: every piece of visible text with its colour, size and weight, and the
 * boxes its text takes. Text inside disabled controls is left out, as WCAG leaves it out.
 */
function textRuns() {
  const runs = [];
  // While files are dragged over the window, the drop overlay covers the rest of the page.
  const cover = document.querySelector('.drop-overlay');
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const element = node.parentElement;
    // Arrows and other signs alone are not text to read; hidden text is not shown.
    if (!/[\p{L}\p{N}]/u.test(node.textContent) || element.closest(':disabled') || !element.checkVisibility()
      || (cover && !cover.contains(element))) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const boxes = [...range.getClientRects()].filter((box) => box.width >= 1 && box.height >= 1)
      .map((box) => ({ x: box.x + window.scrollX, y: box.y + window.scrollY, width: box.width, height: box.height }));
    const style = getComputedStyle(element);
    if (boxes.length === 0 || style.visibility !== 'visible') continue;
    runs.push({ text: node.textContent.trim().slice(0, 40), color: style.color, size: parseFloat(style.fontSize), weight: Number(style.fontWeight), boxes });
  }
  return runs;
}

/** Runs in the page: the lightest and darkest pixel under each run's boxes in the picture. */
async function backgroundsUnder([picture, runs]) {
  const image = new Image();
  image.src = picture;
  await image.decode();
  const canvas = document.createElement('canvas');
  canvas.width = image.width;
  canvas.height = image.height;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(image, 0, 0);
  const luminance = ([r, g, b]) => [r, g, b].map((value) => {
    const channel = value / 255;
    return channel <= 0.03928 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4;
  }).reduce((sum, channel, i) => sum + channel * [0.2126, 0.7152, 0.0722][i], 0);
  return runs.map(({ boxes }) => {
    let lightest = -1;
    let darkest = 2;
    for (const box of boxes) {
      const x = Math.max(0, Math.floor(box.x));
      const y = Math.max(0, Math.floor(box.y));
      const width = Math.min(canvas.width - x, Math.ceil(box.width));
      const height = Math.min(canvas.height - y, Math.ceil(box.height));
      if (width <= 0 || height <= 0) continue;
      const { data } = context.getImageData(x, y, width, height);
      for (let i = 0; i < data.length; i += 4) {
        const value = luminance([data[i], data[i + 1], data[i + 2]]);
        lightest = Math.max(lightest, value);
        darkest = Math.min(darkest, value);
      }
    }
    return { lightest, darkest };
  });
}

function luminanceOf(color) {
  const [r, g, b] = color.match(/[\d.]+/g).map(Number);
  return [r, g, b].map((value) => {
    const channel = value / 255;
    return channel <= 0.03928 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4;
  }).reduce((sum, channel, i) => sum + channel * [0.2126, 0.7152, 0.0722][i], 0);
}

/**
 * Texts whose contrast with what is actually painted under them is below WCAG AA: 4.5:1, or
 * 3:1 for large text. axe-core leaves texts over translucent cards and the page's glow
 * undecided; this reads the background from the rendered page with the text made clear.
 */
async function lowContrastTexts(page) {
  const runs = await page.evaluate(textRuns);
  const hide = await page.addStyleTag({ content: '* { color: transparent !important; text-shadow: none !important; caret-color: transparent !important } svg { visibility: hidden !important }' });
  const picture = `data:image/png;base64,${(await page.screenshot({ fullPage: true })).toString('base64')}`;
  await hide.evaluate((style) => style.remove());
  const backgrounds = await page.evaluate(backgroundsUnder, [picture, runs]);
  const ratio = (a, b) => (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  return runs.flatMap((run, i) => {
    const text = luminanceOf(run.color);
    const worst = Math.min(ratio(text, backgrounds[i].lightest), ratio(text, backgrounds[i].darkest));
    const large = run.size >= 24 || (run.size >= 18.66 && run.weight >= 700);
    return worst < (large ? 3 : 4.5) ? [`"${run.text}" ${run.color}: ${worst.toFixed(2)}`] : [];
  });
}

const PROBES = {
  '/media/interview.mov': { ok: { durationSeconds: 754.3, formatName: 'mov,mp4,m4a,3gp,3g2,mj2', width: 3840, height: 2160, videoCodec: 'h264', audioCodec: 'aac' } },
  '/media/broken.mp4': { error: 'FFprobe could not read this media file.' },
};

const STATES = {
  async empty(page) {
    await page.locator('.engine-status.ready').waitFor();
  },
  async listed(page) {
    await emit(page, 'drag-drop', { type: 'drop', paths: ['/media'] });
    await page.getByText('Unreadable · FFprobe could not read this media file.').waitFor();
    await page.getByText('2 items could not be read').waitFor();
    await page.locator('.file-thumb').waitFor();
  },
  async running(page) {
    await addFiles(page, Object.keys(PROBES));
    await chooseFolder(page, '/out');
    await page.getByRole('button', { name: 'Run 2 jobs' }).click();
    await waitForCalls(page, 'run_pipeline', 1);
    const [first] = await callsOf(page, 'run_pipeline');
    await emitProgress(page, first.request.jobId, 40);
    await settle(page, 0, { error: 'Conversion failed: the input ended early.' });
    await waitForCalls(page, 'run_pipeline', 2);
  },
  async paused(page) {
    await STATES.running(page);
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.locator('.resume-button').waitFor();
  },
  async unfinished(page) {
    await STATES.running(page);
    await page.reload();
    await page.locator('.resume-banner').waitFor();
  },
  async tuned(page) {
    await page.getByRole('combobox', { name: 'Fit to size' }).selectOption({ label: 'Custom…' });
    await page.getByRole('spinbutton', { name: 'Size (MB)' }).fill('42');
    await page.getByText('Quality follows the target size').waitFor();
  },
  async dragging(page) {
    await emit(page, 'drag-drop', { type: 'enter' });
    await page.locator('.drop-overlay').waitFor();
  },
};

describe('accessibility audit with axe-core', () => {
  for (const [name, reach] of Object.entries(STATES)) {
    test(`${name}: no violation`, async () => {
      const { page, done } = await browser.open({
        engine: READY_ENGINE,
        probes: PROBES,
        thumbnails: { '/media/interview.mov': { ok: { dataUrl: PICTURE } } },
        collections: { '/media': { ok: { files: Object.keys(PROBES), skipped: 2 } } },
      });
      await reach(page);
      await page.waitForTimeout(300); // transitions settle before colours are read
      assert.deepEqual({ axe: await violations(page), contrast: await lowContrastTexts(page) }, { axe: [], contrast: [] });
      await done();
    });
  }

  test('engine error: no violation', async () => {
    const { page, done } = await browser.open({ engine: { error: 'FFmpeg was not found. Set BRINDLECAST_FFMPEG_PATH or put ffmpeg on PATH.' } });
    await page.locator('.engine-error').waitFor();
    assert.deepEqual({ axe: await violations(page), contrast: await lowContrastTexts(page) }, { axe: [], contrast: [] });
    await done();
  });
});
