import { describe, expect, test } from 'vitest';
import { CONTAINER_FORMATS, audioChoices, containerChange, takesAudioBitrate, videoChoices } from '../../src/formats';

const labels = (choices: readonly (readonly [string, string])[]) => choices.map(([text]) => text);

describe('choices per container', () => {
  test('containers come in the order people look for them', () => {
    expect(CONTAINER_FORMATS.map((format) => format.label)).toEqual(['MP4', 'MKV', 'WebM', 'MP3', 'M4A', 'FLAC', 'Opus', 'OGG', 'WAV']);
  });

  test.each<[string, string[], string[]]>([
    ['mp4', ['H.264', 'H.265', 'AV1', 'Copy stream', 'No video'], ['AAC', 'MP3', 'ALAC', 'Copy stream', 'No audio']],
    ['mkv', ['H.264', 'H.265', 'AV1', 'VP9', 'Copy stream', 'No video'],
      ['AAC', 'MP3', 'Opus', 'Vorbis', 'FLAC', 'ALAC', 'PCM (uncompressed)', 'Copy stream', 'No audio']],
    ['webm', ['VP9', 'AV1', 'Copy stream', 'No video'], ['Opus', 'Vorbis', 'Copy stream', 'No audio']],
    ['mp3', ['No video'], ['MP3', 'Copy stream']],
    ['m4a', ['No video'], ['AAC', 'ALAC', 'Copy stream']],
    ['flac', ['No video'], ['FLAC', 'Copy stream']],
    ['opus', ['No video'], ['Opus', 'Copy stream']],
    ['ogg', ['No video'], ['Vorbis', 'Opus', 'Copy stream']],
    ['wav', ['No video'], ['PCM (uncompressed)', 'Copy stream']],
  ])('%s', (container, video, audio) => {
    expect([labels(videoChoices(container)), labels(audioChoices(container))]).toEqual([video, audio]);
  });

  test('a bitrate is offered for the lossy encoders only', () => {
    const offered = ['aac', 'mp3', 'opus', 'vorbis', 'flac', 'alac', 'pcm', 'copy', 'none'].filter(takesAudioBitrate);
    expect(offered).toEqual(['aac', 'mp3', 'opus', 'vorbis']);
  });
});

describe('containerChange', () => {
  const pair = (videoCodec: string, audioCodec: string) => ({ videoCodec, audioCodec });
  test.each<[string, ReturnType<typeof pair>, string, ReturnType<typeof pair>]>([
    ['codecs that fit are kept', pair('h265', 'mp3'), 'mkv', pair('h265', 'mp3')],
    ['copies and "none" fit a video container', pair('copy', 'none'), 'webm', pair('copy', 'none')],
    ['WebM brings VP9 and Opus', pair('h264', 'aac'), 'webm', pair('vp9', 'opus')],
    ['WebM keeps AV1 and brings Opus', pair('av1', 'aac'), 'webm', pair('av1', 'opus')],
    ['WebM keeps Vorbis and brings VP9', pair('h265', 'vorbis'), 'webm', pair('vp9', 'vorbis')],
    ['MP4 brings H.264 and AAC', pair('vp9', 'opus'), 'mp4', pair('h264', 'aac')],
    ['MKV keeps no video and FLAC', pair('none', 'flac'), 'mkv', pair('none', 'flac')],
    ['MP4 keeps ALAC', pair('vp9', 'alac'), 'mp4', pair('h264', 'alac')],
    ['FLAC brings FLAC and drops the video', pair('h264', 'aac'), 'flac', pair('none', 'flac')],
    ['Opus brings Opus', pair('copy', 'vorbis'), 'opus', pair('none', 'opus')],
    ['OGG brings Vorbis', pair('none', 'aac'), 'ogg', pair('none', 'vorbis')],
    ['OGG keeps Opus', pair('none', 'opus'), 'ogg', pair('none', 'opus')],
    ['M4A brings AAC', pair('none', 'mp3'), 'm4a', pair('none', 'aac')],
    ['MP3 brings MP3 for no audio', pair('h264', 'none'), 'mp3', pair('none', 'mp3')],
    ['WAV keeps a copy', pair('none', 'copy'), 'wav', pair('none', 'copy')],
    ['WAV brings PCM over MP3', pair('none', 'mp3'), 'wav', pair('none', 'pcm')],
    ['PCM leaves MKV for AAC in MP4', pair('h264', 'pcm'), 'mp4', pair('h264', 'aac')],
  ])('%s', (_case, codecs, container, expected) => {
    expect(containerChange(codecs, container)).toEqual({ container, ...expected });
  });
});
