import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { READY_ENGINE, addFiles, chooseFolder, useBrowser } from './harness.mjs';

const browser = useBrowser();
const STORAGE_KEY = 'brindlecast_desktop_custom_presets';
const BUILT_IN_ROWS = [
  ['YouTube 1080p', '1080 · H264 · MP4'],
  ['Web optimized', '720 · H264 · MP4'],
  ['iPhone compatible', '1080 · H264 · MP4'],
  ['Extract MP3 audio', 'Audio · MP3'],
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
  }));
}

function select(page, label, choice) {
  return page.getByRole('combobox', { name: label, exact: true }).selectOption({ label: choice });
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
    assert.deepEqual(await controls(page), { selects: ['mp4', 'H.264', 'AAC', '1080p'], quality: 'Quality (CRF) 20', slider: '20', removeMetadata: true, allowHardware: true });

    await page.getByRole('button', { name: /Extract MP3 audio/ }).click();
    assert.equal(await stripText(page), 'Input → Audio only → MP3 → MP3');
    assert.deepEqual(await selectedRow(page), ['Extract MP3 audio']);
    assert.deepEqual(await controls(page), { selects: ['mp3', 'No video', 'MP3', 'Source'], quality: 'Quality (CRF) 4', slider: '16', removeMetadata: true, allowHardware: true });
    assert.equal(await page.locator('.presets > button').nth(0).locator('svg').count(), 0);
    await done();
  });

  test('the controls change the pipeline but not the selected row', async () => {
    const { page, done } = await browser.open();
    await select(page, 'Resolution', '720p');
    await select(page, 'Audio', 'Copy stream');
    await page.getByRole('slider', { name: /^Quality \(CRF\)/ }).fill('31');
    await page.getByLabel('Remove metadata').uncheck();
    await page.getByLabel('Hardware encoder').uncheck();
    assert.equal(await stripText(page), 'Input → H264 → 720p → COPY → MP4');
    assert.deepEqual(await controls(page), { selects: ['mp4', 'H.264', 'Copy stream', '720p'], quality: 'Quality (CRF) 31', slider: '31', removeMetadata: false, allowHardware: false });
    assert.deepEqual(await selectedRow(page), ['YouTube 1080p']);
    await select(page, 'Resolution', 'Source');
    assert.equal(await stripText(page), 'Input → H264 → COPY → MP4');
    await done();
  });

  test('PCM is offered in WAV only, and chosen on switching to WAV', async () => {
    const { page, done } = await browser.open();
    const audioChoices = () => page.getByRole('combobox', { name: 'Audio', exact: true }).locator('option').allTextContents();
    const plainChoices = ['AAC', 'MP3', 'Copy stream', 'No audio'];
    assert.deepEqual(await audioChoices(), plainChoices);

    await page.getByRole('button', { name: /Extract MP3 audio/ }).click();
    await select(page, 'Container', 'wav');
    assert.deepEqual(await audioChoices(), ['PCM (uncompressed)', ...plainChoices]);
    assert.equal(await stripText(page), 'Input → Audio only → PCM → WAV');
    assert.deepEqual((await controls(page)).selects, ['wav', 'No video', 'PCM (uncompressed)', 'Source']);

    await select(page, 'Container', 'm4a');
    assert.deepEqual(await audioChoices(), plainChoices);
    assert.deepEqual((await controls(page)).selects, ['m4a', 'No video', 'AAC', 'Source']);
    await done();
  });

  test('the inline error names the first problem and Run follows the checks', async () => {
    const { page, done } = await browser.open();
    await addFiles(page, ['/in/a.mov', '/in/b.mov']);
    await chooseFolder(page, '/out');
    const run = page.locator('.run-button');
    const error = page.locator('.inline-error');
    await page.getByRole('button', { name: 'Run 2 jobs' }).waitFor();
    assert.equal(await run.isEnabled(), true);
    assert.equal(await error.count(), 0);

    const cases = [
      [[['Container', 'webm'], ['Video', 'Copy stream']], null],
      [[['Video', 'No video']], null],
      [[['Video', 'H.265']], 'WebM transcoding is not available in this first release.'],
      [[['Container', 'wav']], 'Audio containers cannot include video.'],
      [[['Video', 'No video'], ['Audio', 'No audio']], null],
    ];
    for (const [changes, message] of cases) {
      for (const [label, choice] of changes) await select(page, label, choice);
      assert.equal(await error.count(), message === null ? 0 : 1, message ?? 'no problem');
      if (message !== null) assert.equal(await error.textContent(), ` ${message}`);
      assert.equal(await run.isEnabled(), message === null);
    }
    await done();
  });

  test('a pipeline with a problem is not saved', async () => {
    const { page, done } = await browser.open();
    await page.getByRole('button', { name: /Extract MP3 audio/ }).click();
    await select(page, 'Video', 'H.264');
    await page.getByText('Audio containers cannot include video.').waitFor();
    await savePreset(page, 'Broken');
    assert.equal(await storedPresets(page), null);
    assert.equal((await presetRows(page)).length, 4);
    await done();
  });
});

describe('saving presets', () => {
  test('saves under the trimmed name, selects the row and stores compact JSON', async () => {
    const { page, done } = await browser.open();
    assert.equal(await page.locator('.preset-editor').evaluate((details) => details.open), false);
    await select(page, 'Resolution', '480p');
    await savePreset(page, '  Small clips  ');
    assert.deepEqual(await presetRows(page), [...BUILT_IN_ROWS, ['Small clips', '480 · H264 · MP4']]);
    assert.deepEqual(await selectedRow(page), ['Small clips']);
    assert.equal(await page.getByLabel('Name').inputValue(), 'Small clips');
    assert.equal(await storedPresets(page),
      '[{"name":"Small clips","container":"mp4","videoCodec":"h264","audioCodec":"aac","height":480,"quality":20,"removeMetadata":true,"allowHardware":true}]');

    await page.getByLabel('Hardware encoder').uncheck();
    await savePreset(page, '   ');
    await select(page, 'Container', 'm4a');
    await select(page, 'Video', 'No video');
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
    await select(page, 'Resolution', '2160p');
    await savePreset(page, 'YouTube 1080p');
    const rows = page.locator('.presets > button');
    assert.deepEqual((await presetRows(page)).map(([name]) => name), [...BUILT_IN_ROWS.map(([name]) => name), 'YouTube 1080p']);
    await rows.nth(0).click();
    assert.equal(await stripText(page), 'Input → H264 → 1080p → AAC → MP4');
    await rows.nth(4).click();
    assert.equal(await stripText(page), 'Input → H264 → 2160p → AAC → MP4');
    await done();
  });
});

describe('stored presets that are not what the page writes', () => {
  const complete = { name: 'Archive', container: 'mp4', videoCodec: 'copy', audioCodec: 'copy', height: null, quality: 23, removeMetadata: false };
  const entries = [
    ['an object', JSON.stringify(complete), BUILT_IN_ROWS],
    ['text that is not JSON', '[{"name":', BUILT_IN_ROWS],
    ['incomplete elements', JSON.stringify([{ name: 'Half' }, complete, 3, { ...complete, quality: null }]), [...BUILT_IN_ROWS, ['Archive', 'Source · COPY · MP4']]],
  ];
  for (const [name, storedPresets, rows] of entries) {
    test(`${name} leaves a working preset list`, async () => {
      const { page, done } = await browser.open({ engine: READY_ENGINE, storedPresets });
      assert.deepEqual(await presetRows(page), rows);
      await page.locator('.presets > button').last().click();
      // Written before the hardware choice existed: the preset allows it.
      assert.equal((await controls(page)).allowHardware, true);
      await addFiles(page, ['/in/a.mov']);
      await chooseFolder(page, '/out');
      assert.equal(await page.getByRole('button', { name: 'Run 1 job' }).isEnabled(), true);
      await done();
    });
  }
});
