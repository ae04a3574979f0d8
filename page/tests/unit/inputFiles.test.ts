import { describe, expect, test } from 'vitest';
import { fileSummary, foldersOfNewPaths, listedCount, skippedMessage, unlistedPaths, withNewPaths } from '../../src/inputFiles';
import type { MediaInfo } from '../../src/records';

const WAV: MediaInfo = {
  durationSeconds: 12.2, formatName: 'wav', width: null, height: null, videoCodec: null, audioCodec: 'pcm_s16le',
  frameRate: null, audioChannels: 1, audioSampleRate: 48000, bitRate: 768000, sizeBytes: 1171244,
};

describe('adding paths to the list', () => {
  test.each<[string, string[], string[], string[], string[]]>([
    ['new paths go after the listed ones', ['/a'], ['/b', '/c'], ['/a', '/b', '/c'], ['/b', '/c']],
    ['listed paths keep their place and are not new', ['/a', '/b'], ['/b', '/c'], ['/a', '/b', '/c'], ['/c']],
    ['a path given twice is listed once', [], ['/x', '/y', '/x'], ['/x', '/y'], ['/x', '/y']],
    ['nothing added', ['/a'], [], ['/a'], []],
  ])('%s', (_case, listed, added, list, unlisted) => {
    expect(withNewPaths(listed, added)).toEqual(list);
    expect(unlistedPaths(listed, added)).toEqual(unlisted);
  });

  // A listed path keeps the folder it came with; one given twice takes its first.
  test.each<[string, string[], string[], string[] | undefined, [string, string][]]>([
    ['folders by position', [], ['/m/A/1.wav', '/m/A/B/2.wav', '/x.wav'], ['A', 'A/B', ''], [['/m/A/1.wav', 'A'], ['/m/A/B/2.wav', 'A/B'], ['/x.wav', '']]],
    ['no folders told', [], ['/x.wav'], undefined, [['/x.wav', '']]],
    ['listed paths are left alone', ['/m/A/1.wav'], ['/m/A/1.wav', '/m/A/2.wav'], ['Other', 'A'], [['/m/A/2.wav', 'A']]],
    ['a path given twice', [], ['/m/A/1.wav', '/m/A/1.wav'], ['A', 'B'], [['/m/A/1.wav', 'A']]],
  ])('the folders of new paths: %s', (_case, listed, added, folders, found) => {
    expect([...foldersOfNewPaths(listed, added, folders)]).toEqual(found);
  });
});

test.each<[number, string]>([
  [0, ''],
  [1, '1 item could not be read'],
  [2, '2 items could not be read'],
  [10000, '10000 items could not be read'],
])('%i skipped: "%s"', (skipped, message) => {
  expect(skippedMessage(skipped)).toBe(message);
});

test.each<[string, MediaInfo | undefined, string | undefined, string]>([
  ['probing', undefined, undefined, 'Inspecting…'],
  ['probed', WAV, undefined, 'WAV · 0:12 · PCM · 48 kHz mono · 768 kbit/s'],
  ['failed', undefined, 'FFprobe could not read this media file.', 'Unreadable · FFprobe could not read this media file.'],
  ['a later success wins over an earlier failure', WAV, 'FFprobe could not read this media file.', 'WAV · 0:12 · PCM · 48 kHz mono · 768 kbit/s'],
])('row summary while %s', (_case, info, error, summary) => {
  expect(fileSummary('/in/b.wav', info, error)).toBe(summary);
});

describe('the list\'s count', () => {
  const many = Array.from({ length: 2000 }, (_, i) => `/in/${i}.wav`);
  const answered = (paths: string[]) => new Map(paths.map((path) => [path, WAV]));
  test.each<[string, string[], Map<string, MediaInfo>, Map<string, string>, string]>([
    ['an empty list', [], new Map(), new Map(), ''],
    ['one file waiting', ['/in/b.wav'], new Map(), new Map(), '1 file · inspecting 1'],
    ['answers and failures both count as done', many, answered(many.slice(0, 1200)), new Map([[many[1999], 'gone']]), '2,000 files · inspecting 799'],
    ['all answered; answers for removed files do not count', many.slice(1), answered(many), new Map(), '1,999 files'],
  ])('%s', (_case, listed, infos, errors, text) => {
    expect(listedCount(listed, infos, errors)).toBe(text);
  });
});
