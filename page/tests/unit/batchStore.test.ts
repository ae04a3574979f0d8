import { describe, expect, test } from 'vitest';
import { filesLeft, filesLeftText, parseStoredBatch, resumedJobs, serializeBatch, storedBatchSettings } from '../../src/batchStore';
import { BUILT_IN_PRESETS } from '../../src/presets';
import type { Batch, Job, JobStatus } from '../../src/queue';

const BATCH: Batch = {
  inputFiles: [], relativeFolders: new Map(), outputDir: '/out', pipeline: BUILT_IN_PRESETS[3], filesAtOnce: 2, keepFolders: true,
};

function job(id: string, status: JobStatus, change: Partial<Job> = {}): Job {
  return { id, inputPath: `/in/${id}.wav`, outputPath: `/out/Album/${id}.mp3`, relativeFolder: 'Album', status, progress: 42, ...change };
}

describe('the stored batch', () => {
  const jobs = [
    job('a', 'completed', { outputPath: '/out/Album/a-2.mp3', progress: 100 }),
    job('b', 'failed', { error: 'FFmpeg failed' }),
    job('c', 'running'),
    job('d', 'paused', { relativeFolder: '' }),
    job('e', 'queued', { progress: 0 }),
    job('f', 'cancelled'),
  ];

  test('reads back as the rows to take up: unfinished jobs start over, finished ones stay as they ended', () => {
    const stored = parseStoredBatch(serializeBatch(BATCH, jobs))!;
    expect(filesLeft(stored)).toBe(3);
    expect(resumedJobs(stored).map(({ id, outputPath, status, progress, error }) => [id, outputPath, status, progress, error])).toEqual([
      ['a', '/out/Album/a-2.mp3', 'completed', 100, undefined],
      ['b', '/out/Album/b.mp3', 'failed', 0, 'FFmpeg failed'],
      ['c', '/out/Album/c.mp3', 'queued', 0, undefined],
      ['d', '/out/Album/d.mp3', 'queued', 0, undefined],
      ['e', '/out/Album/e.mp3', 'queued', 0, undefined],
      ['f', '/out/Album/f.mp3', 'cancelled', 0, undefined],
    ]);
    const settings = storedBatchSettings(stored);
    expect(settings).toEqual({ ...BATCH, inputFiles: jobs.map((each) => each.inputPath), relativeFolders: settings.relativeFolders });
    expect(settings.relativeFolders.get('/in/c.wav')).toBe('Album');
    expect(settings.relativeFolders.get('/in/d.wav')).toBe('');
  });

  const valid = JSON.parse(serializeBatch(BATCH, jobs.slice(2, 3)));
  test.each<[string, string | null]>([
    ['nothing stored', null],
    ['damaged text', '{"outputDir": "/out", "jobs": ['],
    ['not an object', '[1, 2]'],
    ['no pipeline', JSON.stringify({ ...valid, pipeline: undefined })],
    ['a pipeline missing a key', JSON.stringify({ ...valid, pipeline: { ...valid.pipeline, container: undefined } })],
    ['an unknown status', JSON.stringify({ ...valid, jobs: [{ ...valid.jobs[0], status: 'exploded' }] })],
    ['a job without its folder', JSON.stringify({ ...valid, jobs: [{ ...valid.jobs[0], relativeFolder: undefined }] })],
    ['files at once of zero', JSON.stringify({ ...valid, filesAtOnce: 0 })],
    ['keep folders as text', JSON.stringify({ ...valid, keepFolders: 'yes' })],
  ])('%s reads as no batch', (_case, text) => {
    expect(parseStoredBatch(text)).toBeNull();
  });

  test('a pipeline stored before a later choice existed loads with its default', () => {
    const { keepDates: _dropped, ...older } = valid.pipeline;
    expect(parseStoredBatch(JSON.stringify({ ...valid, pipeline: older }))?.pipeline).toEqual(BATCH.pipeline);
  });

  test.each([[1, 'The last batch stopped with 1 file left.'], [3, 'The last batch stopped with 3 files left.']])(
    'the banner for %i left', (count, text) => {
      expect(filesLeftText(count)).toBe(text);
    },
  );
});
