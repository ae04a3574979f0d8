import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { READY_ENGINE, addFiles, callsOf, chooseFolder, screenshotPath, useBrowser, waitForCalls } from './harness.mjs';

const browser = useBrowser();
const STORAGE_KEY = 'brindlecast_desktop_custom_presets';
const BUILT_IN_PRESETS_FIRST = {
  name: 'YouTube 1080p', container: 'mp4', videoCodec: 'h264', audioCodec: 'aac', height: 1080, quality: 20,
  removeMetadata: true, allowHardware: true, audioBitrate: null, loudness: null, targetSizeMB: null, keepDates: true,
};
const BUILT_IN_ROWS = [
  ['YouTube 1080p', '1080 · H264 · MP4'],
  ['Web optimized', '720 · H264 · MP4'],
  ['iPhone compatible', '1080 · H264 · MP4'],
  ['Extract MP3 audio', 'Audio · MP3'],
  ['Web video (WebM)', '1080 · VP9 · WEBM'],
  ['Small file (AV1)', '1080 · AV1 · MKV'],
  ['Lossless audio (FLAC)', 'Audio · FLAC'],
  ['Podcast (Opus)', 'Audio · OPUS'],
];

function stripText(page) {
  return page.locator('.pipeline-strip').innerText().then((text) => text.replace(/\s+/g, ' '));
}

function presetRows(page) {
  return page.locator('.presets > button').evaluateAll((rows) => rows.map((row) => [row.querySelector('strong').textContent, row.querySelector('small').textContent]));
}

function selectedRow(page) {
  return page.locator('.presets > button.selected strong').allTextContents();
}

/** The visible text of each option control's current choice, and the slider's position. */
function controls(page) {
  return page.locator('.option-grid').evaluate((grid) => ({
    selects: [...grid.querySelectorAll('select')].map((select) => select.selectedOptions[0]?.textContent),
    quality: grid.querySelector('.quality span').textContent,
    slider: grid.querySelector('input[type=range]').value,
    removeMetadata: grid.querySelectorAll('input[type=checkbox]')[0].checked,
    allowHardware: grid.querySelectorAll('input[type=checkbox]')[1].checked,
    keepDates: grid.querySelectorAll('input[type=checkbox]')[2].checked,
  }));
}

function select(page, label, choice) {
  return page.getByRole('combobox', { name: label, exact: true }).selectOption({ label: choice });
}

function optionsOf(page, label) {
  return page.getByRole('combobox', { name: label, exact: true }).locator('option').allTextContents();
}

function storedPresets(page) {
  return page.evaluate((key) => localStorage.getItem(key), STORAGE_KEY);
}

async function savePreset(page, name) {
  const editor = page.locator('.preset-editor');
  if (!(await editor.evaluate((details) => details.open))) await editor.locator('summary').click();
  await editor.getByLabel('Name').fill(name);
  await editor.getByRole('button', { name: 'Save preset' }).click();
}

describe('pipeline and presets', () => {
  test('starts from the first preset; choosing a preset loads all its settings', async () => {
    const { page, done } = await browser.open();
    assert.equal(await stripText(page), 'Input → H264 → 1080p → AAC → MP4');
    assert.deepEqual(await presetRows(page), BUILT_IN_ROWS);
    assert.deepEqual(await selectedRow(page), ['YouTube 1080p']);
    assert.equal(await page.locator('.presets > button.selected svg').getAttribute('class'), 'lucide lucide-check');
    assert.deepEqual(await controls(page), { selects: ['MP4', 'H.264', 'AAC', 'Up to 1080p', 'Auto', 'Off', 'Off'], quality: 'Quality (CRF) 20', slider: '20', removeMetadata: true, allowHardware: true, keepDates: true });

    await page.getByRole('button', { name: /Extract MP3 audio/ }).click();
    assert.equal(await stripText(page), 'Input → Audio only → MP3 → MP3');
    assert.deepEqual(await selectedRow(page), ['Extract MP3 audio']);
    assert.deepEqual(await controls(page), { selects: ['MP3', 'No video', 'MP3', 'Source', 'Auto', 'Off', 'Off'], quality: 'Quality (CRF) 4', slider: '16', removeMetadata: true, allowHardware: true, keepDates: true });
    assert.equal(await page.locator('.presets > button').nth(0).locator('svg').count(), 0);
    await done();
  });

  test('the controls change the pipeline but not the selected row', async () => {
    const { page, done } = await browser.open();
    await select(page, 'Resolution', 'Up to 720p');
    await select(page, 'Audio', 'Copy stream');
    await page.getByRole('slider', { name: /^Quality \(CRF\)/ }).fill('31');
    await page.getByLabel('Remove metadata').uncheck();
    await page.getByLabel('Hardware encoder').uncheck();
    await page.getByLabel('Keep file dates').uncheck();
    assert.equal(await stripText(page), 'Input → H264 → 720p → COPY → MP4');
    assert.deepEqual(await controls(page), { selects: ['MP4', 'H.264', 'Copy stream', 'Up to 720p', 'Off'], quality: 'Quality (CRF) 31', slider: '31', removeMetadata: false, allowHardware: false, keepDates: false });
    assert.deepEqual(await selectedRow(page), ['YouTube 1080p']);
    await select(page, 'Resolution', 'Source');
    assert.equal(await stripText(page), 'Input → H264 → COPY → MP4');
    await done();
  });

  test('each container offers what it takes, and a new container keeps the codecs that fit', async () => {
    const { page, done } = await browser.open();
    assert.deepEqual(await optionsOf(page, 'Container'), ['MP4', 'MKV', 'WebM', 'MP3', 'M4A', 'FLAC', 'Opus', 'OGG', 'WAV']);
    assert.deepEqual(await optionsOf(page, 'Resolution'), ['Up to 2160p', 'Up to 1080p', 'Up to 720p', 'Up to 480p', 'Source']);

    await select(page, 'Container', 'WebM');
    assert.deepEqual((await controls(page)).selects, ['WebM', 'VP9', 'Opus', 'Up to 1080p', 'Auto', 'Off', 'Off']);
    assert.deepEqual(await optionsOf(page, 'Video'), ['VP9', 'AV1', 'Copy stream', 'No video']);
    assert.deepEqual(await optionsOf(page, 'Audio'), ['Opus', 'Vorbis', 'Copy stream', 'No audio']);
    await select(page, 'Video', 'AV1');
    await select(page, 'Container', 'MKV');
    assert.deepEqual((await controls(page)).selects, ['MKV', 'AV1', 'Opus', 'Up to 1080p', 'Auto', 'Off', 'Off']);

    await select(page, 'Container', 'FLAC');
    assert.deepEqual((await controls(page)).selects, ['FLAC', 'No video', 'FLAC', 'Up to 1080p', 'Off', 'Off'], 'no bitrate for lossless audio');
    assert.deepEqual(await optionsOf(page, 'Video'), ['No video']);
    assert.deepEqual(await optionsOf(page, 'Audio'), ['FLAC', 'Copy stream']);
    assert.equal(await stripText(page), 'Input → Audio only → FLAC → FLAC');

    await select(page, 'Container', 'MP4');
    assert.deepEqual((await controls(page)).selects, ['MP4', 'No video', 'AAC', 'Up to 1080p', 'Auto', 'Off', 'Off']);
    assert.equal(await page.locator('.inline-error').count(), 0);
    await done();
  });

  test('the request carries the chosen bitrate, the date choice and the container\'s extension', async () => {
    const { page, done } = await browser.open();
    await page.getByRole('button', { name: /Small file \(AV1\)/ }).click();
    assert.deepEqual((await controls(page)).selects, ['MKV', 'AV1', 'Opus', 'Up to 1080p', '96 kbit/s', 'Off', 'Off']);
    assert.deepEqual(await optionsOf(page, 'Audio bitrate'), ['Auto', ...[64, 96, 128, 160, 192, 256, 320].map((rate) => `${rate} kbit/s`)]);
    await select(page, 'Audio bitrate', '160 kbit/s');
    await page.getByLabel('Keep file dates').uncheck();
    await addFiles(page, ['/in/a.mov']);
    await chooseFolder(page, '/out');
    await page.getByRole('button', { name: 'Run 1 job' }).click();
    await waitForCalls(page, 'run_pipeline', 1);
    const [{ request }] = await callsOf(page, 'run_pipeline');
    assert.deepEqual(
      [request.outputPath, request.container, request.videoCodec, request.audioCodec, request.height, request.quality, request.audioBitrate, request.keepDates],
      ['/out/a.mkv', 'mkv', 'av1', 'opus', 1080, 32, 160, false],
    );
    await done();
  });

  test('the inline error names the first problem of a stored preset and Run follows the checks', async () => {
    const good = { name: 'Good', container: 'ogg', videoCodec: 'none', audioCodec: 'opus', height: null, quality: 4, removeMetadata: true, audioBitrate: 96 };
    const problems = [
      [{ ...good, name: 'Loud', audioBitrate: 100 }, 'Unsupported audio bitrate.'],
      [{ ...good, name: 'Picture', videoCodec: 'h264' }, 'Audio containers cannot include video.'],
      [{ ...good, name: 'Old WebM', container: 'webm', videoCodec: 'h264' }, 'Choose VP9, AV1, Copy stream or No video for WebM video.'],
      [{ ...good, name: 'Wrong audio', audioCodec: 'flac' }, 'Choose Vorbis, Opus or Copy stream for OGG audio.'],
    ];
    const { page, done } = await browser.open({ engine: READY_ENGINE, storedPresets: JSON.stringify([good, ...problems.map(([preset]) => preset)]) });
    await addFiles(page, ['/in/a.mov', '/in/b.mov']);
    await chooseFolder(page, '/out');
    const run = page.getByRole('button', { name: 'Run 2 jobs' });
    const error = page.locator('.inline-error');
    for (const [preset, message] of [[good, null], ...problems]) {
      await page.getByRole('button', { name: new RegExp(`^${preset.name}`) }).click();
      assert.equal(await error.count(), message === null ? 0 : 1, message ?? 'no problem');
      if (message !== null) assert.equal(await error.textContent(), ` ${message}`);
      assert.equal(await run.isEnabled(), message === null);
    }
    await done();
  });

  test('a pipeline with a problem is not saved', async () => {
    const broken = JSON.stringify([{ ...BUILT_IN_PRESETS_FIRST, name: 'Broken', container: 'mp3' }]);
    const { page, done } = await browser.open({ engine: READY_ENGINE, storedPresets: broken });
    await page.getByRole('button', { name: /^Broken/ }).click();
    await page.getByText('Audio containers cannot include video.').waitFor();
    await savePreset(page, 'Also broken');
    assert.equal(await storedPresets(page), broken);
    assert.equal((await presetRows(page)).length, BUILT_IN_ROWS.length + 1);
    await done();
  });
});

describe('loudness and fit to size', () => {
  const slider = (page) => page.getByRole('slider', { name: /^Quality \(CRF\)/ });

  test('loudness goes with converted audio, and a size takes the quality slider\'s place', async () => {
    const { page, done } = await browser.open();
    assert.deepEqual(await optionsOf(page, 'Loudness'), ['Off', '−14 LUFS (streaming)', '−16 LUFS (podcasts)', '−23 LUFS (broadcast)']);
    assert.deepEqual(await optionsOf(page, 'Fit to size'), ['Off', '8 MB', '10 MB', '25 MB', '50 MB', '100 MB', 'Custom…']);
    await select(page, 'Loudness', '−16 LUFS (podcasts)');
    await select(page, 'Audio', 'Copy stream');
    assert.equal(await page.getByRole('combobox', { name: 'Loudness' }).count(), 0);
    await select(page, 'Audio', 'MP3');
    assert.deepEqual((await controls(page)).selects.slice(5), ['Off', 'Off'], 'copied audio dropped the loudness');

    await select(page, 'Container', 'MKV');
    await select(page, 'Loudness', '−23 LUFS (broadcast)');
    assert.equal(await slider(page).isEnabled(), true);
    assert.equal(await page.getByText('Quality follows the target size').count(), 0);
    await select(page, 'Fit to size', '25 MB');
    assert.equal(await slider(page).isDisabled(), true);
    assert.equal(await slider(page).getAttribute('aria-describedby'), 'quality-note');
    assert.equal(await page.locator('#quality-note').textContent(), 'Quality follows the target size');
    assert.equal(await stripText(page), 'Input → H264 → 1080p → MP3 → −23 LUFS → MKV → ≤ 25 MB');
    await page.locator('.pipeline-strip').screenshot({ path: screenshotPath('pipeline-strip-loudness-size.png') });

    await addFiles(page, ['/in/a.mov']);
    await chooseFolder(page, '/out');
    await page.getByRole('button', { name: 'Run 1 job' }).click();
    await waitForCalls(page, 'run_pipeline', 1);
    const [{ request }] = await callsOf(page, 'run_pipeline');
    assert.deepEqual([request.audioCodec, request.loudness, request.targetSizeMB], ['mp3', -23, 25]);
    await done();
  });

  test('"Custom…" takes a whole number of MB, which a saved preset keeps', async () => {
    const { page, done } = await browser.open();
    await addFiles(page, ['/in/a.mov']);
    await chooseFolder(page, '/out');
    const run = page.getByRole('button', { name: 'Run 1 job' });
    const field = page.getByRole('spinbutton', { name: 'Size (MB)' });
    const error = page.locator('.inline-error');

    await select(page, 'Fit to size', 'Custom…');
    assert.equal(await field.evaluate((input) => input === document.activeElement), true);
    assert.equal(await field.inputValue(), '');
    assert.equal(await error.textContent(), ' Target size must be between 1 and 100000 MB.');
    assert.equal(await run.isDisabled(), true);
    for (const [typed, problem] of [['2.5', true], ['100001', true], ['42', false]]) {
      await field.fill(typed);
      assert.equal(await error.count(), problem ? 1 : 0, typed);
    }
    assert.equal(await run.isEnabled(), true);
    assert.equal(await slider(page).isDisabled(), true);

    await savePreset(page, 'Mail');
    assert.match(await storedPresets(page), /"loudness":null,"targetSizeMB":42,"keepDates":true\}\]$/);
    await select(page, 'Fit to size', 'Off');
    assert.equal(await field.count(), 0);
    assert.equal(await slider(page).isEnabled(), true);

    await page.reload();
    await page.getByRole('button', { name: /^Mail/ }).click();
    assert.equal((await controls(page)).selects[6], 'Custom…');
    assert.equal(await field.inputValue(), '42');
    await page.getByRole('button', { name: /^YouTube 1080p/ }).click();
    assert.equal((await controls(page)).selects[6], 'Off');
    assert.equal(await field.count(), 0);
    await done();
  });
});

describe('saving presets', () => {
  test('saves under the trimmed name, selects the row and stores compact JSON', async () => {
    const { page, done } = await browser.open();
    assert.equal(await page.locator('.preset-editor').evaluate((details) => details.open), false);
    await select(page, 'Resolution', 'Up to 480p');
    await savePreset(page, '  Small clips  ');
    assert.deepEqual(await presetRows(page), [...BUILT_IN_ROWS, ['Small clips', '480 · H264 · MP4']]);
    assert.deepEqual(await selectedRow(page), ['Small clips']);
    assert.equal(await page.getByLabel('Name').inputValue(), 'Small clips');
    assert.equal(await storedPresets(page),
      '[{"name":"Small clips","container":"mp4","videoCodec":"h264","audioCodec":"aac","height":480,"quality":20,"removeMetadata":true,"allowHardware":true,"audioBitrate":null,"loudness":null,"targetSizeMB":null,"keepDates":true}]');

    await page.getByLabel('Hardware encoder').uncheck();
    await savePreset(page, '   ');
    await select(page, 'Container', 'M4A');
    await savePreset(page, 'Small clips');
    assert.deepEqual(await presetRows(page), [...BUILT_IN_ROWS, ['My preset', '480 · H264 · MP4'], ['Small clips', 'Audio · M4A']]);
    assert.deepEqual(await selectedRow(page), ['Small clips']);
    assert.equal(await page.getByLabel('Name').inputValue(), 'Small clips');

    await page.reload();
    assert.deepEqual(await presetRows(page), [...BUILT_IN_ROWS, ['My preset', '480 · H264 · MP4'], ['Small clips', 'Audio · M4A']]);
    assert.deepEqual(await selectedRow(page), ['YouTube 1080p']);
    await page.getByRole('button', { name: /My preset/ }).click();
    assert.equal((await controls(page)).allowHardware, false);
    await page.getByRole('button', { name: /YouTube 1080p/ }).click();
    assert.equal((await controls(page)).allowHardware, true);
    await done();
  });

  test('a built-in name adds a second row and each row keeps its own settings', async () => {
    const { page, done } = await browser.open();
    await select(page, 'Resolution', 'Up to 2160p');
    await savePreset(page, 'YouTube 1080p');
    const rows = page.locator('.presets > button');
    assert.deepEqual((await presetRows(page)).map(([name]) => name), [...BUILT_IN_ROWS.map(([name]) => name), 'YouTube 1080p']);
    await rows.nth(0).click();
    assert.equal(await stripText(page), 'Input → H264 → 1080p → AAC → MP4');
    await rows.nth(BUILT_IN_ROWS.length).click();
    assert.equal(await stripText(page), 'Input → H264 → 2160p → AAC → MP4');
    await done();
  });
});

describe('stored presets that are not what the page writes', () => {
  // Written before the hardware, bitrate, loudness, size and date choices existed.
  const complete = { name: 'Archive', container: 'mp4', videoCodec: 'copy', audioCodec: 'aac', height: null, quality: 23, removeMetadata: false };
  // The last row's hardware and date choices, bitrate, loudness and size once chosen.
  const entries = [
    ['an object', JSON.stringify(complete), BUILT_IN_ROWS, [true, true, '64 kbit/s', 'Off', 'Off']],
    ['text that is not JSON', '[{"name":', BUILT_IN_ROWS, [true, true, '64 kbit/s', 'Off', 'Off']],
    ['incomplete elements', JSON.stringify([{ name: 'Half' }, complete, 3, { ...complete, quality: null }]), [...BUILT_IN_ROWS, ['Archive', 'Source · COPY · MP4']], [true, true, 'Auto', 'Off', 'Off']],
  ];
  for (const [name, storedPresets, rows, lastRow] of entries) {
    test(`${name} leaves a working preset list`, async () => {
      const { page, done } = await browser.open({ engine: READY_ENGINE, storedPresets });
      assert.deepEqual(await presetRows(page), rows);
      await page.locator('.presets > button').last().click();
      const loaded = await controls(page);
      assert.deepEqual([loaded.allowHardware, loaded.keepDates, ...loaded.selects.slice(4)], lastRow);
      await addFiles(page, ['/in/a.mov']);
      await chooseFolder(page, '/out');
      assert.equal(await page.getByRole('button', { name: 'Run 1 job' }).isEnabled(), true);
      await done();
    });
  }
});
