import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  READY_ENGINE, addFiles, callsOf, chooseFolder, emit, idle, screenshotPath, settle, useBrowser, waitForCalls,
} from './harness.mjs';

const browser = useBrowser();

const MP4 = { ok: { durationSeconds: 30, formatName: 'mov,mp4,m4a,3gp,3g2,mj2', width: 1280, height: 720, videoCodec: 'h264', audioCodec: 'aac' } };
const UNREADABLE = { error: 'FFprobe could not read this media file.' };

function rowNames(page) {
  return page.locator('.file-list li strong').allTextContents();
}

function probedPaths(page) {
  return callsOf(page, 'probe_media').then((calls) => calls.map((args) => args.path));
}

function notice(page) {
  return page.locator('.files-notice').allTextContents();
}

describe('gathering files', () => {
  test('a drop shows the drop state, then adds the collected files after the listed ones', async () => {
    const collected = ['/drop/shoot/clip-2.mp4', '/in/a.mov', '/drop/shoot/clip-10.mp4', '/drop/b.wav'];
    const { page, done } = await browser.open({
      engine: READY_ENGINE,
      probes: { '/drop/shoot/clip-2.mp4': MP4 },
      collections: { '/drop/shoot\n/drop/b.wav\n/in/a.mov': { ok: { files: collected, skipped: 0 } } },
    });
    await addFiles(page, ['/in/a.mov']);
    await page.locator('.file-list').waitFor();

    await emit(page, 'drag-drop', { type: 'enter' });
    await page.locator('.app-shell.dragging .drop-overlay').waitFor();
    assert.equal(await page.locator('.drop-overlay').innerText(), 'Drop to add');
    await page.screenshot({ path: screenshotPath('drop-state.png') });

    await emit(page, 'drag-drop', { type: 'drop', paths: ['/drop/shoot', '/drop/b.wav', '/in/a.mov'] });
    await page.getByText('clip-2.mp4').waitFor();
    assert.equal(await page.locator('.app-shell.dragging, .drop-overlay').count(), 0);
    assert.deepEqual(await callsOf(page, 'collect_media'), [{ paths: ['/drop/shoot', '/drop/b.wav', '/in/a.mov'] }]);
    assert.deepEqual(await rowNames(page), ['a.mov', 'clip-2.mp4', 'clip-10.mp4', 'b.wav']);
    assert.deepEqual(await probedPaths(page), ['/in/a.mov', '/drop/shoot/clip-2.mp4', '/drop/shoot/clip-10.mp4', '/drop/b.wav']);
    await page.getByText('MP4 · 0:30 · 1280×720 · H.264 · AAC').waitFor();
    assert.deepEqual(await notice(page), []);
    await done();
  });

  test('a drag that leaves or is cancelled clears the drop state and adds nothing', async () => {
    const { page, done } = await browser.open();
    for (let round = 0; round < 2; round += 1) {
      await emit(page, 'drag-drop', { type: 'enter' });
      await page.locator('.app-shell.dragging').waitFor();
      await emit(page, 'drag-drop', { type: 'leave' });
      await page.locator('.app-shell:not(.dragging)').waitFor();
    }
    await idle(page);
    assert.equal(await page.locator('.drop-overlay').count(), 0);
    assert.deepEqual(await callsOf(page, 'collect_media'), []);
    assert.equal(await page.locator('.empty-drop').count(), 1);
    await done();
  });

  test('"Add folder" collects the chosen folder; what could not be read is counted once', async () => {
    const folder = '/home/me/Shoot';
    const files = ['/home/me/Shoot/a.mp4', '/home/me/Shoot/b.mp4', '/home/me/Shoot/Day 2/c.mkv'];
    const { page, done } = await browser.open({
      engine: READY_ENGINE,
      probes: { [files[0]]: MP4, [files[1]]: MP4, [files[2]]: UNREADABLE },
      collections: {
        [folder]: { ok: { files, skipped: 3 } },
        '/home/me/one-bad': { ok: { files: [], skipped: 1 } },
        '/': { error: 'More than 10000 media files were found.' },
      },
    });
    await page.evaluate((answer) => window.__fake.dialogs.push(answer), folder);
    await page.getByRole('button', { name: 'Add folder' }).click();
    await page.getByText('3 items could not be read').waitFor();
    assert.deepEqual((await callsOf(page, 'openDialog'))[0], { multiple: false, directory: true });
    assert.deepEqual(await rowNames(page), ['a.mp4', 'b.mp4', 'c.mkv']);

    // A failed probe keeps its row and says why, in the error colour.
    const unreadable = page.locator('.file-list small.unreadable');
    await unreadable.waitFor();
    assert.equal(await unreadable.innerText(), 'Unreadable · FFprobe could not read this media file.');
    assert.equal(await unreadable.evaluate((element) => getComputedStyle(element).color), 'rgb(177, 63, 52)');
    await page.locator('.file-list small:not(.unreadable)').nth(1).getByText('MP4 · 0:30 · 1280×720 · H.264 · AAC').waitFor();
    await page.screenshot({ path: screenshotPath('listed-folder.png'), fullPage: true });

    await page.evaluate(() => window.__fake.dialogs.push('/home/me/one-bad'));
    await page.getByRole('button', { name: 'Add folder' }).click();
    await page.getByText('1 item could not be read').waitFor();
    assert.deepEqual(await notice(page), [' 1 item could not be read']);

    // An error is shown the same way, and nothing is added.
    await page.evaluate(() => window.__fake.dialogs.push('/'));
    await page.getByRole('button', { name: 'Add folder' }).click();
    await page.getByText('More than 10000 media files were found.').waitFor();
    assert.deepEqual(await rowNames(page), ['a.mp4', 'b.mp4', 'c.mkv']);

    await page.getByRole('button', { name: 'Add folder' }).click();
    await waitForCalls(page, 'openDialog', 4);
    await idle(page);
    assert.equal((await callsOf(page, 'collect_media')).length, 3, 'a cancelled folder dialog collects nothing');
    await done();
  });

  test('files opened with the app are added at load, and those handed over later after them', async () => {
    const { page, done } = await browser.open({
      openedPaths: ['/home/me/a.mp4', '/home/me/Music'],
      collections: {
        '/home/me/a.mp4\n/home/me/Music': { ok: { files: ['/home/me/a.mp4', '/home/me/Music/x.flac'], skipped: 0 } },
        '/tmp/late.ogg\n/home/me/a.mp4': { ok: { files: ['/tmp/late.ogg', '/home/me/a.mp4'], skipped: 0 } },
      },
    });
    await page.getByText('x.flac').waitFor();
    assert.equal((await callsOf(page, 'opened_paths')).length, 1);
    await emit(page, 'paths-opened', { paths: ['/tmp/late.ogg', '/home/me/a.mp4'] });
    await page.getByText('late.ogg').waitFor();
    assert.deepEqual(await rowNames(page), ['a.mp4', 'x.flac', 'late.ogg']);
    assert.deepEqual(await probedPaths(page), ['/home/me/a.mp4', '/home/me/Music/x.flac', '/tmp/late.ogg']);
    await done();
  });

  test('"Remove all" clears the list, but not while a batch runs', async () => {
    const { page, done } = await browser.open({ engine: READY_ENGINE, collections: { '/f': { ok: { files: ['/f/a.mp4', '/f/b.mp4'], skipped: 2 } } } });
    assert.equal(await page.getByRole('button', { name: 'Remove all' }).count(), 0, 'nothing to remove');
    await emit(page, 'drag-drop', { type: 'drop', paths: ['/f'] });
    await page.getByText('2 items could not be read').waitFor();
    await chooseFolder(page, '/out');
    await page.getByRole('button', { name: 'Run 2 jobs' }).click();
    const removeAll = page.getByRole('button', { name: 'Remove all' });
    assert.equal(await removeAll.isDisabled(), true);
    await settle(page, 0, { error: 'stopped' });
    await waitForCalls(page, 'run_pipeline', 2);
    await settle(page, 1, { error: 'stopped' });
    await page.locator('.run-button').waitFor();
    await removeAll.click();
    await page.locator('.empty-drop').waitFor();
    assert.deepEqual(await notice(page), []);
    await done();
  });
});

/**
 * Runs in the page: plays the event, answers the held collect_media call when `collected` is
 * given, and measures until the DOM shows `count` rows of `selector` (or `text` in the first),
 * and until the frame after that, in milliseconds.
 */
function timeUntilShown({ event, payload, collected, selector, count, text }) {
  return new Promise((resolve) => {
    const shown = () => (text === undefined
      ? document.querySelectorAll(selector).length === count
      : document.querySelector(selector)?.textContent === text);
    const start = performance.now();
    const observer = new MutationObserver(() => {
      if (!shown()) return;
      observer.disconnect();
      const dom = performance.now() - start;
      requestAnimationFrame(() => resolve({ dom, frame: performance.now() - start }));
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    window.__fake.emit(event, payload);
    if (collected) window.__fake.settle(0, { ok: { files: collected, skipped: 0 } });
  });
}

/** Runs in the page: the baseline, 2,000 bare rows of two texts put in by hand and laid out. */
function bareRowsMs() {
  const start = performance.now();
  const list = document.createElement('div');
  for (let i = 0; i < 2000; i += 1) {
    const row = list.appendChild(document.createElement('article'));
    row.appendChild(document.createElement('strong')).textContent = `take-${i}.mov`;
    row.appendChild(document.createElement('small')).textContent = 'Inspecting…';
  }
  document.body.appendChild(list);
  void list.getBoundingClientRect().height;
  const elapsed = performance.now() - start;
  list.remove();
  return elapsed;
}

const ms = ({ dom, frame }) => `${dom.toFixed(1)} ms (next frame ${frame.toFixed(1)} ms)`;

describe('long lists', () => {
  // Figures for the closing note, printed as diagnostics; nothing is asserted on time.
  test('2,000 dropped files: time to render them, and to show one progress event', async (t) => {
    const files = Array.from({ length: 2000 }, (_, i) => `/big/take-${String(i + 1).padStart(4, '0')}.mov`);
    const { page, done } = await browser.open();
    page.setDefaultTimeout(60000); // a loaded machine needs longer with thousands of rows
    t.after(() => page.setDefaultTimeout(5000));
    const baseline = await page.evaluate(bareRowsMs);
    const render = await page.evaluate(timeUntilShown, {
      event: 'drag-drop', payload: { type: 'drop', paths: ['/big'] }, collected: files, selector: '.panel-note', text: '2,000 files · inspecting 2,000',
    });
    assert.equal(await page.locator('.file-list li').last().getAttribute('aria-setsize'), '2000');

    // CSS selectors: role queries walk the whole accessibility tree of 2,000 rows.
    await page.evaluate(() => window.__fake.dialogs.push('/out'));
    await page.locator('.folder-field').click();
    await page.locator('.folder-field', { hasText: '/out' }).waitFor();
    await page.locator('.run-button').click();
    await waitForCalls(page, 'run_pipeline', 1);
    const [{ request }] = await callsOf(page, 'run_pipeline');
    assert.equal(await page.locator('.queue-list article').count(), 2000);
    const progress = await page.evaluate(timeUntilShown, {
      event: 'job-progress', payload: { jobId: request.jobId, progress: 37, outTimeSeconds: 1 }, selector: '.queue-list article > span', text: '37%',
    });
    t.diagnostic(`2000 files: listed ${ms(render)} after the drop; one progress event shown after ${ms(progress)}; `
      + `baseline of 2000 bare rows ${baseline.toFixed(1)} ms (listing ${(render.frame / baseline).toFixed(1)}× the baseline)`);
    await done();
  });
});
