import { describe, expect, test } from 'vitest';
import { fileNameOf, outputPathFor } from '../../src/naming';

describe('outputPathFor', () => {
  test('keeps the names of one batch apart and never names an output after its input', () => {
    const usedPaths = new Set<string>();
    const batch: [input: string, extension: string, expected: string][] = [
      ['/in/a/clip.mov', 'mp4', '/out/clip.mp4'],
      ['/in/b/clip.mkv', 'mp4', '/out/clip-2.mp4'],
      ['/in/c/clip.avi', 'mp4', '/out/clip-3.mp4'],
      ['/out/talk.mp4', 'mp4', '/out/talk-2.mp4'],
      ['/in/song.live.wav', 'mp3', '/out/song.live.mp3'],
      ['/in/README', 'mp4', '/out/README.mp4'],
    ];
    for (const [input, extension, expected] of batch) {
      expect(outputPathFor(input, '/out', extension, usedPaths)).toBe(expected);
    }
    expect([...usedPaths]).toEqual(batch.map(([, , expected]) => expected));
  });

  test('a suffixed input name does not collide with the suffixes it causes', () => {
    const usedPaths = new Set<string>();
    const outputs = ['/x/clip-2.mov', '/y/clip.mov', '/z/clip.mov'].map((input) => outputPathFor(input, '/out', 'mp4', usedPaths));
    expect(outputs).toEqual(['/out/clip-2.mp4', '/out/clip.mp4', '/out/clip-3.mp4']);
  });

  test.each([
    ['backslashes in the input choose the separator', 'C:\\in\\clip.mov', 'D:/out', 'D:/out\\clip.mp4'],
    ['one trailing slash of the folder is dropped', '/in/clip.mov', '/out/', '/out/clip.mp4'],
    ['one trailing backslash of the folder is dropped', 'C:\\in\\clip.mov', 'D:\\out\\', 'D:\\out\\clip.mp4'],
    ['an input ending in a separator is named "output"', '/in/folder/', '/out', '/out/output.mp4'],
    ['a leading dot leaves an empty base name', '/in/.mov', '/out', '/out/.mp4'],
    ['comparisons are case-sensitive', '/OUT/clip.mp4', '/out', '/out/clip.mp4'],
  ])('%s', (_case, input, folder, expected) => {
    expect(outputPathFor(input, folder, 'mp4', new Set())).toBe(expected);
  });
});

describe('fileNameOf', () => {
  test.each([
    ['/home/me/clip.mov', 'clip.mov'],
    ['C:\\Users\\me\\clip.mov', 'clip.mov'],
    ['mixed/dirs\\clip.mov', 'clip.mov'],
    ['clip.mov', 'clip.mov'],
    ['/home/me/folder/', '/home/me/folder/'],
  ])('%s → %s', (path, expected) => {
    expect(fileNameOf(path)).toBe(expected);
  });
});
