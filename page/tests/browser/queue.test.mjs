import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { addFiles, callsOf, chooseFolder, emitProgress, idle, queueRows, settle, useBrowser, waitForCalls } from './harness.mjs';

const browser = useBrowser();

function barWidths(page) {
  return page.locator('.queue-list .progress div').evaluateAll((bars) => bars.map((bar) => bar.style.width));
}

/** The request of the n-th run_pipeline call, once the page has made it. */
async function nthRequest(page, n) {
  await waitForCalls(page, 'run_pipeline', n);
  return (await callsOf(page, 'run_pipeline'))[n - 1].request;
}

async function startBatch(page, paths, label) {
  await addFiles(page, paths);
  await chooseFolder(page, '/out');
  await page.getByRole('button', { name: label }).click();
}

describe('batch queue', () => {
  test('three files run one at a time with live progress', async () => {
    const { page, done } = await browser.open();
    await startBatch(page, ['/a/clip.mov', '/b/clip.mkv', '/c/clip.avi'], 'Run 3 jobs');
    const first = await nthRequest(page, 1);
    assert.deepEqual(Object.keys(first), ['jobId', 'inputPath', 'outputPath', 'name', 'container', 'videoCodec', 'audioCodec', 'height', 'quality', 'removeMetadata', 'allowHardware', 'audioBitrate', 'loudness', 'targetSizeMB', 'keepDates']);
    assert.deepEqual({ ...first, jobId: 'id' }, {
      jobId: 'id', inputPath: '/a/clip.mov', outputPath: '/out/clip.mp4',
      name: 'YouTube 1080p', container: 'mp4', videoCodec: 'h264', audioCodec: 'aac', height: 1080, quality: 20, removeMetadata: true, allowHardware: true, audioBitrate: null,
      loudness: null, targetSizeMB: null, keepDates: true,
    });
    assert.match(first.jobId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(await queueRows(page), [['clip.mp4', 'running', '0%'], ['clip-2.mp4', 'queued', '0%'], ['clip-3.mp4', 'queued', '0%']]);
    assert.equal(await page.locator('.run-button').count(), 0);
    assert.equal(await page.locator('.stop-button').innerText(), 'Cancel queue');

    // What changes during the run stays out of the batch already started.
    await page.getByRole('button', { name: /Extract MP3 audio/ }).click();
    await chooseFolder(page, '/elsewhere');
    await page.getByRole('button', { name: 'Remove clip.avi' }).click();

    await emitProgress(page, first.jobId, 33.5);
    await emitProgress(page, 'not-a-job', 90);
    await page.getByText('34%').waitFor();
    assert.deepEqual(await barWidths(page), ['33.5%', '0%', '0%']);
    await idle(page);
    assert.equal((await callsOf(page, 'run_pipeline')).length, 1, 'the second job waits for the first');

    await settle(page, 0, { ok: '/out/clip.mp4' });
    const second = await nthRequest(page, 2);
    assert.deepEqual([second.inputPath, second.outputPath, second.container], ['/b/clip.mkv', '/out/clip-2.mp4', 'mp4']);
    await emitProgress(page, second.jobId, 99.9);
    await settle(page, 1, { ok: '/out/clip-2.mp4' });
    const third = await nthRequest(page, 3);
    assert.equal(third.inputPath, '/c/clip.avi');
    // The core chose another name because clip-3.mp4 existed.
    await settle(page, 2, { ok: '/out/clip-3-1.mp4' });

    await page.locator('.run-button').waitFor();
    assert.deepEqual(await queueRows(page), [['clip.mp4', 'completed', '100%'], ['clip-2.mp4', 'completed', '100%'], ['clip-3-1.mp4', 'completed', '100%']]);
    assert.deepEqual(await barWidths(page), ['100%', '100%', '100%']);
    assert.equal(await page.locator('.run-button').innerText(), 'Run 2 jobs');
    await done();
  });

  test('a failing job shows the core text and the next job starts at once', async () => {
    const { page, done } = await browser.open();
    await startBatch(page, ['/in/broken.mov', '/in/fine.mov'], 'Run 2 jobs');
    await nthRequest(page, 1);
    await settle(page, 0, { error: 'FFmpeg failed: Invalid data found when processing input' });
    await nthRequest(page, 2);
    assert.deepEqual(await queueRows(page), [
      ['broken.mp4', 'failed · FFmpeg failed: Invalid data found when processing input', '0%'],
      ['fine.mp4', 'running', '0%'],
    ]);
    await settle(page, 1, { error: { code: 'EPIPE' } });
    await page.locator('.run-button').waitFor();
    assert.deepEqual((await queueRows(page))[1], ['fine.mp4', 'failed · {"code":"EPIPE"}', '0%']);
    await done();
  });

  test('cancelling during the second of four jobs', async () => {
    const { page, done } = await browser.open();
    await startBatch(page, ['/in/1.mov', '/in/2.mov', '/in/3.mov', '/in/4.mov'], 'Run 4 jobs');
    await nthRequest(page, 1);
    await settle(page, 0, { ok: '/out/1.mp4' });
    const second = await nthRequest(page, 2);
    await emitProgress(page, second.jobId, 12);
    const cancel = page.getByRole('button', { name: 'Cancel queue' });
    await cancel.click();
    await cancel.click();
    await waitForCalls(page, 'cancel_job', 2);
    assert.deepEqual(await callsOf(page, 'cancel_job'), [{ jobId: second.jobId }, { jobId: second.jobId }]);
    assert.deepEqual((await queueRows(page))[1], ['2.mp4', 'running', '12%']);

    await settle(page, 1, { error: 'Conversion cancelled.' });
    await page.locator('.run-button').waitFor();
    assert.deepEqual(await queueRows(page), [
      ['1.mp4', 'completed', '100%'],
      ['2.mp4', 'cancelled · Conversion cancelled.', '12%'],
      ['3.mp4', 'cancelled', '0%'],
      ['4.mp4', 'cancelled', '0%'],
    ]);
    assert.equal((await callsOf(page, 'run_pipeline')).length, 2);
    await done();
  });

  test('one file: the button says "Run 1 job" and success shows 100% without events', async () => {
    const { page, done } = await browser.open();
    await startBatch(page, ['/in/only.mov'], 'Run 1 job');
    await nthRequest(page, 1);
    await settle(page, 0, { ok: '/out/only.mp4' });
    await page.locator('.run-button').waitFor();
    assert.deepEqual(await queueRows(page), [['only.mp4', 'completed', '100%']]);

    // The next Run replaces the finished rows.
    await page.locator('.run-button').click();
    await nthRequest(page, 2);
    assert.deepEqual(await queueRows(page), [['only.mp4', 'running', '0%']]);
    await done();
  });
});
