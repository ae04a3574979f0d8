import { describe, expect, test } from 'vitest';
import { BUILT_IN_PRESETS, type Preset } from '../../src/presets';
import type { MediaInfo } from '../../src/records';
import { pipelineChips, probeSummary } from '../../src/summaries';

const VIDEO: MediaInfo = { durationSeconds: 61.2, formatName: 'mov,mp4,m4a,3gp,3g2,mj2', width: 1920, height: 1080, videoCodec: 'h264', audioCodec: 'aac' };

describe('probeSummary', () => {
  test.each<[string, Partial<MediaInfo>, string]>([
    ['format, duration and size', {}, 'mov,mp4,m4a,3gp,3g2,mj2 · 61s · 1920×1080'],
    ['half a second rounds up', { durationSeconds: 59.5 }, 'mov,mp4,m4a,3gp,3g2,mj2 · 60s · 1920×1080'],
    ['no width leaves the size out', { width: null, height: null }, 'mov,mp4,m4a,3gp,3g2,mj2 · 61s'],
    ['a zero width leaves the size out', { width: 0, height: 0 }, 'mov,mp4,m4a,3gp,3g2,mj2 · 61s'],
    ['no duration shows 0s', { durationSeconds: 0, formatName: 'wav', width: null }, 'wav · 0s'],
  ])('%s', (_case, change, expected) => {
    expect(probeSummary({ ...VIDEO, ...change })).toBe(expected);
  });
});

describe('pipelineChips', () => {
  const youtube = BUILT_IN_PRESETS[0];
  test.each<[string, Preset, string[]]>([
    ['video with a target height', youtube, ['Input', 'H264', '1080p', 'AAC', 'MP4']],
    ['the audio preset', BUILT_IN_PRESETS[3], ['Input', 'Audio only', 'MP3', 'MP3']],
    ['source height', { ...youtube, height: null, videoCodec: 'h265' }, ['Input', 'H265', 'AAC', 'MP4']],
    ['stream copies and no audio', { ...youtube, videoCodec: 'copy', audioCodec: 'none', container: 'webm' }, ['Input', 'COPY', '1080p', 'NONE', 'WEBM']],
  ])('%s', (_case, pipeline, expected) => {
    expect(pipelineChips(pipeline)).toEqual(expected);
  });
});
