import { describe, expect, test } from 'vitest';
import { BUILT_IN_PRESETS, type Preset } from '../../src/presets';
import type { MediaInfo } from '../../src/records';
import { codecName, mediaSummary, pipelineChips } from '../../src/summaries';

const VIDEO: MediaInfo = {
  durationSeconds: 133.2, formatName: 'mov,mp4,m4a,3gp,3g2,mj2', width: 1920, height: 1080, videoCodec: 'h264', audioCodec: 'aac',
  frameRate: 29.97, audioChannels: 2, audioSampleRate: 48000, bitRate: 8_000_000, sizeBytes: 133_200_000,
};
const SOUND: MediaInfo = {
  durationSeconds: 221, formatName: 'flac', width: null, height: null, videoCodec: null, audioCodec: 'flac',
  frameRate: null, audioChannels: 2, audioSampleRate: 44100, bitRate: 1_011_400, sizeBytes: 27_941_000,
};

describe('mediaSummary', () => {
  test.each<[string, string, MediaInfo, string]>([
    ['a video', '/in/clip.mp4', VIDEO, 'MP4 · 2:13 · 1920×1080 · H.264 · AAC stereo'],
    ['sound alone', '/music/track.flac', SOUND, 'FLAC · 3:41 · FLAC · 44.1 kHz stereo · 1,011 kbit/s'],
    ['the extension, not the demuxer list', 'C:\\media\\Take.Two.mkv', { ...VIDEO, formatName: 'matroska,webm', videoCodec: 'hevc', audioCodec: 'opus', audioChannels: 6 },
      'MKV · 2:13 · 1920×1080 · H.265 · Opus 5.1'],
    ['an hour and more', '/in/talk.m4a', { ...SOUND, durationSeconds: 3729.6, audioCodec: 'alac', audioChannels: 8 }, 'M4A · 1:02:10 · ALAC · 44.1 kHz 7.1 · 1,011 kbit/s'],
    ['just under an hour', '/in/a.mp3', { ...SOUND, durationSeconds: 3599.4, audioCodec: 'mp3', audioSampleRate: 22050, audioChannels: 1, bitRate: 320_400 },
      'MP3 · 59:59 · MP3 · 22.1 kHz mono · 320 kbit/s'],
    ['half a second rounds up', '/in/a.mp4', { ...VIDEO, durationSeconds: 59.5 }, 'MP4 · 1:00 · 1920×1080 · H.264 · AAC stereo'],
    ['odd channel counts and PCM', '/in/a.wav', { ...SOUND, audioCodec: 'pcm_s24le', audioChannels: 3, audioSampleRate: 96000, bitRate: 6_912_000 },
      'WAV · 3:41 · PCM · 96 kHz 3 ch · 6,912 kbit/s'],
    ['an unknown codec in capitals', '/in/a.avi', { ...VIDEO, videoCodec: 'cinepak', audioCodec: 'adpcm_ms', audioChannels: 1 }, 'AVI · 2:13 · 1920×1080 · CINEPAK · ADPCM_MS mono'],
    ['unknown duration, size and sound', '/in/stream', { ...VIDEO, durationSeconds: 0, width: null, height: null, audioCodec: null, audioChannels: null },
      'H.264'],
    ['a video without sound', '/in/a.webm', { ...VIDEO, videoCodec: 'vp9', audioCodec: null, audioChannels: null }, 'WEBM · 2:13 · 1920×1080 · VP9'],
    ['sound with nothing but its codec known', '/in/.hidden', { ...SOUND, durationSeconds: 0, audioChannels: null, audioSampleRate: null, bitRate: null }, 'FLAC'],
  ])('%s', (_case, path, info, expected) => {
    expect(mediaSummary(path, info)).toBe(expected);
  });

  test('each known codec by its common name', () => {
    const codecs = ['h264', 'hevc', 'av1', 'vp9', 'vp8', 'mpeg4', 'mpeg2video', 'prores', 'aac', 'mp3', 'opus', 'vorbis', 'flac', 'alac', 'ac3', 'eac3', 'pcm_f32le'];
    expect(codecs.map(codecName).join(' ')).toBe('H.264 H.265 AV1 VP9 VP8 MPEG-4 MPEG-2 ProRes AAC MP3 Opus Vorbis FLAC ALAC AC-3 E-AC-3 PCM');
  });
});

describe('pipelineChips', () => {
  const youtube = BUILT_IN_PRESETS[0];
  test.each<[string, Preset, string[]]>([
    ['video with a target height', youtube, ['Input', 'H264', '1080p', 'AAC', 'MP4']],
    ['the audio preset', BUILT_IN_PRESETS[3], ['Input', 'Audio only', 'MP3', 'MP3']],
    ['source height', { ...youtube, height: null, videoCodec: 'h265' }, ['Input', 'H265', 'AAC', 'MP4']],
    ['stream copies and no audio', { ...youtube, videoCodec: 'copy', audioCodec: 'none', container: 'webm' }, ['Input', 'COPY', '1080p', 'NONE', 'WEBM']],
    ['loudness with the sound, size with the file', { ...youtube, loudness: -16, targetSizeMB: 25 }, ['Input', 'H264', '1080p', 'AAC', '−16 LUFS', 'MP4', '≤ 25 MB']],
    ['loudness of an audio file', { ...BUILT_IN_PRESETS[3], loudness: -23 }, ['Input', 'Audio only', 'MP3', '−23 LUFS', 'MP3']],
  ])('%s', (_case, pipeline, expected) => {
    expect(pipelineChips(pipeline)).toEqual(expected);
  });
});
