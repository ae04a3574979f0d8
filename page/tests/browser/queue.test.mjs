import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  READY_ENGINE, addFiles, callsOf, chooseFolder, emitProgress, idle, queueRows, settle, useBrowser, waitForCalls,
} from './harness.mjs';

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
    assert.deepEqual(Object.keys(first), ['jobId', 'inputPath', 'outputPath', 'name', 'container', 'videoCodec', 'audioCodec', 'height', 'quality', 'removeMetadata', 'allowHardware', 'audioBitrate', 'loudness', 'targetSizeMB', 'keepDates', 'makeFolders']);
    assert.deepEqual({ ...first, jobId: 'id' }, {
      jobId: 'id', inputPath: '/a/clip.mov', outputPath: '/out/clip.mp4',
      name: 'YouTube 1080p', container: 'mp4', videoCodec: 'h264', audioCodec: 'aac', height: 1080, quality: 20, removeMetadata: true, allowHardware: true, audioBitrate: null,
      loudness: null, targetSizeMB: null, keepDates: true, makeFolders: true,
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

describe('several files at once', () => {
  const AUDIO_PROBE = { ok: { durationSeconds: 60, formatName: 'wav', width: null, height: null, videoCodec: null, audioCodec: 'pcm_s16le' } };
  const WAVS = ['/in/a.wav', '/in/b.wav', '/in/c.wav', '/in/d.wav', '/in/e.wav', '/in/f.wav'];

  /** Opens the page with a 4-core engine (unless told otherwise) and each WAV probed at 60 s. */
  function openAudio(config = {}) {
    const probes = Object.fromEntries(WAVS.map((path) => [path, AUDIO_PROBE]));
    return browser.open({ engine: READY_ENGINE, probes, ...config });
  }

  async function startAudioBatch(page, paths) {
    await page.getByRole('button', { name: /Extract MP3 audio/ }).click();
    await startBatch(page, paths, `Run ${paths.length} jobs`);
  }

  const summary = (page) => page.locator('.queue-summary').innerText();
  const engineReady = (page) => page.getByText('FFmpeg ready').waitFor();
  const filesAtOnce = (page) => page.getByLabel('Files at once');
  const inputsRequested = async (page) => (await callsOf(page, 'run_pipeline')).map((call) => call.request.inputPath);

  test('Auto on audio with four cores keeps four conversions going, in list order', async () => {
    const { page, done } = await openAudio();
    await engineReady(page);
    assert.equal(await filesAtOnce(page).inputValue(), 'auto');
    assert.deepEqual(await filesAtOnce(page).locator('option').allInnerTexts(), ['Auto', '1', '2', '3', '4']);
    await startAudioBatch(page, WAVS);
    await waitForCalls(page, 'run_pipeline', 4);
    await idle(page);
    assert.deepEqual(await inputsRequested(page), WAVS.slice(0, 4));
    const requests = (await callsOf(page, 'run_pipeline')).map((call) => call.request);
    await emitProgress(page, requests[0].jobId, 40, 24);
    await emitProgress(page, requests[2].jobId, 10, 6);
    assert.deepEqual(await queueRows(page), [
      ['a.mp3', 'running', '40%'], ['b.mp3', 'running', '0%'], ['c.mp3', 'running', '10%'], ['d.mp3', 'running', '0%'],
      ['e.mp3', 'queued', '0%'], ['f.mp3', 'queued', '0%'],
    ]);
    assert.deepEqual(await page.locator('.job-eta').allInnerTexts(), Array(4).fill('estimating…'));
    assert.equal(await summary(page), '4 of 6 · estimating…');

    // A place that frees up, by success or failure, goes to the next file in the list.
    await settle(page, 1, { ok: '/out/b.mp3' });
    await waitForCalls(page, 'run_pipeline', 5);
    await settle(page, 0, { error: 'FFmpeg failed: Invalid data found when processing input' });
    await waitForCalls(page, 'run_pipeline', 6);
    await idle(page);
    assert.deepEqual(await inputsRequested(page), WAVS);
    assert.deepEqual((await queueRows(page)).slice(0, 2), [
      ['a.mp3', 'failed · FFmpeg failed: Invalid data found when processing input', '40%'], ['b.mp3', 'completed', '100%'],
    ]);
    assert.equal(await summary(page), '6 of 6 · estimating…');
    for (const index of [5, 2, 4, 3]) await settle(page, index, { ok: `/out/${index}.mp3` });
    await page.locator('.run-button').waitFor();
    assert.match(await summary(page), /^5 converted · 1 failed · \d+ s$/);
    await done();
  });

  test('the choice is kept across a reload; one out of range reads as Auto', async () => {
    const { page, done } = await openAudio({ stored: { brindlecast_desktop_files_at_once: '5' } });
    await engineReady(page);
    assert.equal(await filesAtOnce(page).inputValue(), 'auto');
    await filesAtOnce(page).selectOption('2');
    assert.equal(await page.evaluate(() => localStorage.getItem('brindlecast_desktop_files_at_once')), '2');
    await page.reload();
    await engineReady(page);
    assert.equal(await filesAtOnce(page).inputValue(), '2');

    // A number runs that many at once even for a video encode.
    await startBatch(page, WAVS.slice(0, 3), 'Run 3 jobs');
    await waitForCalls(page, 'run_pipeline', 2);
    await idle(page);
    assert.deepEqual(await inputsRequested(page), WAVS.slice(0, 2));
    assert.equal((await callsOf(page, 'run_pipeline'))[0].request.videoCodec, 'h264');
    await filesAtOnce(page).selectOption('auto');
    assert.equal(await page.evaluate(() => localStorage.getItem('brindlecast_desktop_files_at_once')), 'auto');
    await done();
  });

  test('an engine that does not tell its cores offers one at a time', async () => {
    const { ffmpegVersion, ffprobeVersion, hardwareEncoders } = READY_ENGINE.ok;
    const { page, done } = await openAudio({ engine: { ok: { ffmpegVersion, ffprobeVersion, hardwareEncoders } } });
    await engineReady(page);
    assert.deepEqual(await filesAtOnce(page).locator('option').allInnerTexts(), ['Auto', '1']);
    await startAudioBatch(page, WAVS.slice(0, 2));
    await waitForCalls(page, 'run_pipeline', 1);
    await idle(page);
    assert.equal((await callsOf(page, 'run_pipeline')).length, 1);
    await done();
  });

  test('Cancel queue with three running cancels each of them and the files not started', async () => {
    const { page, done } = await openAudio({ stored: { brindlecast_desktop_files_at_once: '3' } });
    await startAudioBatch(page, WAVS.slice(0, 5));
    await waitForCalls(page, 'run_pipeline', 3);
    const ids = (await callsOf(page, 'run_pipeline')).map((call) => call.request.jobId);
    await page.getByRole('button', { name: 'Cancel queue' }).click();
    await waitForCalls(page, 'cancel_job', 3);
    assert.deepEqual(await callsOf(page, 'cancel_job'), ids.map((jobId) => ({ jobId })));
    assert.deepEqual((await queueRows(page)).map(([, status]) => status), ['running', 'running', 'running', 'cancelled', 'cancelled']);

    await settle(page, 0, { error: 'Conversion cancelled.' });
    await settle(page, 1, { ok: '/out/b.mp3' });
    await settle(page, 2, { error: 'Conversion cancelled.' });
    await page.locator('.run-button').waitFor();
    assert.deepEqual((await queueRows(page)).map(([, status]) => status), [
      'cancelled · Conversion cancelled.', 'completed', 'cancelled · Conversion cancelled.', 'cancelled', 'cancelled',
    ]);
    assert.equal((await callsOf(page, 'run_pipeline')).length, 3);
    assert.match(await summary(page), /^1 converted · 4 cancelled · \d+ s$/);
    await done();
  });
});
