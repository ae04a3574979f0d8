// The built page on the real core and the real FFmpeg, driven in Chromium as a person
// would use it; only the native dialogs are played by the test.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { addFiles, chooseFolder, queueRows, screenshotPath, useBrowser } from '../../page/tests/browser/harness.mjs';
import { serveDist } from '../../page/tests/browser/server.mjs';
import { makeClip, probe } from './media.mjs';
import { bridgeRelay, installRelayBridge } from './relay.mjs';

assert.ok(process.env.BRINDLECAST_BRIDGE, 'BRINDLECAST_BRIDGE names the brindlecast-bridge to test');
const relay = bridgeRelay(process.env.BRINDLECAST_BRIDGE);
const browser = useBrowser({ serve: (dist) => serveDist(dist, relay.route), bridgeScript: installRelayBridge });

// Waits on the core and FFmpeg: generous, since the test machine may be busy.
const CORE = { timeout: 60_000 };
const BATCH = { timeout: 300_000 };

let workDir;
before(async () => {
  workDir = await mkdtemp(join(tmpdir(), 'brindlecast-e2e-'));
});
after(() => rm(workDir, { recursive: true, force: true }));

/** Opens the page and waits until the core has found the engine. */
async function openReady() {
  const opened = await browser.open();
  await opened.page.locator('.engine-status.ready').getByText('FFmpeg ready').waitFor(CORE);
  return opened;
}

async function newOutputFolder(name) {
  return mkdtemp(join(workDir, `${name}-`));
}

async function runBatch(page, preset, outputDir, runLabel) {
  await chooseFolder(page, outputDir);
  await page.getByRole('button', { name: new RegExp(preset) }).click();
  await page.getByRole('button', { name: runLabel }).click();
}

async function filesIn(folder) {
  return (await readdir(folder)).sort();
}

describe('converting with the real core', () => {
  // One base name in three folders; the last holds sound only.
  let inputs;
  before(async () => {
    inputs = await Promise.all([
      makeClip(join(workDir, 'one', 'name.mov'), { size: '160x90' }),
      makeClip(join(workDir, 'two', 'name.mkv'), { size: '160x90' }),
      makeClip(join(workDir, 'three', 'name.wav')),
    ]);
  });

  async function addInputs(page) {
    await addFiles(page, inputs);
    await page.waitForFunction(
      () => [...document.querySelectorAll('.file-list small')].every((line) => line.textContent !== 'Inspecting…'),
      null,
      CORE,
    );
    // The sound's channels, rate and bitrate come with a probe that reports them.
    const lines = await page.locator('.file-summary').allTextContents();
    const expected = [
      /^MOV · 0:01 · 160×90 · H\.264 · AAC( mono)?$/,
      /^MKV · 0:01 · 160×90 · H\.264 · Vorbis( mono)?$/,
      /^WAV · 0:01 · PCM( · 44\.1 kHz mono · 706 kbit\/s)?$/,
    ];
    assert.equal(lines.length, expected.length);
    lines.forEach((line, i) => assert.match(line, expected[i]));
  }

  const mp4 = 'mov,mp4,m4a,3gp,3g2,mj2';
  const conversions = [
    {
      preset: 'YouTube 1080p',
      extension: 'mp4',
      // The small pictures keep their size, as a height is a limit; the sound-only input
      // gets no picture.
      outputs: [
        { format: mp4, streams: [['video', 'h264', 160, 90], ['audio', 'aac', null, null]] },
        { format: mp4, streams: [['video', 'h264', 160, 90], ['audio', 'aac', null, null]] },
        { format: mp4, streams: [['audio', 'aac', null, null]] },
      ],
    },
    {
      preset: 'Extract MP3 audio',
      extension: 'mp3',
      outputs: Array(3).fill({ format: 'mp3', streams: [['audio', 'mp3', null, null]] }),
    },
  ];
  for (const { preset, extension, outputs } of conversions) {
    test(`"${preset}" converts the three files to ${extension} with numbered names`, async () => {
      const { page, done } = await openReady();
      if (!existsSync('/dev/dri') && !existsSync('/dev/nvidia0')) {
        // FFmpeg lists hardware encoders whose hardware this machine lacks; none passes its test.
        assert.equal(await page.locator('.engine-card small').textContent(), 'Hardware: Software encoding fallback enabled');
      }
      await addInputs(page);
      const outputDir = await newOutputFolder(extension);
      await runBatch(page, preset, outputDir, 'Run 3 jobs');
      await page.locator('.run-button').waitFor(BATCH);

      const names = [`name.${extension}`, `name-2.${extension}`, `name-3.${extension}`];
      assert.deepEqual(await queueRows(page), names.map((name) => [name, 'completed', '100%']));
      await page.screenshot({ path: screenshotPath(`e2e-${extension}.png`) });
      assert.deepEqual(await filesIn(outputDir), [...names].sort());
      for (const [index, name] of names.entries()) {
        assert.deepEqual(await probe(join(outputDir, name)), outputs[index], name);
      }
      await done();
    });
  }

  test('Cancel queue during the second job stops it and cancels the third', async () => {
    const batch = await Promise.all([
      makeClip(join(workDir, 'cancel', 'first.mov'), { size: '160x90' }),
      // Large enough a picture that its conversion is still running when the cancel comes.
      makeClip(join(workDir, 'cancel', 'long.mov'), { size: '1920x1080', seconds: 30 }),
      makeClip(join(workDir, 'cancel', 'last.mov'), { size: '160x90' }),
    ]);
    const { page, done } = await openReady();
    await addFiles(page, batch);
    const outputDir = await newOutputFolder('cancel');
    await runBatch(page, 'YouTube 1080p', outputDir, 'Run 3 jobs');
    // Progress comes only while FFmpeg runs, so the cancel reaches a running conversion.
    await page.waitForFunction(
      () => parseFloat(document.querySelectorAll('.queue-list .progress div')[1]?.style.width) > 0,
      null,
      BATCH,
    );
    await page.getByRole('button', { name: 'Cancel queue' }).click();
    await page.locator('.run-button').waitFor(BATCH);

    const [first, second, third] = await queueRows(page);
    assert.deepEqual(first, ['first.mp4', 'completed', '100%']);
    assert.deepEqual(second.slice(0, 2), ['long.mp4', 'cancelled · FFmpeg could not complete this conversion.']);
    assert.notEqual(second[2], '100%');
    assert.deepEqual(third, ['last.mp4', 'cancelled', '0%']);
    assert.deepEqual(await filesIn(outputDir), ['first.mp4'], 'the partial file is gone');
    assert.deepEqual((await probe(join(outputDir, 'first.mp4'))).streams[0], ['video', 'h264', 160, 90]);
    await done();
  });
});

describe('without an engine', () => {
  before(async () => {
    const { BRINDLECAST_FFMPEG_PATH, BRINDLECAST_FFPROBE_PATH, ...environment } = process.env;
    // A search path with nothing on it: the bridge tool itself is started by its full path.
    relay.useEnvironment({ ...environment, PATH: await mkdtemp(join(workDir, 'empty-path-')) });
  });
  after(() => relay.useEnvironment(process.env));

  test('the page shows "FFmpeg unavailable" and the locator\'s message', async () => {
    const { page, done } = await browser.open();
    const panel = page.locator('.engine-error');
    await panel.waitFor(CORE);
    assert.equal(await page.locator('.engine-status').textContent(), ' FFmpeg unavailable');
    assert.equal(await panel.locator('p').textContent(), 'ffmpeg was not found. Install it on PATH or set BRINDLECAST_FFMPEG_PATH.');
    await page.screenshot({ path: screenshotPath('e2e-engine-missing.png') });
    await done();
  });
});
