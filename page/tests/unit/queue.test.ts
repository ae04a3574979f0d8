import { describe, expect, test } from 'vitest';
import type { PipelineRequest } from '../../src/bridge';
import { BUILT_IN_PRESETS } from '../../src/presets';
import {
  applyProgress, canRun, filesAtOnceCount, planJobs, readFilesAtOnce, readKeepFolders, retryBatch, runJobs, runLabel, withoutCompleted, type Batch,
  type FilesAtOnce, type Job,
} from '../../src/queue';

const PIPELINE = BUILT_IN_PRESETS[0];
const BATCH: Batch = { inputFiles: [], relativeFolders: new Map(), outputDir: '/out', pipeline: PIPELINE, filesAtOnce: 'auto', keepFolders: false };

function counter(): () => string {
  let next = 0;
  return () => `job-${++next}`;
}

interface HeldCall {
  request: PipelineRequest;
  resolve: (path: string) => void;
  reject: (reason: unknown) => void;
}

/** A run of the loop against a core whose replies the test gives one by one. */
function startRun(inputFiles: string[], atOnce = 1) {
  const batch = { ...BATCH, inputFiles };
  let jobs = planJobs(batch, counter());
  const calls: HeldCall[] = [];
  let cancel = false;
  let pause: { promise: Promise<void>; open: () => void } | null = null;
  const running = new Set<string>();
  let callArrived = () => {};
  const finished = runJobs(jobs, batch, atOnce, {
    runPipeline: (request) => new Promise((resolve, reject) => {
      calls.push({ request, resolve, reject });
      callArrived();
    }),
    updateJobs: (change) => {
      jobs = change(jobs);
    },
    cancelRequested: () => cancel,
    pauseGate: () => pause?.promise ?? null,
    jobStarted: (id) => running.add(id),
    jobEnded: (id) => running.delete(id),
  });
  return {
    finished,
    calls,
    jobs: () => jobs,
    running: () => [...running],
    requestCancel: () => {
      cancel = true;
      pause?.open();
    },
    pause: () => {
      let open = () => {};
      const promise = new Promise<void>((resolve) => (open = resolve));
      pause = { promise, open };
    },
    resume: () => {
      const gate = pause;
      pause = null;
      gate?.open();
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
    expect(first.request).toEqual({ jobId: 'job-1', inputPath: '/in/a.mov', outputPath: '/out/a.mp4', ...PIPELINE, makeFolders: false });
    expect(Object.keys(first.request)).toEqual([
      'jobId', 'inputPath', 'outputPath', 'name', 'container', 'videoCodec', 'audioCodec', 'height', 'quality', 'removeMetadata',
      'allowHardware', 'audioBitrate', 'loudness', 'targetSizeMB', 'keepDates', 'makeFolders',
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
    expect(run.running()).toEqual([]);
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
    expect(run.running()).toEqual(['job-2']);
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

describe('runJobs with several files at once', () => {
  const files = ['/in/1.wav', '/in/2.wav', '/in/3.wav', '/in/4.wav', '/in/5.wav'];

  test('jobs start in list order whenever a place frees up, a failure included', async () => {
    const run = startRun(files, 3);
    await run.callNumber(3);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(run.calls.map((call) => call.request.inputPath)).toEqual(['/in/1.wav', '/in/2.wav', '/in/3.wav']);
    expect(run.rows().map((row) => row.status)).toEqual(['running', 'running', 'running', 'queued', 'queued']);
    expect(run.running()).toEqual(['job-1', 'job-2', 'job-3']);

    run.calls[1].resolve('/out/2.mp4');
    expect((await run.callNumber(4)).request.inputPath).toBe('/in/4.wav');
    run.calls[0].reject('FFmpeg failed: Invalid data found when processing input');
    expect((await run.callNumber(5)).request.inputPath).toBe('/in/5.wav');
    expect(run.running()).toEqual(['job-3', 'job-4', 'job-5']);
    for (const index of [4, 2, 3]) run.calls[index].resolve(`/out/${index + 1}.mp4`);
    expect(await run.finished).toEqual(['failed', 'completed', 'completed', 'completed', 'completed']);
    expect(run.calls).toHaveLength(5);
    expect(run.running()).toEqual([]);
  });

  test('a cancel with three running lets their replies decide and starts nothing more', async () => {
    const run = startRun(files, 3);
    await run.callNumber(3);
    run.requestCancel();
    run.calls[0].reject('Conversion cancelled.');
    run.calls[1].resolve('/out/2.mp4');
    run.calls[2].reject('Conversion cancelled.');
    expect(await run.finished).toEqual(['cancelled', 'completed', 'cancelled', 'cancelled', 'cancelled']);
    expect(run.calls).toHaveLength(3);
    expect(run.rows().map(({ status, error }) => [status, error])).toEqual([
      ['cancelled', 'Conversion cancelled.'],
      ['completed', undefined],
      ['cancelled', 'Conversion cancelled.'],
      ['cancelled', undefined],
      ['cancelled', undefined],
    ]);
  });

  test('more places than files runs them all at once', async () => {
    const run = startRun(files.slice(0, 2), 8);
    await run.callNumber(2);
    run.calls[1].resolve('/out/2.mp4');
    run.calls[0].resolve('/out/1.mp4');
    expect(await run.finished).toEqual(['completed', 'completed']);
  });

  test('while paused no job starts; a resume or a cancel lets the lanes go on', async () => {
    const run = startRun(files, 2);
    await run.callNumber(2);
    run.pause();
    run.calls[0].resolve('/out/1.mp4');
    run.calls[1].reject('FFmpeg failed');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(run.calls).toHaveLength(2);
    expect(run.rows().map((row) => row.status)).toEqual(['completed', 'failed', 'queued', 'queued', 'queued']);

    run.resume();
    await run.callNumber(4);
    expect(run.calls.map((call) => call.request.inputPath).slice(2)).toEqual(['/in/3.wav', '/in/4.wav']);
    run.pause();
    run.calls[2].resolve('/out/3.mp4');
    run.requestCancel();
    run.calls[3].reject('Conversion cancelled.');
    expect(await run.finished).toEqual(['completed', 'failed', 'completed', 'cancelled', 'cancelled']);
    expect(run.calls).toHaveLength(4);
  });

  test('a batch whose last jobs end while paused ends without a resume', async () => {
    const run = startRun(files.slice(0, 3), 2);
    await run.callNumber(2);
    run.calls[0].resolve('/out/1.mp4');
    await run.callNumber(3);
    run.pause();
    run.calls[1].resolve('/out/2.mp4');
    run.calls[2].resolve('/out/3.mp4');
    expect(await run.finished).toEqual(['completed', 'completed', 'completed']);
  });

  const AUDIO = BUILT_IN_PRESETS.find((preset) => preset.videoCodec === 'none')!;
  test.each<[string, FilesAtOnce, typeof PIPELINE, number | undefined, number]>([
    ['Auto, video encode', 'auto', PIPELINE, 4, 1],
    ['Auto, audio only', 'auto', AUDIO, 4, 4],
    ['Auto, video copied', 'auto', { ...PIPELINE, videoCodec: 'copy' }, 2, 2],
    ['Auto, audio only, many cores', 'auto', AUDIO, 32, 8],
    ['Auto, audio only, cores not told', 'auto', AUDIO, undefined, 1],
    ['a number, video encode', 3, PIPELINE, 4, 3],
  ])('files at once: %s', (_case, choice, pipeline, cores, count) => {
    expect(filesAtOnceCount(choice, pipeline, cores)).toBe(count);
  });

  test.each<[string | null, number | undefined, FilesAtOnce]>([
    [null, 4, 'auto'],
    ['auto', 4, 'auto'],
    ['3', 4, 3],
    ['4', 4, 4],
    ['5', 4, 'auto'],
    ['8', 16, 8],
    ['9', 16, 'auto'],
    ['2', undefined, 'auto'],
    ['0', 4, 'auto'],
    ['2.5', 4, 'auto'],
    ['two', 4, 'auto'],
  ])('the stored choice %j with %s cores reads as %j', (stored, cores, choice) => {
    expect(readFilesAtOnce(stored, cores)).toBe(choice);
  });
});

describe('planning outputs', () => {
  const inputs = ['/music/Album/01 Intro.wav', '/music/Album/CD 2/01 Intro.wav', '/music/Album/CD 2/01 Intro.flac', '/music/loose/01 Intro.wav'];
  const relativeFolders = new Map([[inputs[0], 'Album'], [inputs[1], 'Album/CD 2'], [inputs[2], 'Album/CD 2']]);
  const audio = { ...PIPELINE, container: 'mp3' };

  test.each<[string, Partial<Batch>, string[]]>([
    ['folders kept: free names in each folder', { keepFolders: true }, [
      '/out/Album/01 Intro.mp3', '/out/Album/CD 2/01 Intro.mp3', '/out/Album/CD 2/01 Intro-2.mp3', '/out/01 Intro.mp3',
    ]],
    ['folders kept under an output folder given with a slash', { keepFolders: true, outputDir: '/out/' }, [
      '/out/Album/01 Intro.mp3', '/out/Album/CD 2/01 Intro.mp3', '/out/Album/CD 2/01 Intro-2.mp3', '/out/01 Intro.mp3',
    ]],
    ['folders not kept: one folder, numbered', { keepFolders: false }, [
      '/out/01 Intro.mp3', '/out/01 Intro-2.mp3', '/out/01 Intro-3.mp3', '/out/01 Intro-4.mp3',
    ]],
  ])('%s', (_case, change, outputs) => {
    const jobs = planJobs({ ...BATCH, pipeline: audio, inputFiles: inputs, relativeFolders, ...change }, counter());
    expect(jobs.map((job) => job.outputPath)).toEqual(outputs);
    expect(jobs.map((job) => job.relativeFolder)).toEqual(['Album', 'Album/CD 2', 'Album/CD 2', '']);
  });

  test('a stored folder cannot lead out of the output folder', () => {
    const [job] = planJobs({ ...BATCH, inputFiles: ['/in/a.wav'], relativeFolders: new Map([['/in/a.wav', '../../etc/./x']]), keepFolders: true });
    expect(job.outputPath).toBe('/out/etc/x/a.mp4');
  });

  test('each request asks for missing folders exactly when folders are kept', async () => {
    for (const keepFolders of [true, false]) {
      const calls: PipelineRequest[] = [];
      const batch = { ...BATCH, inputFiles: ['/in/a.wav'], keepFolders };
      await runJobs(planJobs(batch), batch, 1, {
        runPipeline: async (request) => {
          calls.push(request);
          return request.outputPath;
        },
        updateJobs: () => {},
        cancelRequested: () => false,
        pauseGate: () => null,
        jobStarted: () => {},
        jobEnded: () => {},
      });
      expect(calls.map((request) => request.makeFolders)).toEqual([keepFolders]);
    }
  });

  test.each<[string | null, boolean]>([[null, true], ['true', true], ['false', false], ['nonsense', true]])(
    '"Keep folder structure" stored as %j reads as %s', (stored, keep) => {
      expect(readKeepFolders(stored)).toBe(keep);
    },
  );
});

describe('queue state', () => {
  const jobs: Job[] = [
    { id: 'a', inputPath: '/in/a.mov', outputPath: '/out/a.mp4', relativeFolder: '', status: 'completed', progress: 100 },
    { id: 'b', inputPath: '/in/b.mov', outputPath: '/out/b.mp4', relativeFolder: '', status: 'running', progress: 10 },
  ];

  test('a progress event sets its own job only', () => {
    expect(applyProgress(jobs, 'b', 37.25).map((job) => job.progress)).toEqual([100, 37.25]);
  });

  test('retrying takes the failed files into a batch of their own; clearing keeps all but the completed rows', () => {
    const finished: Job[] = [
      ...jobs.slice(0, 1),
      { id: 'c', inputPath: '/in/c.mov', outputPath: '/out/A/c.mp4', relativeFolder: 'A', status: 'failed', progress: 40, error: 'FFmpeg failed' },
      { id: 'd', inputPath: '/in/d.mov', outputPath: '/out/d.mp4', relativeFolder: '', status: 'cancelled', progress: 0 },
      { id: 'e', inputPath: '/in/e.mov', outputPath: '/out/e.mp4', relativeFolder: '', status: 'failed', progress: 0, error: 'FFmpeg failed' },
    ];
    const batch: Batch = { ...BATCH, inputFiles: ['/in/a.mov', '/in/c.mov', '/in/d.mov', '/in/e.mov'], filesAtOnce: 2, keepFolders: true };
    expect(retryBatch(finished, batch)).toEqual({
      ...batch, inputFiles: ['/in/c.mov', '/in/e.mov'], relativeFolders: new Map([['/in/c.mov', 'A'], ['/in/e.mov', '']]),
    });
    expect(withoutCompleted(finished).map((job) => job.id)).toEqual(['c', 'd', 'e']);
  });

  test('an event for an unknown job changes nothing', () => {
    expect(applyProgress(jobs, 'zzz', 50)).toBe(jobs);
  });

  test('planned jobs get fresh version-4 ids by default', () => {
    const planned = planJobs({ ...BATCH, inputFiles: ['/in/a.mov', '/in/b.mov'] });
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

  const ready: Batch = { ...BATCH, inputFiles: ['/in/a.mov'] };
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
