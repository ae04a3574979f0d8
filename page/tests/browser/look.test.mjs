import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { READY_ENGINE, addFiles, chooseFolder, emitProgress, screenshotPath, settle, useBrowser, waitForCalls } from './harness.mjs';

const browser = useBrowser();

const PROBES = {
  '/media/interview-raw.mov': { ok: { durationSeconds: 754.3, formatName: 'mov,mp4,m4a,3gp,3g2,mj2', width: 3840, height: 2160, videoCodec: 'h264', audioCodec: 'aac' } },
  '/media/podcast-episode-12.wav': { ok: { durationSeconds: 2712, formatName: 'wav', width: null, height: null, videoCodec: null, audioCodec: 'pcm_s16le' } },
  '/media/b-roll/drone-over-the-harbour-at-dawn-final-colour-graded-v3.mkv': { ok: { durationSeconds: 95.5, formatName: 'matroska,webm', width: 1920, height: 1080, videoCodec: 'hevc', audioCodec: 'opus' } },
};

/** A workspace in use: three files listed, a folder chosen and a batch half done. */
async function busyWorkspace(viewport) {
  const opened = await browser.open({ engine: READY_ENGINE, probes: PROBES }, viewport);
  const { page } = opened;
  await addFiles(page, Object.keys(PROBES));
  await page.getByText('wav · 2712s').waitFor();
  await chooseFolder(page, '/home/user/Videos/Converted for the web');
  await page.getByRole('button', { name: 'Run 3 jobs' }).click();
  await waitForCalls(page, 'run_pipeline', 1);
  const [first] = await page.evaluate(() => window.__fake.callsOf('run_pipeline'));
  await settle(page, 0, { ok: first.request.outputPath });
  await waitForCalls(page, 'run_pipeline', 2);
  const second = (await page.evaluate(() => window.__fake.callsOf('run_pipeline')))[1];
  await emitProgress(page, second.request.jobId, 42.4);
  await page.getByText('42%').waitFor();
  return opened;
}

describe('look', () => {
  for (const width of [1280, 1000]) {
    test(`a busy workspace at ${width}×860`, async () => {
      const { page, done } = await busyWorkspace({ width, height: 860 });
      await page.waitForTimeout(300);
      await page.screenshot({ path: screenshotPath(`workspace-${width}.png`), fullPage: true });
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(overflow, 0);
      await done();
    });
  }
});
