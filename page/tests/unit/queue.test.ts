import { describe, expect, test } from 'vitest';
import type { PipelineRequest } from '../../src/bridge';
import { BUILT_IN_PRESETS } from '../../src/presets';
import { applyProgress, canRun, planJobs, retryBatch, runJobs, runLabel, withoutCompleted, type Batch, type Job } from '../../src/queue';

const PIPELINE = BUILT_IN_PRESETS[0];

interface HeldCall {
  request: PipelineRequest;
  resolve: (path: string) => void;
  reject: (reason: unknown) => void;
}

/** A run of the loop against a core whose replies the test gives one by one. */
function startRun(inputFiles: string[]) {
  let jobs = planJobs({ inputFiles, outputDir: '/out', pipeline: PIPELINE }, (() => {
    let next = 0;
    return () => `job-${++next}`;
  })());
  const calls: HeldCall[] = [];
  let cancel = false;
  let currentJobId: string | null = null;
  let callArrived = () => {};
  const finished = runJobs(jobs, PIPELINE, {
    runPipeline: (request) => new Promise((resolve, reject) => {
      calls.push({ request, resolve, reject });
      callArrived();
    }),
    updateJobs: (change) => {
      jobs = change(jobs);
    },
    cancelRequested: () => cancel,
    setCurrentJobId: (id) => {
      currentJobId = id;
    },
  });
  return {
    finished,
    calls,
    jobs: () => jobs,
    currentJobId: () => currentJobId,
    requestCancel: () => {
      cancel = true;
    },
    /** Waits until the loop has made its `count`-th call. */
    async callNumber(count: number): Promise<HeldCall> {
      while (calls.length < count) await new Promise<void>((resolve) => (callArrived = resolve));
      return calls[count - 1];
    },
    rows: () => jobs.map(({ status, progress, error }) => ({ status, progress, error })),
  };
}

describe('runJobs', () => {
  test('converts one file at a time and keeps the path the core wrote', async () => {
    const run = startRun(['/in/a.mov', '/in/b.mov', '/in/a.mkv']);
    const first = await run.callNumber(1);
    expect(first.request).toEqual({ jobId: 'job-1', inputPath: '/in/a.mov', outputPath: '/out/a.mp4', ...PIPELINE });
    expect(Object.keys(first.request)).toEqual([
      'jobId', 'inputPath', 'outputPath', 'name', 'container', 'videoCodec', 'audioCodec', 'height', 'quality', 'removeMetadata',
      'allowHardware', 'audioBitrate', 'loudness', 'targetSizeMB', 'keepDates',
    ]);
    expect(run.rows().map((row) => row.status)).toEqual(['running', 'queued', 'queued']);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(run.calls).toHaveLength(1);

    first.resolve('/out/a-1.mp4');
    (await run.callNumber(2)).resolve('/out/b.mp4');
    const third = await run.callNumber(3);
    expect(third.request.outputPath).toBe('/out/a-2.mp4');
    third.resolve('/out/a-2.mp4');
    await run.finished;

    expect(run.jobs().map((job) => [job.outputPath, job.status, job.progress])).toEqual([
      ['/out/a-1.mp4', 'completed', 100],
      ['/out/b.mp4', 'completed', 100],
      ['/out/a-2.mp4', 'completed', 100],
    ]);
    expect(run.currentJobId()).toBeNull();
  });

  test('a failed job shows the core text and the next one starts', async () => {
    const run = startRun(['/in/a.mov', '/in/b.mov']);
    (await run.callNumber(1)).reject('FFmpeg failed: Invalid data found when processing input');
    (await run.callNumber(2)).reject({ code: 3 });
    expect(await run.finished).toEqual(['failed', 'failed']);
    expect(run.rows()).toEqual([
      { status: 'failed', progress: 0, error: 'FFmpeg failed: Invalid data found when processing input' },
      { status: 'failed', progress: 0, error: '{"code":3}' },
    ]);
  });

  test('cancelling during the second of four jobs cancels it and the rest', async () => {
    const run = startRun(['/in/1.mov', '/in/2.mov', '/in/3.mov', '/in/4.mov']);
    (await run.callNumber(1)).resolve('/out/1.mp4');
    const second = await run.callNumber(2);
    expect(run.currentJobId()).toBe('job-2');
    run.requestCancel();
    second.reject('Conversion cancelled.');
    expect(await run.finished).toEqual(['completed', 'cancelled', 'cancelled', 'cancelled']);
    expect(run.calls).toHaveLength(2);
    expect(run.rows()).toEqual([
      { status: 'completed', progress: 100, error: undefined },
      { status: 'cancelled', progress: 0, error: 'Conversion cancelled.' },
      { status: 'cancelled', progress: 0, error: undefined },
      { status: 'cancelled', progress: 0, error: undefined },
    ]);
  });

  test('a job that completes after the cancel stays completed; only the rest are cancelled', async () => {
    const run = startRun(['/in/1.mov', '/in/2.mov']);
    const first = await run.callNumber(1);
    run.requestCancel();
    first.resolve('/out/1.mp4');
    await run.finished;
    expect(run.rows().map((row) => row.status)).toEqual(['completed', 'cancelled']);
  });

  test('cancelling the last job leaves nothing else to cancel', async () => {
    const run = startRun(['/in/1.mov', '/in/2.mov']);
    (await run.callNumber(1)).resolve('/out/1.mp4');
    const last = await run.callNumber(2);
    run.requestCancel();
    last.reject('Conversion cancelled.');
    await run.finished;
    expect(run.rows().map((row) => row.status)).toEqual(['completed', 'cancelled']);
  });
});

describe('queue state', () => {
  const jobs: Job[] = [
    { id: 'a', inputPath: '/in/a.mov', outputPath: '/out/a.mp4', status: 'completed', progress: 100 },
    { id: 'b', inputPath: '/in/b.mov', outputPath: '/out/b.mp4', status: 'running', progress: 10 },
  ];

  test('a progress event sets its own job only', () => {
    expect(applyProgress(jobs, 'b', 37.25).map((job) => job.progress)).toEqual([100, 37.25]);
  });

  test('retrying takes the failed files into a batch of their own; clearing keeps all but the completed rows', () => {
    const finished: Job[] = [
      ...jobs.slice(0, 1),
      { id: 'c', inputPath: '/in/c.mov', outputPath: '/out/c.mp4', status: 'failed', progress: 40, error: 'FFmpeg failed' },
      { id: 'd', inputPath: '/in/d.mov', outputPath: '/out/d.mp4', status: 'cancelled', progress: 0 },
      { id: 'e', inputPath: '/in/e.mov', outputPath: '/out/e.mp4', status: 'failed', progress: 0, error: 'FFmpeg failed' },
    ];
    const batch: Batch = { inputFiles: ['/in/a.mov', '/in/c.mov', '/in/d.mov', '/in/e.mov'], outputDir: '/out', pipeline: PIPELINE };
    expect(retryBatch(finished, batch)).toEqual({ inputFiles: ['/in/c.mov', '/in/e.mov'], outputDir: '/out', pipeline: PIPELINE });
    expect(withoutCompleted(finished).map((job) => job.id)).toEqual(['c', 'd', 'e']);
  });

  test('an event for an unknown job changes nothing', () => {
    expect(applyProgress(jobs, 'zzz', 50)).toBe(jobs);
  });

  test('planned jobs get fresh version-4 ids by default', () => {
    const planned = planJobs({ inputFiles: ['/in/a.mov', '/in/b.mov'], outputDir: '/out', pipeline: PIPELINE });
    expect(planned[0].id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(planned[0].id).not.toBe(planned[1].id);
    expect(planned.map(({ status, progress }) => [status, progress])).toEqual([['queued', 0], ['queued', 0]]);
  });

  test.each([
    [0, ' Run  jobs'],
    [1, ' Run 1 job'],
    [3, ' Run 3 jobs'],
  ])('the Run label for %i files', (count, label) => {
    expect(runLabel(count)).toBe(label);
  });

  const ready: Batch = { inputFiles: ['/in/a.mov'], outputDir: '/out', pipeline: PIPELINE };
  test.each<[string, Partial<Batch>, boolean, boolean]>([
    ['everything in place', {}, true, true],
    ['no engine information', {}, false, false],
    ['no files', { inputFiles: [] }, true, false],
    ['no folder', { outputDir: '' }, true, false],
    ['a pipeline problem', { pipeline: { ...PIPELINE, container: 'wav' } }, true, false],
  ])('Run with %s', (_case, change, engineReady, expected) => {
    expect(canRun({ ...ready, ...change }, engineReady)).toBe(expected);
  });
});
