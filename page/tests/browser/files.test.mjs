import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { addFiles, callsOf, chooseFolder, idle, useBrowser, waitForCalls } from './harness.mjs';

const browser = useBrowser();

const MOV = { ok: { durationSeconds: 59.5, formatName: 'mov,mp4,m4a,3gp,3g2,mj2', width: 1920, height: 1080, videoCodec: 'h264', audioCodec: 'aac' } };
const WAV = { ok: { durationSeconds: 12.2, formatName: 'wav', width: null, height: null, videoCodec: null, audioCodec: 'pcm_s16le' } };
const PROBES = { '/in/a.mov': MOV, '/in/b.wav': WAV, 'C:\\media\\c.mkv': { error: 'FFprobe could not read the file.' } };

function fileRows(page) {
  return page.locator('.file-list article').evaluateAll((rows) => rows.map((row) => [
    row.querySelector('strong').textContent,
    row.querySelector('small').textContent,
    row.querySelector('button').getAttribute('aria-label'),
  ]));
}

describe('input files', () => {
  test('the file dialog offers several media files through one filter', async () => {
    const { page, done } = await browser.open();
    assert.equal(await page.locator('.file-list').count(), 0);
    const emptyDrop = page.locator('.empty-drop');
    assert.equal(await emptyDrop.innerText(), 'Choose audio or video files\nMOV, MP4, MKV, WebM, MP3, WAV, FLAC and more');
    await emptyDrop.click();
    await waitForCalls(page, 'openDialog', 1);
    assert.deepEqual(await callsOf(page, 'openDialog'), [{
      multiple: true,
      directory: false,
      filters: [{ name: 'Audio and video', extensions: ['mp4', 'mov', 'mkv', 'webm', 'avi', 'm4v', 'mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg'] }],
    }]);
    await idle(page);
    assert.equal(await emptyDrop.count(), 1, 'a cancelled dialog changes nothing');
    await done();
  });

  test('added files are listed once each, in order, with their probe summaries', async () => {
    const { page, done } = await browser.open({ engine: { ok: { ffmpegVersion: 'x', ffprobeVersion: 'x', hardwareEncoders: [] } }, probes: PROBES });
    await addFiles(page, ['/in/a.mov', '/in/b.wav', '/in/a.mov']);
    await page.getByText('wav · 12s').waitFor();
    await addFiles(page, ['C:\\media\\c.mkv', '/in/b.wav']);
    await page.getByText('Unreadable · FFprobe could not read the file.').waitFor();
    assert.deepEqual(await fileRows(page), [
      ['a.mov', 'mov,mp4,m4a,3gp,3g2,mj2 · 60s · 1920×1080', 'Remove a.mov'],
      ['b.wav', 'wav · 12s', 'Remove b.wav'],
      ['c.mkv', 'Unreadable · FFprobe could not read the file.', 'Remove c.mkv'],
    ]);
    assert.deepEqual((await callsOf(page, 'probe_media')).map((args) => args.path), ['/in/a.mov', '/in/b.wav', '/in/a.mov', 'C:\\media\\c.mkv', '/in/b.wav']);
    await done();
  });

  test('a single path and a path ending in a separator', async () => {
    const { page, done } = await browser.open();
    await addFiles(page, '/in/one.mp3');
    await page.locator('.file-list').waitFor();
    await addFiles(page, ['/in/folder/']);
    await page.getByText('/in/folder/').waitFor();
    assert.deepEqual((await fileRows(page)).map(([name]) => name), ['one.mp3', '/in/folder/']);
    await done();
  });

  test('removing rows, and a removed file keeps its summary when added again', async () => {
    const { page, done } = await browser.open({ probes: PROBES });
    await addFiles(page, ['/in/a.mov', '/in/b.wav']);
    await page.getByText('wav · 12s').waitFor();
    await page.getByRole('button', { name: 'Remove a.mov' }).click();
    assert.deepEqual((await fileRows(page)).map(([name]) => name), ['b.wav']);
    await page.getByRole('button', { name: 'Remove b.wav' }).click();
    await page.locator('.empty-drop').waitFor();
    // The new probe never answers here, so the summary shown is the stored one.
    await page.evaluate(() => window.__fake.dialogs.push(['/in/b.wav']));
    await page.evaluate(() => {
      const invoke = window.__brindlecast__.invoke;
      window.__brindlecast__.invoke = (command, args) => (command === 'probe_media' ? new Promise(() => {}) : invoke(command, args));
    });
    await page.locator('.empty-drop').click();
    await page.locator('.file-list').waitFor();
    assert.deepEqual(await fileRows(page), [['b.wav', 'wav · 12s', 'Remove b.wav']]);
    await done();
  });
});

describe('output folder', () => {
  test('both buttons open the folder dialog and show the chosen path unchanged', async () => {
    const { page, done } = await browser.open();
    const field = page.locator('.folder-field');
    assert.equal(await field.innerText(), 'Choose an output folder');
    await chooseFolder(page, '/home/me/Exports/');
    await field.getByText('/home/me/Exports/').waitFor();
    await field.click();
    await waitForCalls(page, 'openDialog', 2);
    await idle(page);
    assert.equal(await field.innerText(), '/home/me/Exports/', 'a cancelled dialog keeps the folder');
    assert.deepEqual(await callsOf(page, 'openDialog'), [{ multiple: false, directory: true }, { multiple: false, directory: true }]);
    await done();
  });
});
