// A batch kept across runs of the app, its outputs in the folders their files came from,
// and a pause that holds every running job.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  READY_ENGINE, addFiles, callsOf, chooseFolder, emitProgress, idle, queueRows, screenshotPath, settle, useBrowser, waitForCalls,
} from './harness.mjs';

const browser = useBrowser();

const BATCH_KEY = 'brindlecast_desktop_batch';
const ALBUM = ['/music/Album/01 Intro.wav', '/music/Album/CD 2/01 Intro.wav', '/music/Album/CD 2/01 Intro.flac'];
const LOOSE = '/loose/01 Intro.wav';

const summary = (page) => page.locator('.queue-summary').innerText();
const storedBatch = (page) => page.evaluate((key) => JSON.parse(localStorage.getItem(key)), BATCH_KEY);
const requests = async (page) => (await callsOf(page, 'run_pipeline')).map((call) => call.request);

/** Waits until the stored batch's job statuses are `statuses` (null: no batch stored). */
async function storedStatuses(page, statuses) {
  await page.waitForFunction(([key, expected]) => {
    const stored = JSON.parse(localStorage.getItem(key));
    return JSON.stringify(stored?.jobs.map((job) => job.status) ?? null) === JSON.stringify(expected);
  }, [BATCH_KEY, statuses]);
}

async function startBatch(page, paths, { preset } = {}) {
  if (preset) await page.getByRole('button', { name: preset }).click();
  await addFiles(page, paths);
  await chooseFolder(page, '/out');
  await page.getByRole('button', { name: `Run ${paths.length} job` }).click();
}

async function reload(page) {
  await page.reload();
  await page.locator('.engine-status.ready').waitFor();
}

describe('keeping the folder structure', () => {
  test('outputs go into the folders their files were found in, which the core is asked to make', async () => {
    const { page, done } = await browser.open({
      engine: READY_ENGINE,
      collections: { '/music/Album': { ok: { files: ALBUM, skipped: 0, relativeFolders: ['Album', 'Album/CD 2', 'Album/CD 2'] } } },
    });
    const keep = page.getByLabel('Keep folder structure');
    assert.equal(await keep.isChecked(), true);
    await page.evaluate(() => window.__fake.dialogs.push('/music/Album'));
    await page.getByRole('button', { name: 'Add folder' }).click();
    await page.getByText('01 Intro.flac').waitFor();
    await page.getByRole('button', { name: /Extract MP3 audio/ }).click();
    await addFiles(page, [LOOSE]);
    await chooseFolder(page, '/out');
    await page.getByRole('button', { name: 'Run 4 jobs' }).click();
    await waitForCalls(page, 'run_pipeline', 4);
    assert.deepEqual((await requests(page)).map(({ outputPath, makeFolders }) => [outputPath, makeFolders]), [
      ['/out/Album/01 Intro.mp3', true],
      ['/out/Album/CD 2/01 Intro.mp3', true],
      ['/out/Album/CD 2/01 Intro-2.mp3', true],
      ['/out/01 Intro.mp3', true],
    ]);
    for (const index of [0, 1, 2, 3]) await settle(page, index, { ok: (await requests(page))[index].outputPath });
    await page.locator('.run-button').waitFor();

    // Off, the outputs share the output folder, and the choice outlives a reload.
    await keep.uncheck();
    await page.locator('.run-button').click();
    await waitForCalls(page, 'run_pipeline', 8);
    assert.deepEqual((await requests(page)).slice(4).map(({ outputPath, makeFolders }) => [outputPath, makeFolders]), [
      ['/out/01 Intro.mp3', false],
      ['/out/01 Intro-2.mp3', false],
      ['/out/01 Intro-3.mp3', false],
      ['/out/01 Intro-4.mp3', false],
    ]);
    assert.equal(await page.evaluate(() => localStorage.getItem('brindlecast_desktop_keep_folders')), 'false');
    await reload(page);
    assert.equal(await keep.isChecked(), false);
    await done();
  });
});

describe('a batch that outlives the window', () => {
  test('is stored after every change of a job\'s status and forgotten when it ends', async () => {
    const { page, done } = await browser.open();
    await startBatch(page, ['/in/a.mov', '/in/b.mov', '/in/c.mov']);
    await storedStatuses(page, ['running', 'queued', 'queued']);
    const { jobs, ...settings } = await storedBatch(page);
    assert.deepEqual({ ...settings, pipeline: settings.pipeline.name }, { outputDir: '/out', pipeline: 'YouTube 1080p', filesAtOnce: 'auto', keepFolders: true });
    assert.deepEqual(jobs[0], { id: (await requests(page))[0].jobId, inputPath: '/in/a.mov', outputPath: '/out/a.mp4', relativeFolder: '', status: 'running' });

    await settle(page, 0, { ok: '/out/a-1.mp4' });
    await storedStatuses(page, ['completed', 'running', 'queued']);
    assert.equal((await storedBatch(page)).jobs[0].outputPath, '/out/a-1.mp4');
    await page.getByRole('button', { name: 'Pause' }).click();
    await storedStatuses(page, ['completed', 'paused', 'queued']);
    await page.getByRole('button', { name: 'Resume' }).click();
    await storedStatuses(page, ['completed', 'running', 'queued']);
    await settle(page, 1, { error: 'FFmpeg failed' });
    await storedStatuses(page, ['completed', 'failed', 'running']);
    await settle(page, 2, { ok: '/out/c.mp4' });
    await page.locator('.run-button').waitFor();
    await storedStatuses(page, null);
    await reload(page);
    assert.equal(await page.locator('.resume-banner').count(), 0);
    await done();
  });

  test('Resume takes it up after a reload with its own settings, the running files starting over', async () => {
    const { page, done } = await browser.open({ engine: READY_ENGINE, stored: { brindlecast_desktop_files_at_once: '2' } });
    await startBatch(page, ['/in/a.wav', '/in/b.wav', '/in/c.wav'], { preset: /Extract MP3 audio/ });
    await waitForCalls(page, 'run_pipeline', 2);
    await settle(page, 0, { ok: '/out/a.mp3' });
    await waitForCalls(page, 'run_pipeline', 3);
    const before = await requests(page);
    await emitProgress(page, before[1].jobId, 60);
    await storedStatuses(page, ['completed', 'running', 'running']);

    await reload(page);
    assert.equal(await page.locator('.resume-banner p').innerText(), 'The last batch stopped with 2 files left.');
    assert.equal(await page.locator('.queue-list').count(), 0);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: screenshotPath('resume-banner.png') });
    // What is chosen now does not change the batch taken up.
    await page.getByRole('button', { name: /YouTube 1080p/ }).click();
    await page.getByLabel('Files at once').selectOption('1');
    await page.locator('.resume-banner').getByRole('button', { name: 'Resume' }).click();
    await waitForCalls(page, 'run_pipeline', 2);
    assert.equal(await page.locator('.resume-banner').count(), 0);
    assert.deepEqual(await queueRows(page), [['a.mp3', 'completed', '100%'], ['b.mp3', 'running', '0%'], ['c.mp3', 'running', '0%']]);
    assert.deepEqual((await requests(page)).map(({ jobId, inputPath, outputPath, container }) => [jobId, inputPath, outputPath, container]), [
      [before[1].jobId, '/in/b.wav', '/out/b.mp3', 'mp3'],
      [before[2].jobId, '/in/c.wav', '/out/c.mp3', 'mp3'],
    ]);
    await settle(page, 0, { ok: '/out/b.mp3' });
    await settle(page, 1, { ok: '/out/c.mp3' });
    await page.locator('.run-button').waitFor();
    assert.match(await summary(page), /^3 converted · \d+ s$/);
    await reload(page);
    assert.equal(await page.locator('.resume-banner').count(), 0);
    await done();
  });

  test('Discard forgets it; a cancelled batch leaves nothing to take up', async () => {
    const { page, done } = await browser.open();
    await startBatch(page, ['/in/a.mov', '/in/b.mov']);
    await waitForCalls(page, 'run_pipeline', 1);
    await settle(page, 0, { ok: '/out/a.mp4' });
    await storedStatuses(page, ['completed', 'running']);
    await reload(page);
    assert.equal(await page.locator('.resume-banner p').innerText(), 'The last batch stopped with 1 file left.');
    await page.getByRole('button', { name: 'Discard' }).click();
    assert.equal(await page.locator('.resume-banner').count(), 0);
    assert.equal(await storedBatch(page), null);
    await reload(page);
    assert.equal(await page.locator('.resume-banner').count(), 0);

    await startBatch(page, ['/in/c.mov', '/in/d.mov']);
    await waitForCalls(page, 'run_pipeline', 1);
    await page.getByRole('button', { name: 'Cancel queue' }).click();
    await settle(page, 0, { error: 'Conversion cancelled.' });
    await page.locator('.run-button').waitFor();
    await storedStatuses(page, null);
    await reload(page);
    assert.equal(await page.locator('.resume-banner').count(), 0);
    await done();
  });
});

describe('pausing the queue', () => {
  test('with two at once: both pause, none starts, and Resume goes on where they were', async () => {
    const { page, done } = await browser.open({ engine: READY_ENGINE, stored: { brindlecast_desktop_files_at_once: '2' } });
    await startBatch(page, ['/in/a.wav', '/in/b.wav', '/in/c.wav'], { preset: /Extract MP3 audio/ });
    await waitForCalls(page, 'run_pipeline', 2);
    const [a, b] = await requests(page);
    await emitProgress(page, a.jobId, 30);
    await page.getByRole('button', { name: 'Pause' }).click();
    await waitForCalls(page, 'pause_job', 2);
    assert.deepEqual(await callsOf(page, 'pause_job'), [{ jobId: a.jobId }, { jobId: b.jobId }]);
    assert.deepEqual(await queueRows(page), [['a.mp3', 'paused', '30%'], ['b.mp3', 'paused', '0%'], ['c.mp3', 'queued', '0%']]);
    assert.equal(await summary(page), '2 of 3 · paused');
    assert.equal(await page.locator('.job-eta').count(), 0);
    assert.equal(await page.locator('.pause-button').count(), 0);
    await page.locator('.run-row').scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshotPath('queue-paused.png') });

    // A job that ends while paused frees its place, but nothing starts until Resume.
    await settle(page, 0, { ok: '/out/a.mp3' });
    await idle(page);
    assert.equal((await callsOf(page, 'run_pipeline')).length, 2);
    assert.equal(await summary(page), '2 of 3 · paused');
    await page.locator('.resume-button').click();
    await waitForCalls(page, 'run_pipeline', 3);
    assert.deepEqual(await callsOf(page, 'resume_job'), [{ jobId: b.jobId }]);
    assert.deepEqual((await queueRows(page)).map(([, status]) => status), ['completed', 'running', 'running']);
    assert.equal(await summary(page), '3 of 3 · estimating…');

    // Cancel works on paused jobs as on running ones.
    await page.locator('.pause-button').click();
    await page.getByRole('button', { name: 'Cancel queue' }).click();
    await waitForCalls(page, 'cancel_job', 2);
    await settle(page, 1, { error: 'Conversion cancelled.' });
    await settle(page, 2, { error: 'Conversion cancelled.' });
    await page.locator('.run-button').waitFor();
    assert.deepEqual((await queueRows(page)).map(([, status]) => status), ['completed', 'cancelled · Conversion cancelled.', 'cancelled · Conversion cancelled.']);
    await done();
  });

  test('a refused pause shows the core\'s sentence, and the job counts as running while the queue holds', async () => {
    const refusal = 'The job could not be paused: Operation not permitted.';
    const { page, done } = await browser.open({ engine: READY_ENGINE, pauseJob: { error: refusal }, stored: { brindlecast_desktop_files_at_once: '1' } });
    await startBatch(page, ['/in/a.wav', '/in/b.wav'], { preset: /Extract MP3 audio/ });
    await waitForCalls(page, 'run_pipeline', 1);
    await page.getByRole('button', { name: 'Pause' }).click();
    await page.locator('.queue-problem').getByText(refusal).waitFor();
    assert.deepEqual((await queueRows(page)).map(([, status]) => status), ['running', 'queued']);
    await settle(page, 0, { ok: '/out/a.mp3' });
    await idle(page);
    assert.equal((await callsOf(page, 'run_pipeline')).length, 1, 'no job starts while the queue is paused');

    await page.locator('.resume-button').click();
    assert.equal(await page.locator('.queue-problem').count(), 0);
    await waitForCalls(page, 'run_pipeline', 2);
    // The sentence is about the batch: it goes when the batch ends.
    await page.locator('.pause-button').click();
    await page.locator('.queue-problem').getByText(refusal).waitFor();
    await settle(page, 1, { ok: '/out/b.mp3' });
    await page.locator('.run-button').waitFor();
    await idle(page);
    assert.equal(await page.locator('.queue-problem').count(), 0);
    assert.deepEqual((await queueRows(page)).map(([, status]) => status), ['completed', 'completed']);
    await done();
  });
});
