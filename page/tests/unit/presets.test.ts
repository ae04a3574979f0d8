import { describe, expect, test } from 'vitest';
import {
  BUILT_IN_PRESETS,
  checkPipeline,
  containerChange,
  parseCustomPresets,
  presetSummary,
  saveIntoPresets,
  serializeCustomPresets,
  type Preset,
} from '../../src/presets';

const YOUTUBE = BUILT_IN_PRESETS[0];
const AUDIO = BUILT_IN_PRESETS[3];

describe('checkPipeline', () => {
  test.each<[string, Partial<Preset>, string | null]>([
    ['the built-in video preset passes', {}, null],
    ['quality 0 passes', { quality: 0 }, null],
    ['quality 51 passes', { quality: 51 }, null],
    ['quality below 0', { quality: -1 }, 'Quality must be between 0 and 51.'],
    ['quality above 51', { quality: 52 }, 'Quality must be between 0 and 51.'],
    ['height 144 passes', { height: 144 }, null],
    ['height 4320 passes', { height: 4320 }, null],
    ['height below 144', { height: 143 }, 'Height must be between 144 and 4320 pixels.'],
    ['height above 4320', { height: 4321 }, 'Height must be between 144 and 4320 pixels.'],
    ['mp3 with video', { container: 'mp3' }, 'Audio containers cannot include video.'],
    ['m4a with copied video', { container: 'm4a', videoCodec: 'copy' }, 'Audio containers cannot include video.'],
    ['wav without video passes', { container: 'wav', videoCodec: 'none' }, null],
    ['webm with H.264', { container: 'webm' }, 'WebM transcoding is not available in this first release.'],
    ['webm with H.265', { container: 'webm', videoCodec: 'h265' }, 'WebM transcoding is not available in this first release.'],
    ['webm with copied video and AAC passes', { container: 'webm', videoCodec: 'copy' }, null],
    ['webm without video passes', { container: 'webm', videoCodec: 'none' }, null],
    ['both codecs "none" passes here', { videoCodec: 'none', audioCodec: 'none' }, null],
    ['quality is checked before height', { quality: 60, height: 10, container: 'mp3' }, 'Quality must be between 0 and 51.'],
    ['height is checked before the container', { height: 10, container: 'webm' }, 'Height must be between 144 and 4320 pixels.'],
  ])('%s', (_case, change, expected) => {
    expect(checkPipeline({ ...YOUTUBE, ...change })).toBe(expected);
  });

  test('the audio preset passes with its quality of 4', () => {
    expect(checkPipeline(AUDIO)).toBeNull();
  });
});

describe('containerChange', () => {
  const WAV: Preset = { ...AUDIO, container: 'wav', audioCodec: 'pcm' };
  test.each<[string, Preset, string, Partial<Preset>]>([
    ['WAV brings PCM', AUDIO, 'wav', { container: 'wav', audioCodec: 'pcm' }],
    ['WAV brings PCM over a copy', { ...AUDIO, audioCodec: 'copy' }, 'wav', { container: 'wav', audioCodec: 'pcm' }],
    ['PCM leaves for MP3 audio in MP3', WAV, 'mp3', { container: 'mp3', audioCodec: 'mp3' }],
    ['PCM leaves for AAC in M4A', WAV, 'm4a', { container: 'm4a', audioCodec: 'aac' }],
    ['PCM leaves for AAC in MP4', WAV, 'mp4', { container: 'mp4', audioCodec: 'aac' }],
    ['PCM leaves for a copy in WebM', WAV, 'webm', { container: 'webm', audioCodec: 'copy' }],
    ['other audio stays', { ...WAV, audioCodec: 'mp3' }, 'mp4', { container: 'mp4' }],
    ['a stored preset without PCM keeps its audio', YOUTUBE, 'webm', { container: 'webm' }],
  ])('%s', (_case, pipeline, container, expected) => {
    expect(containerChange(pipeline, container)).toEqual(expected);
  });
});

describe('presetSummary', () => {
  test.each<[Preset, string]>([
    [YOUTUBE, '1080 · H264 · MP4'],
    [BUILT_IN_PRESETS[1], '720 · H264 · MP4'],
    [AUDIO, 'Audio · MP3'],
    [{ ...YOUTUBE, height: null, videoCodec: 'copy', container: 'webm' }, 'Source · COPY · WEBM'],
  ])('%o → %s', (preset, expected) => {
    expect(presetSummary(preset)).toBe(expected);
  });
});

describe('saving presets', () => {
  const mine = { ...YOUTUBE, name: 'Mine', quality: 24 };

  test('writes compact JSON with the eight keys in order', () => {
    const stored = serializeCustomPresets([{ allowHardware: false, removeMetadata: false, quality: 24, height: null, name: 'Mine', container: 'mp4', videoCodec: 'copy', audioCodec: 'aac' }]);
    expect(stored).toBe('[{"name":"Mine","container":"mp4","videoCodec":"copy","audioCodec":"aac","height":null,"quality":24,"removeMetadata":false,"allowHardware":false}]');
  });

  test('saves the pipeline under the trimmed name and selects its row', () => {
    const result = saveIntoPresets([], { ...YOUTUBE, quality: 24 }, '  Night shoot  ');
    expect(result).toEqual({
      customPresets: [{ ...YOUTUBE, quality: 24, name: 'Night shoot' }],
      saved: { ...YOUTUBE, quality: 24, name: 'Night shoot' },
      selectedPresetIndex: 4,
    });
  });

  test.each(['', '   '])('a blank name %j saves as "My preset"', (name) => {
    expect(saveIntoPresets([], YOUTUBE, name)?.saved.name).toBe('My preset');
  });

  test('saving a name again replaces the entry and moves it to the end', () => {
    const other = { ...AUDIO, name: 'Other' };
    const result = saveIntoPresets([mine, other], { ...YOUTUBE, quality: 30 }, 'Mine');
    expect(result?.customPresets.map((preset) => [preset.name, preset.quality])).toEqual([['Other', 4], ['Mine', 30]]);
    expect(result?.selectedPresetIndex).toBe(5);
  });

  test('names compare exactly, and a built-in name adds a custom preset', () => {
    const result = saveIntoPresets([mine], YOUTUBE, 'mine');
    expect(result?.customPresets.map((preset) => preset.name)).toEqual(['Mine', 'mine']);
    expect(saveIntoPresets([], YOUTUBE, 'YouTube 1080p')?.customPresets).toHaveLength(1);
  });

  test('a pipeline with a problem saves nothing', () => {
    expect(saveIntoPresets([mine], { ...AUDIO, videoCodec: 'h264' }, 'Broken')).toBeNull();
  });
});

describe('loading presets', () => {
  const mine: Preset = { name: 'Mine', container: 'mp4', videoCodec: 'copy', audioCodec: 'aac', height: null, quality: 24, removeMetadata: false, allowHardware: false };

  test('reads back what was written', () => {
    expect(parseCustomPresets(serializeCustomPresets([mine, AUDIO]))).toEqual([mine, AUDIO]);
  });

  test.each([
    ['no entry', null],
    ['text that is not JSON', 'not json'],
    ['an object', '{"name":"Mine"}'],
    ['a number', '42'],
    ['JSON null', 'null'],
  ])('%s gives no custom presets', (_case, text) => {
    expect(parseCustomPresets(text)).toEqual([]);
  });

  test('incomplete elements are dropped and the rest kept in order', () => {
    const stored = JSON.stringify([
      mine,
      null,
      'Mine',
      { ...mine, name: 7 },
      { ...mine, quality: '24' },
      { ...mine, height: undefined },
      { ...mine, removeMetadata: 'yes' },
      { ...mine, allowHardware: 'no' },
      { ...mine, allowHardware: null },
      { name: 'Half', container: 'mp4' },
      { ...AUDIO, extra: 'dropped' },
    ]);
    expect(parseCustomPresets(stored)).toEqual([mine, AUDIO]);
  });

  test('a preset stored without the hardware choice allows hardware', () => {
    const older: Partial<Preset> = { ...mine };
    delete older.allowHardware;
    expect(parseCustomPresets(JSON.stringify([older]))).toEqual([{ ...mine, allowHardware: true }]);
  });
});
