import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  PICTURE, READY_ENGINE, addFiles, callsOf, chooseFolder, idle, screenshotPath, settle, useBrowser, waitForCalls,
} from './harness.mjs';

const browser = useBrowser();

const MOV = { ok: {
  durationSeconds: 59.5, formatName: 'mov,mp4,m4a,3gp,3g2,mj2', width: 1920, height: 1080, videoCodec: 'h264', audioCodec: 'aac',
  frameRate: 29.97, audioChannels: 2, audioSampleRate: 48000, bitRate: 8000000, sizeBytes: 59500000,
} };
const WAV = { ok: {
  durationSeconds: 12.2, formatName: 'wav', width: null, height: null, videoCodec: null, audioCodec: 'pcm_s16le',
  frameRate: null, audioChannels: 1, audioSampleRate: 44100, bitRate: 705600, sizeBytes: 1076084,
} };
const MOV_LINE = 'MOV · 1:00 · 1920×1080 · H.264 · AAC stereo';
const WAV_LINE = 'WAV · 0:12 · PCM · 44.1 kHz mono · 706 kbit/s';
const PROBES = { '/in/a.mov': MOV, '/in/b.wav': WAV, 'C:\\media\\c.mkv': { error: 'FFprobe could not read the file.' } };

function fileRows(page) {
  return page.locator('.file-list li').evaluateAll((rows) => rows.map((row) => [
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
      filters: [{
        name: 'Audio and video',
        extensions: [
          'mp4', 'mov', 'mkv', 'webm', 'avi', 'm4v', 'wmv', 'mpg', 'mpeg', 'ts', 'm2ts', 'mts', '3gp', 'flv',
          'mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg', 'opus', 'oga', 'mka', 'wma', 'aif', 'aiff',
        ],
      }],
    }]);
    await idle(page);
    assert.equal(await emptyDrop.count(), 1, 'a cancelled dialog changes nothing');
    await done();
  });

  test('added files are listed once each, in order, with their probe summaries', async () => {
    const { page, done } = await browser.open({ engine: { ok: { ffmpegVersion: 'x', ffprobeVersion: 'x', hardwareEncoders: [] } }, probes: PROBES });
    await addFiles(page, ['/in/a.mov', '/in/b.wav', '/in/a.mov']);
    await page.getByText(WAV_LINE).waitFor();
    await addFiles(page, ['C:\\media\\c.mkv', '/in/b.wav']);
    await page.getByText('Unreadable · FFprobe could not read the file.').waitFor();
    assert.deepEqual(await fileRows(page), [
      ['a.mov', MOV_LINE, 'Remove a.mov'],
      ['b.wav', WAV_LINE, 'Remove b.wav'],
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
    await page.getByText(WAV_LINE).waitFor();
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
    assert.deepEqual(await fileRows(page), [['b.wav', WAV_LINE, 'Remove b.wav']]);
    await done();
  });
});

describe('file pictures', () => {
  /** Each row as [name, the picture's source or "icon"]. */
  function rowPictures(page) {
    return page.locator('.file-list li').evaluateAll((rows) => rows.map((row) => [
      row.querySelector('strong').textContent,
      row.querySelector('.file-thumb')?.getAttribute('src') ?? (row.querySelector('.file-icon') ? 'icon' : 'nothing'),
    ]));
  }

  test('a probed file\'s picture replaces its icon; no picture keeps the icon', async () => {
    const { page, done } = await browser.open({
      engine: READY_ENGINE,
      probes: PROBES,
      thumbnails: { '/in/a.mov': { ok: { dataUrl: PICTURE } }, '/in/b.wav': { ok: null } },
    });
    await addFiles(page, ['/in/a.mov', '/in/b.wav', 'C:\\media\\c.mkv', '/in/pending.mp4']);
    await page.locator('.file-thumb').waitFor();
    await waitForCalls(page, 'thumbnail', 2);
    await idle(page);
    assert.deepEqual(await rowPictures(page), [['a.mov', PICTURE], ['b.wav', 'icon'], ['c.mkv', 'icon'], ['pending.mp4', 'icon']]);
    // Asked once each probe has answered; an unreadable or still unread file is not asked about.
    assert.deepEqual((await callsOf(page, 'thumbnail')).map((args) => args.path), ['/in/a.mov', '/in/b.wav']);
    const thumb = await page.locator('.file-thumb').evaluate((image) => {
      const style = getComputedStyle(image);
      return { alt: image.getAttribute('alt'), size: `${style.width}×${style.height}`, fit: style.objectFit, loaded: image.complete && image.naturalWidth };
    });
    assert.deepEqual(thumb, { alt: '', size: '64px×36px', fit: 'cover', loaded: 160 });
    await done();
  });

  test('pictures are asked for rows in view only, never more at once than the probe workers', async () => {
    const paths = Array.from({ length: 24 }, (_, i) => `/in/take-${String(i + 1).padStart(2, '0')}.mov`);
    // Short records: the whole set-up travels in the page's address.
    const probe = { ok: { durationSeconds: 60, width: 1920, height: 1080, videoCodec: 'h264' } };
    const { page, done } = await browser.open({
      engine: READY_ENGINE, probes: Object.fromEntries(paths.map((path) => [path, probe])), thumbnails: 'hold',
    });
    const limit = await page.evaluate(() => Math.min(navigator.hardwareConcurrency || 2, 4));
    const rowsInView = () => page.locator('.file-list li').evaluateAll((rows) => rows.filter((row) => {
      const box = row.getBoundingClientRect();
      return box.bottom > 0 && box.top < innerHeight;
    }).map((row) => `/in/${row.querySelector('strong').textContent}`));
    let answered = 0;
    /** Answers the calls as they come, checking how many wait at once, until `wanted` were asked. */
    async function answerUntilAsked(wanted) {
      while (answered < wanted.length) {
        await page.waitForFunction((n) => window.__fake.callsOf('thumbnail').length > n, answered);
        await idle(page);
        const asked = (await callsOf(page, 'thumbnail')).length;
        assert.ok(asked - answered <= limit, `${asked - answered} asked at once`);
        for (; answered < asked; answered += 1) await settle(page, answered, { ok: null });
      }
      await idle(page);
      return (await callsOf(page, 'thumbnail')).map((args) => args.path);
    }

    await addFiles(page, paths);
    await page.getByText('MOV · 1:00 · 1920×1080 · H.264').first().waitFor();
    await waitForCalls(page, 'thumbnail', limit);
    await idle(page);
    assert.equal((await callsOf(page, 'thumbnail')).length, limit);
    const firstView = await rowsInView();
    assert.ok(firstView.length > limit && firstView.length < paths.length, firstView.join());
    assert.deepEqual(await answerUntilAsked(firstView), firstView);

    await page.locator('.file-list li').last().scrollIntoViewIfNeeded();
    const newInView = (await rowsInView()).filter((path) => !firstView.includes(path));
    assert.equal(newInView.at(-1), paths.at(-1));
    const asked = await answerUntilAsked([...firstView, ...newInView]);
    assert.deepEqual(asked, [...firstView, ...newInView]);
    assert.ok(asked.length < paths.length, 'the rows scrolled past were not asked about');
    await done();
  });
});

describe('a long list', () => {
  /** Runs in the page: every file answers its probe at once, its length its number in seconds. */
  function probeByNumber() {
    const invoke = window.__brindlecast__.invoke;
    window.__brindlecast__.invoke = (command, args) => {
      if (command !== 'probe_media') return invoke(command, args);
      return Promise.resolve({
        durationSeconds: Number(args.path.match(/(\d+)\.wav$/)[1]), formatName: 'wav', width: null, height: null,
        videoCodec: null, audioCodec: 'pcm_s16le', frameRate: null, audioChannels: 1, audioSampleRate: 44100, bitRate: 705600, sizeBytes: 1,
      });
    };
  }

  /** Runs in the page: the rows in the document, the list's height, the focused button and how the rows meet the view. */
  function listState() {
    const rows = [...document.querySelectorAll('.file-list li')];
    const boxes = rows.map((row) => row.getBoundingClientRect());
    const list = document.querySelector('.file-list').getBoundingClientRect();
    // The part of the view the list takes, and whether rendered rows fill it without a hole.
    let covered = Math.max(0, list.top);
    for (const box of boxes) if (box.top <= covered + 0.5 && box.bottom > covered) covered = box.bottom;
    return {
      rendered: rows.length,
      rowHeight: boxes[0].height,
      listHeight: list.height,
      filled: covered >= Math.min(innerHeight, list.bottom) - 0.5,
      focused: document.activeElement?.getAttribute('aria-label') ?? null,
      inView: rows.filter((_, i) => boxes[i].top >= 0 && boxes[i].bottom <= innerHeight).map((row) => row.querySelector('strong').textContent),
    };
  }

  const name = (number) => `take-${String(number).padStart(4, '0')}.wav`;

  test('2,000 files: only rows near the view are in the document; scrolling, pictures and the keyboard work as in a full list', async (t) => {
    const paths = Array.from({ length: 2000 }, (_, i) => `/big/${name(i + 1)}`);
    const { page, done } = await browser.open();
    page.setDefaultTimeout(60000); // a loaded machine needs longer with thousands of files
    t.after(() => page.setDefaultTimeout(5000));
    await page.evaluate(probeByNumber);
    await addFiles(page, paths);
    await page.locator('.panel-note', { hasText: /^2,000 files$/ }).waitFor();
    await idle(page);
    let state = await page.evaluate(listState);
    assert.ok(state.rendered < 100, `${state.rendered} rows in the document`);
    assert.equal(state.listHeight, 2000 * state.rowHeight, 'the list keeps the height of all its rows');
    assert.deepEqual(await page.locator('.file-list li').first().evaluate((row) => [row.getAttribute('aria-posinset'), row.getAttribute('aria-setsize')]), ['1', '2000']);

    // The keyboard's place survives a scroll to the far end and goes on from there.
    await page.getByRole('button', { name: `Remove ${name(3)}` }).focus();
    await page.keyboard.press('Tab');
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    const last = page.locator('.file-list li[aria-posinset="2000"]');
    await last.waitFor();
    await idle(page);
    assert.deepEqual(await last.evaluate((row) => [row.querySelector('strong').textContent, row.querySelector('small').textContent]),
      [name(2000), 'WAV · 33:20 · PCM · 44.1 kHz mono · 706 kbit/s']);
    state = await page.evaluate(listState);
    assert.ok(state.rendered < 100, `${state.rendered} rows in the document`);
    assert.ok(state.filled && state.inView.includes(name(2000)), state.inView.join());
    assert.equal(state.focused, `Remove ${name(4)}`);
    await page.keyboard.press('Tab');
    await idle(page);
    state = await page.evaluate(listState);
    assert.equal(state.focused, `Remove ${name(5)}`);
    assert.ok(state.inView.includes(name(5)), 'the next row came into view');

    // Halfway down after a jump: rows fill the view, and a removed row's place is taken by the next.
    await page.evaluate(() => {
      const list = document.querySelector('.file-list');
      window.scrollTo(0, list.getBoundingClientRect().top + window.scrollY + list.offsetHeight / 2);
    });
    await idle(page);
    state = await page.evaluate(listState);
    assert.ok(state.filled, 'no hole in the view');
    await page.screenshot({ path: screenshotPath('files-2000-halfway.png') });
    const scrolled = await page.evaluate(() => window.scrollY);
    const removed = state.inView[3];
    const next = state.inView[4];
    await page.getByRole('button', { name: `Remove ${removed}` }).click();
    await page.locator('.panel-note', { hasText: /^1,999 files$/ }).waitFor();
    await idle(page);
    state = await page.evaluate(listState);
    assert.equal(await page.evaluate(() => window.scrollY), scrolled);
    assert.equal(state.inView[3], next);

    // Each row seen asked for its picture once, however often it was rendered; rows jumped over never did.
    await page.evaluate(() => window.scrollTo(0, 0));
    await idle(page);
    const asked = (await callsOf(page, 'thumbnail')).map((args) => args.path);
    assert.equal(new Set(asked).size, asked.length, 'each picture asked for once');
    for (const number of [1, 5, 2000]) assert.ok(asked.includes(`/big/${name(number)}`), name(number));
    assert.ok(!asked.includes(`/big/${name(500)}`) && asked.length < 200, `${asked.length} pictures asked for`);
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
