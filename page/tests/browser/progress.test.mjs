// Time left, the end of a batch and what can be done after it, on a page whose
// clock the test moves by hand.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  READY_ENGINE, addFiles, callsOf, chooseFolder, emitProgress, queueRows, screenshotPath, settle, useBrowser, waitForCalls,
} from './harness.mjs';

const browser = useBrowser();

const PROBES = {
  '/in/interview.mov': { ok: { durationSeconds: 120, formatName: 'mov,mp4,m4a,3gp,3g2,mj2', width: 1920, height: 1080, videoCodec: 'h264', audioCodec: 'aac' } },
  '/in/b-roll.mkv': { ok: { durationSeconds: 60, formatName: 'matroska,webm', width: 1920, height: 1080, videoCodec: 'hevc', audioCodec: 'opus' } },
  '/in/voice.wav': { ok: { durationSeconds: 30, formatName: 'wav', width: null, height: null, videoCodec: null, audioCodec: 'pcm_s16le' } },
};

/** Opens the page with its clock stopped; `tick(seconds)` moves it on. */
async function openWithClock(config = {}) {
  const opened = await browser.open({ engine: READY_ENGINE, probes: PROBES, ...config }, { width: 1280, height: 860 }, async (page) => {
    await page.clock.install({ time: new Date('2026-03-02T10:00:00Z') });
    await page.clock.pauseAt(new Date('2026-03-02T10:00:05Z'));
  });
  return { ...opened, tick: (seconds) => opened.page.clock.runFor(seconds * 1000) };
}

async function startBatch(page, paths) {
  await addFiles(page, paths);
  // Every path here has a probe answer: the durations are known before the run.
  await page.waitForFunction((count) => {
    const lines = [...document.querySelectorAll('.file-summary')];
    return lines.length === count && lines.every((line) => line.textContent !== 'Inspecting…');
  }, paths.length);
  await chooseFolder(page, '/out');
  await page.getByRole('button', { name: `Run ${paths.length} job` }).click();
}

/** The request of the n-th run_pipeline call, once the page has made it. */
async function nthRequest(page, n) {
  await waitForCalls(page, 'run_pipeline', n);
  return (await callsOf(page, 'run_pipeline'))[n - 1].request;
}

const summary = (page) => page.locator('.queue-summary').innerText();
const etas = (page) => page.locator('.job-eta').allInnerTexts();

/** Runs a job at `speed` times real time for `seconds`, a figure each second, as FFmpeg reports. */
async function progress(page, tick, request, duration, speed, seconds, from = 0) {
  for (let t = 1; t <= seconds; t += 1) {
    await tick(1);
    const out = Math.min(duration, (from + t) * speed);
    await emitProgress(page, request.jobId, (out / duration) * 100, out);
  }
}

/** The WCAG contrast ratio of an element's text against the page colour under it. */
function contrastOf(locator) {
  return locator.evaluate((element) => {
    const channels = (colour) => colour.match(/[\d.]+/g).map(Number);
    const over = ([r, g, b, a = 1], [r2, g2, b2]) => [r * a + r2 * (1 - a), g * a + g2 * (1 - a), b * a + b2 * (1 - a)];
    const layers = [];
    for (let node = element; node; node = node.parentElement) layers.push(channels(getComputedStyle(node).backgroundColor));
    // The page's own ground is the darkest of its backgrounds.
    const ground = layers.reverse().reduce((under, layer) => over(layer, under), [247, 247, 242]);
    const style = getComputedStyle(element);
    const text = over(channels(style.color).concat([Number(style.opacity)]).slice(0, 4), ground);
    const luminance = (rgb) => {
      const [r, g, b] = rgb.map((c) => { const v = c / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [light, dark] = [luminance(text), luminance(ground)].sort((a, b) => b - a);
    return (light + 0.05) / (dark + 0.05);
  });
}

describe('time left and the end of a batch', () => {
  test('a running row shows speed and time left from its progress; the line above counts the batch', async () => {
    const { page, tick, done } = await openWithClock();
    await startBatch(page, ['/in/interview.mov', '/in/b-roll.mkv', '/in/voice.wav']);
    const first = await nthRequest(page, 1);
    assert.equal(await summary(page), '1 of 3 · estimating…');
    assert.deepEqual(await etas(page), ['estimating…']);

    await progress(page, tick, first, 120, 2, 2);
    assert.deepEqual(await etas(page), ['estimating…'], 'two seconds tell too little');
    await progress(page, tick, first, 120, 2, 8, 2);
    // 100 s of 120 and then 60 s and 30 s to go, at 2×.
    assert.deepEqual(await etas(page), ['2.0× · 50 s left']);
    assert.equal(await summary(page), '1 of 3 · about 2 min left');
    // The rows keep their name, status line and percentage.
    assert.deepEqual(await queueRows(page), [['interview.mp4', 'running', '17%'], ['b-roll.mp4', 'queued', '0%'], ['voice.mp4', 'queued', '0%']]);
    assert.ok((await contrastOf(page.locator('.job-eta'))) >= 4.5);
    await page.screenshot({ path: screenshotPath('queue-running.png'), fullPage: true });

    // The encoder speeds up: the estimate comes down gradually, never below what 4× gives.
    const estimates = [];
    for (let t = 1; t <= 6; t += 1) {
      await tick(1);
      await emitProgress(page, first.jobId, ((20 + 4 * t) / 120) * 100, 20 + 4 * t);
      estimates.push(Number((await etas(page))[0].match(/(\d+) s left/)[1]));
    }
    assert.deepEqual(estimates, [...estimates].sort((a, b) => b - a), `${estimates}`);
    assert.ok(estimates[0] > 40 && estimates.at(-1) >= (120 - 44) / 4, `${estimates}`);

    await settle(page, 0, { ok: '/out/interview.mp4' });
    const second = await nthRequest(page, 2);
    // The new file has no speed of its own yet; the batch goes on at the last one's.
    assert.deepEqual(await etas(page), ['estimating…']);
    assert.match(await summary(page), /^2 of 3 · about \d+ s left$/);
    await progress(page, tick, second, 60, 3, 15);
    await settle(page, 1, { error: 'FFmpeg failed: Invalid data found when processing input' });
    const third = await nthRequest(page, 3);
    await tick(9);
    await settle(page, 2, { ok: '/out/voice.mp4' });

    await page.locator('.run-button').waitFor();
    assert.equal(await summary(page), '2 converted · 1 failed · 40 s');
    assert.deepEqual(await etas(page), []);
    assert.deepEqual(await callsOf(page, 'notify'), [{ title: 'Batch finished', body: '2 converted · 1 failed · 40 s' }]);
    assert.equal(third.inputPath, '/in/voice.wav');
    await page.screenshot({ path: screenshotPath('queue-finished.png'), fullPage: true });

    for (const selector of ['.queue-summary', '.queue-head button >> nth=0', '.queue-head button >> nth=1', '.show-in-folder >> nth=0']) {
      const ratio = await contrastOf(page.locator(selector));
      assert.ok(ratio >= 4.5, `${selector}: ${ratio.toFixed(2)}`);
    }
    await done();
  });

  test('with two files at once, time left counts them side by side', async () => {
    const { page, tick, done } = await openWithClock({ stored: { brindlecast_desktop_files_at_once: '2' } });
    await startBatch(page, ['/in/interview.mov', '/in/b-roll.mkv', '/in/voice.wav']);
    const [first, second] = [await nthRequest(page, 1), await nthRequest(page, 2)];
    for (let t = 1; t <= 5; t += 1) {
      await tick(1);
      await emitProgress(page, first.jobId, ((2 * t) / 120) * 100, 2 * t);
      await emitProgress(page, second.jobId, ((2 * t) / 60) * 100, 2 * t);
    }
    // 110 s and 50 s left at 2×; the 30 s file follows in the place that frees up first.
    assert.deepEqual(await etas(page), ['2.0× · 55 s left', '2.0× · 25 s left']);
    assert.equal(await summary(page), '2 of 3 · about 55 s left');
    await done();
  });

  // Each batch ends in one line of its outcomes and time; only one the user cancelled goes unannounced.
  for (const { name, outcomes, seconds, line } of [
    { name: 'all converted', outcomes: ['ok', 'ok'], seconds: 400, line: '2 converted · 6 min 40 s' },
    { name: 'all failed', outcomes: ['error', 'error'], seconds: 3900, line: '2 failed · 1 h 5 min' },
    { name: 'cancelled in the first job', outcomes: ['cancel'], seconds: 12, line: '2 cancelled · 12 s' },
    { name: 'cancelled after one converted', outcomes: ['ok', 'cancel'], seconds: 61, line: '1 converted · 1 cancelled · 1 min 1 s' },
  ]) {
    test(`summary when ${name}`, async () => {
      const { page, tick, done } = await openWithClock();
      await startBatch(page, ['/in/interview.mov', '/in/b-roll.mkv']);
      for (const [index, outcome] of outcomes.entries()) {
        await nthRequest(page, index + 1);
        if (index === outcomes.length - 1) await tick(seconds);
        if (outcome === 'cancel') {
          await page.getByRole('button', { name: 'Cancel queue' }).click();
          await waitForCalls(page, 'cancel_job', 1);
        }
        await settle(page, index, outcome === 'ok' ? { ok: `/out/${index}.mp4` } : { error: outcome === 'cancel' ? 'Conversion cancelled.' : 'FFmpeg failed' });
      }
      await page.locator('.run-button').waitFor();
      assert.equal(await summary(page), line);
      const cancelled = outcomes.includes('cancel');
      assert.deepEqual(await callsOf(page, 'notify'), cancelled ? [] : [{ title: 'Batch finished', body: line }]);
      await done();
    });
  }
});

describe('after a batch', () => {
  /** A finished batch of three: the first converted, the other two failed. */
  async function finishedBatch(config) {
    const opened = await openWithClock(config);
    const { page } = opened;
    await startBatch(page, ['/in/interview.mov', '/in/b-roll.mkv', '/in/voice.wav']);
    await nthRequest(page, 1);
    await settle(page, 0, { ok: '/out/interview-1.mp4' });
    await nthRequest(page, 2);
    await settle(page, 1, { error: 'FFmpeg failed' });
    await nthRequest(page, 3);
    await settle(page, 2, { error: 'FFmpeg failed' });
    await page.locator('.run-button').waitFor();
    return opened;
  }

  test('"Show in folder" on a converted row asks for the path the core wrote', async () => {
    const { page, done } = await finishedBatch();
    // Only the converted row has the button, and no action shows while a batch runs.
    assert.equal(await page.getByRole('button', { name: 'Show in folder' }).count(), 1);
    await page.getByRole('button', { name: 'Show in folder' }).click();
    await waitForCalls(page, 'show_in_folder', 1);
    assert.deepEqual(await callsOf(page, 'show_in_folder'), [{ path: '/out/interview-1.mp4' }]);
    assert.equal(await page.locator('.queue-problem').count(), 0);
    await done();
  });

  test('a refused "Show in folder" says why', async () => {
    const { page, done } = await finishedBatch({ showInFolder: { error: 'No file manager or folder view could be opened.' } });
    await page.getByRole('button', { name: 'Show in folder' }).click();
    assert.equal(await page.getByRole('alert').innerText(), 'No file manager or folder view could be opened.');
    assert.ok((await contrastOf(page.locator('.queue-problem'))) >= 4.5);
    await done();
  });

  test('"Retry failed" runs the failed files again as a new batch with the same settings', async () => {
    const { page, done } = await finishedBatch();
    const before = await callsOf(page, 'run_pipeline');
    // A change made after the batch does not alter what is retried.
    await page.getByRole('button', { name: /Extract MP3 audio/ }).click();
    await page.getByRole('button', { name: 'Retry failed' }).click();
    const retried = await nthRequest(page, 4);
    assert.deepEqual([retried.inputPath, retried.outputPath, retried.container], ['/in/b-roll.mkv', '/out/b-roll.mp4', 'mp4']);
    assert.notEqual(retried.jobId, before[1].request.jobId);
    assert.deepEqual(await queueRows(page), [['b-roll.mp4', 'running', '0%'], ['voice.mp4', 'queued', '0%']]);
    assert.equal(await summary(page), '1 of 2 · estimating…');
    assert.equal(await page.getByRole('button', { name: 'Retry failed' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Clear finished' }).count(), 0);
    await settle(page, 3, { ok: '/out/b-roll.mp4' });
    const last = await nthRequest(page, 5);
    assert.equal(last.outputPath, '/out/voice.mp4');
    await settle(page, 4, { ok: '/out/voice.mp4' });
    await page.locator('.run-button').waitFor();
    assert.equal(await summary(page), '2 converted · 0 s');
    assert.equal(await page.getByRole('button', { name: 'Retry failed' }).count(), 0);
    await done();
  });

  test('"Clear finished" removes the converted rows and keeps the rest', async () => {
    const { page, done } = await finishedBatch();
    await page.getByRole('button', { name: 'Clear finished' }).click();
    assert.deepEqual((await queueRows(page)).map(([name, status]) => [name, status]), [
      ['b-roll.mp4', 'failed · FFmpeg failed'],
      ['voice.mp4', 'failed · FFmpeg failed'],
    ]);
    assert.equal(await page.getByRole('button', { name: 'Clear finished' }).count(), 0);
    assert.equal(await summary(page), '1 converted · 2 failed · 0 s');
    await done();
  });
});
