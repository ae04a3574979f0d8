import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { addFiles, callsOf, chooseFolder, useBrowser } from './harness.mjs';

const browser = useBrowser();

async function engineCardLines(page) {
  return page.locator('.engine-card').evaluate((card) => [...card.querySelectorAll('strong, span, small')].map((line) => line.textContent));
}

describe('engine status', () => {
  test('a ready engine shows its version and hardware encoders', async () => {
    const { page, done } = await browser.open();
    const status = page.locator('.engine-status');
    await status.getByText('FFmpeg ready').waitFor();
    assert.equal(await status.getAttribute('class'), 'engine-status ready');
    assert.equal(await status.locator('svg.lucide-check').getAttribute('width'), '15');
    assert.deepEqual(await engineCardLines(page), ['Local engine', 'ffmpeg version 6.0-test', 'Hardware: h264_vaapi, hevc_vaapi']);
    assert.equal(await page.locator('.engine-error').count(), 0);
    assert.deepEqual(await callsOf(page, 'engine_info'), [undefined]);
    await done();
  });

  test('an empty version and no encoders fall back to the placeholder lines', async () => {
    const { page, done } = await browser.open({ engine: { ok: { ffmpegVersion: '', ffprobeVersion: '', hardwareEncoders: [] } } });
    await page.locator('.engine-status.ready').waitFor();
    assert.deepEqual(await engineCardLines(page), ['Local engine', 'Detecting FFmpeg…', 'Hardware: Software encoding fallback enabled']);
    await done();
  });

  test('an engine that never answers keeps checking and Run disabled', async () => {
    const { page, done } = await browser.open({});
    await addFiles(page, ['/in/clip.mov']);
    await chooseFolder(page, '/out');
    await page.locator('.folder-field').getByText('/out').waitFor();
    assert.equal(await page.locator('.engine-status').textContent(), 'Checking engine…');
    assert.equal(await page.locator('.engine-status').getAttribute('class'), 'engine-status');
    assert.equal(await page.getByRole('button', { name: 'Run 1 job' }).isDisabled(), true);
    await done();
  });
});

describe('engine unavailable', () => {
  const failures = [
    ['the core text verbatim', 'FFmpeg was not found: <set BRINDLECAST_FFMPEG_PATH> & "retry"', 'FFmpeg was not found: <set BRINDLECAST_FFMPEG_PATH> & "retry"'],
    ['an object as readable text', { reason: 'odd' }, '{"reason":"odd"}'],
  ];
  for (const [name, error, shown] of failures) {
    test(`shows ${name}`, async () => {
      const { page, done } = await browser.open({ engine: { error } });
      const panel = page.locator('.engine-error');
      await panel.waitFor();
      assert.equal(await page.locator('.engine-status').textContent(), ' FFmpeg unavailable');
      assert.equal(await page.locator('.engine-status svg').getAttribute('class'), 'lucide lucide-circle-exclamation-point lucide-alert-circle lucide-circle-alert');
      assert.equal(await panel.locator('strong').textContent(), 'FFmpeg and FFprobe are required');
      assert.equal(await panel.locator('p').textContent(), shown);
      assert.match(await panel.locator('small').textContent(), /^Set BRINDLECAST_FFMPEG_PATH and BRINDLECAST_FFPROBE_PATH, install both on PATH/);
      assert.deepEqual(await engineCardLines(page), ['Local engine', 'Detecting FFmpeg…', 'Hardware: Software encoding fallback enabled']);
      await done();
    });
  }

  test('files can still be added and probed, but Run stays disabled', async () => {
    const probes = { '/in/clip.mov': { ok: { durationSeconds: 3, formatName: 'mov', width: 640, height: 360, videoCodec: 'h264', audioCodec: 'aac' } } };
    const { page, done } = await browser.open({ engine: { error: 'FFprobe was not found.' }, probes });
    await page.locator('.engine-error').waitFor();
    await addFiles(page, ['/in/clip.mov']);
    await chooseFolder(page, '/out');
    await page.getByText('MOV · 0:03 · 640×360 · H.264 · AAC').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Run 1 job' }).isDisabled(), true);
    await done();
  });
});
