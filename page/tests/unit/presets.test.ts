import { describe, expect, test } from 'vitest';
import {
  BUILT_IN_PRESETS,
  checkPipeline,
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
    ['flac with video', { container: 'flac', videoCodec: 'copy', audioCodec: 'flac' }, 'Audio containers cannot include video.'],
    ['wav without video passes', { container: 'wav', videoCodec: 'none', audioCodec: 'pcm' }, null],
    ['webm with VP9 and Opus passes', { container: 'webm', videoCodec: 'vp9', audioCodec: 'opus' }, null],
    ['mkv with AV1 and PCM passes', { container: 'mkv', videoCodec: 'av1', audioCodec: 'pcm' }, null],
    ['webm with H.264', { container: 'webm', audioCodec: 'opus' }, 'Choose VP9, AV1, Copy stream or No video for WebM video.'],
    ['webm with AAC', { container: 'webm', videoCodec: 'copy' }, 'Choose Opus, Vorbis, Copy stream or No audio for WebM audio.'],
    ['mp4 with VP9', { videoCodec: 'vp9' }, 'Choose H.264, H.265, AV1, Copy stream or No video for MP4 video.'],
    ['ogg with FLAC', { container: 'ogg', videoCodec: 'none', audioCodec: 'flac' }, 'Choose Vorbis, Opus or Copy stream for OGG audio.'],
    ['mp3 without audio', { container: 'mp3', videoCodec: 'none', audioCodec: 'none' }, 'Choose MP3 or Copy stream for MP3 audio.'],
    ['an unknown container', { container: 'avi' }, 'Unsupported output container.'],
    ['each bitrate of the list passes', { audioBitrate: 320 }, null],
    ['a bitrate off the list', { audioBitrate: 100 }, 'Unsupported audio bitrate.'],
    ['both codecs "none" passes here', { videoCodec: 'none', audioCodec: 'none' }, null],
    ['quality is checked before height', { quality: 60, height: 10, container: 'mp3' }, 'Quality must be between 0 and 51.'],
    ['height is checked before the bitrate', { height: 10, audioBitrate: 1 }, 'Height must be between 144 and 4320 pixels.'],
    ['the bitrate is checked before the container', { audioBitrate: 1, container: 'mp3' }, 'Unsupported audio bitrate.'],
    ['loudness of -31 passes', { loudness: -31 }, null],
    ['loudness of -5 passes', { loudness: -5 }, null],
    ['loudness below -31', { loudness: -32 }, 'Loudness must be between -31 and -5 LUFS.'],
    ['loudness above -5', { loudness: -4 }, 'Loudness must be between -31 and -5 LUFS.'],
    ['loudness between whole numbers', { loudness: -14.5 }, 'Loudness must be between -31 and -5 LUFS.'],
    ['loudness with copied audio', { loudness: -16, audioCodec: 'copy' }, 'Loudness can only be set when the audio is converted.'],
    ['loudness without audio', { loudness: -16, audioCodec: 'none' }, 'Loudness can only be set when the audio is converted.'],
    ['a size of 1 MB passes', { targetSizeMB: 1 }, null],
    ['a size of 100000 MB passes', { targetSizeMB: 100000 }, null],
    ['a size of 0 (an empty field)', { targetSizeMB: 0 }, 'Target size must be between 1 and 100000 MB.'],
    ['a size above 100000 MB', { targetSizeMB: 100001 }, 'Target size must be between 1 and 100000 MB.'],
    ['a size between whole numbers', { targetSizeMB: 2.5 }, 'Target size must be between 1 and 100000 MB.'],
    ['a size with copied video', { targetSizeMB: 8, videoCodec: 'copy' }, 'A target size needs a video or lossy audio encoder.'],
    ['a size for FLAC', { targetSizeMB: 8, container: 'flac', videoCodec: 'none', audioCodec: 'flac' }, 'A target size needs a video or lossy audio encoder.'],
    ['a size for copied sound', { targetSizeMB: 8, container: 'm4a', videoCodec: 'none', audioCodec: 'copy' }, 'A target size needs a video or lossy audio encoder.'],
    ['a size for Opus sound passes', { targetSizeMB: 8, container: 'opus', videoCodec: 'none', audioCodec: 'opus' }, null],
    ['a size for video without audio passes', { targetSizeMB: 8, audioCodec: 'none' }, null],
    ['the codecs are checked before the loudness', { container: 'webm', loudness: 0 }, 'Choose VP9, AV1, Copy stream or No video for WebM video.'],
    ['the loudness is checked before the size', { loudness: 0, targetSizeMB: 0 }, 'Loudness must be between -31 and -5 LUFS.'],
  ])('%s', (_case, change, expected) => {
    expect(checkPipeline({ ...YOUTUBE, ...change })).toBe(expected);
  });

  test('every built-in preset passes', () => {
    expect(BUILT_IN_PRESETS.map(checkPipeline)).toEqual(BUILT_IN_PRESETS.map(() => null));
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

test('the built-in presets after the first four, with their summaries', () => {
  expect(BUILT_IN_PRESETS.slice(4).map((preset) => [preset.name, presetSummary(preset), preset.audioBitrate, preset.quality])).toEqual([
    ['Web video (WebM)', '1080 · VP9 · WEBM', null, 30],
    ['Small file (AV1)', '1080 · AV1 · MKV', 96, 32],
    ['Lossless audio (FLAC)', 'Audio · FLAC', null, 4],
    ['Podcast (Opus)', 'Audio · OPUS', 64, 4],
  ]);
  expect(BUILT_IN_PRESETS.every((preset) => preset.removeMetadata && preset.keepDates)).toBe(true);
});

describe('saving presets', () => {
  const mine = { ...YOUTUBE, name: 'Mine', quality: 24 };

  test('writes compact JSON with the keys in order', () => {
    const stored = serializeCustomPresets([{ keepDates: false, targetSizeMB: 25, loudness: -16, audioBitrate: 128, allowHardware: false, removeMetadata: false, quality: 24, height: null, name: 'Mine', container: 'mp4', videoCodec: 'copy', audioCodec: 'aac' }]);
    expect(stored).toBe('[{"name":"Mine","container":"mp4","videoCodec":"copy","audioCodec":"aac","height":null,"quality":24,"removeMetadata":false,"allowHardware":false,"audioBitrate":128,"loudness":-16,"targetSizeMB":25,"keepDates":false}]');
  });

  test('saves the pipeline under the trimmed name and selects its row', () => {
    const result = saveIntoPresets([], { ...YOUTUBE, quality: 24 }, '  Night shoot  ');
    expect(result).toEqual({
      customPresets: [{ ...YOUTUBE, quality: 24, name: 'Night shoot' }],
      saved: { ...YOUTUBE, quality: 24, name: 'Night shoot' },
      selectedPresetIndex: BUILT_IN_PRESETS.length,
    });
  });

  test.each(['', '   '])('a blank name %j saves as "My preset"', (name) => {
    expect(saveIntoPresets([], YOUTUBE, name)?.saved.name).toBe('My preset');
  });

  test('saving a name again replaces the entry and moves it to the end', () => {
    const other = { ...AUDIO, name: 'Other' };
    const result = saveIntoPresets([mine, other], { ...YOUTUBE, quality: 30 }, 'Mine');
    expect(result?.customPresets.map((preset) => [preset.name, preset.quality])).toEqual([['Other', 4], ['Mine', 30]]);
    expect(result?.selectedPresetIndex).toBe(BUILT_IN_PRESETS.length + 1);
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
  const mine: Preset = { name: 'Mine', container: 'mp4', videoCodec: 'copy', audioCodec: 'aac', height: null, quality: 24, removeMetadata: false, allowHardware: false, audioBitrate: 192, loudness: -23, targetSizeMB: 50, keepDates: false };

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
      { ...mine, audioBitrate: '192' },
      { ...mine, loudness: false },
      { ...mine, targetSizeMB: '50' },
      { ...mine, keepDates: null },
      { name: 'Half', container: 'mp4' },
      { ...AUDIO, extra: 'dropped' },
    ]);
    expect(parseCustomPresets(stored)).toEqual([mine, AUDIO]);
  });

  test.each<[keyof Preset, Partial<Preset>]>([
    ['allowHardware', { allowHardware: true }],
    ['audioBitrate', { audioBitrate: null }],
    ['loudness', { loudness: null }],
    ['targetSizeMB', { targetSizeMB: null }],
    ['keepDates', { keepDates: true }],
  ])('a preset stored without %s loads as it behaved then', (key, loaded) => {
    const older: Partial<Preset> = { ...mine };
    delete older[key];
    expect(parseCustomPresets(JSON.stringify([older]))).toEqual([{ ...mine, ...loaded }]);
  });
});
