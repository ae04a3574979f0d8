import { describe, expect, test } from 'vitest';
import type { Job, JobStatus } from '../../src/queue';
import {
  SMOOTHING_SECONDS,
  batchTimeLeft,
  elapsedText,
  estimateText,
  finishedSummary,
  jobEta,
  runningSummary,
  speedText,
  startPace,
  trackProgress,
  type JobPace,
} from '../../src/timing';

function job(id: string, status: JobStatus): Job {
  return { id, inputPath: `/in/${id}.mov`, outputPath: `/out/${id}.mp4`, status, progress: 0 };
}

/** Probed durations by job id; a missing id is a file whose probe told nothing. */
function durations(byId: Record<string, number>) {
  return (inputPath: string) => byId[inputPath.slice(4, -4)];
}

/**
 * Feeds a job's pace as FFmpeg would: a figure every half second (each twice),
 * the media position growing at `speedAt(t)` times real time.
 */
function run(duration: number, seconds: number, speedAt: (t: number) => number, pace = startPace(0), start = 0) {
  let out = 0;
  let tracked = pace;
  const history: { t: number; out: number; pace: JobPace }[] = [];
  for (let t = start + 0.5; t <= start + seconds + 1e-9; t += 0.5) {
    out = Math.min(duration, out + 0.5 * speedAt(t - start));
    const progress = Math.min(99.5, (out / duration) * 100);
    tracked = trackProgress(trackProgress(tracked, progress, out, t), progress, out, t + 0.001);
    history.push({ t, out, pace: tracked });
  }
  return history;
}

describe('time texts', () => {
  // Estimates are rounded up, times taken to the nearest second, speeds to one decimal.
  test.each<[string, (value: number) => string, number, string]>([
    ['estimate', estimateText, 0, '0 s'],
    ['estimate', estimateText, 44.2, '45 s'],
    ['estimate', estimateText, 59, '59 s'],
    ['estimate', estimateText, 59.5, '1 min'],
    ['estimate', estimateText, 60, '1 min'],
    ['estimate', estimateText, 61, '2 min'],
    ['estimate', estimateText, 200, '4 min'],
    ['estimate', estimateText, 3599, '1 h'],
    ['estimate', estimateText, 4261, '1 h 12 min'],
    ['estimate', estimateText, 7200, '2 h'],
    ['time taken', elapsedText, 0.4, '0 s'],
    ['time taken', elapsedText, 40, '40 s'],
    ['time taken', elapsedText, 59.6, '1 min'],
    ['time taken', elapsedText, 400, '6 min 40 s'],
    ['time taken', elapsedText, 420, '7 min'],
    ['time taken', elapsedText, 3900, '1 h 5 min'],
    ['time taken', elapsedText, 3959, '1 h 5 min'],
    ['speed', speedText, 2.44, '2.4×'],
    ['speed', speedText, 2.46, '2.5×'],
    ['speed', speedText, 0.04, '0.0×'],
    ['speed', speedText, 12, '12.0×'],
  ])('%s of %f reads "%s"', (_kind, format, value, text) => {
    expect(format(value)).toBe(text);
  });

  test.each<[JobStatus[], number, string]>([
    [[...Array(12).fill('completed'), 'failed', 'cancelled', 'cancelled'], 400, '12 converted · 1 failed · 2 cancelled · 6 min 40 s'],
    [['completed'], 40, '1 converted · 40 s'],
    [['failed', 'failed'], 3900, '2 failed · 1 h 5 min'],
    [['cancelled', 'completed'], 0, '1 converted · 1 cancelled · 0 s'],
  ])('a finished batch of %j in %f s', (statuses, seconds, text) => {
    expect(finishedSummary(statuses, seconds)).toBe(text);
  });
});

describe('time left', () => {
  test('a steady 2× shows its speed and exact time left once the first seconds have passed', () => {
    const jobs = [job('a', 'running')];
    const history = run(120, 10, () => 2);
    const at = (t: number) => new Map([['a', history.find((step) => step.t === t)!.pace]]);
    const probed = durations({ a: 120 });
    expect(jobEta(jobs[0], jobs, at(1), probed)).toBe('estimating…');
    expect(runningSummary(jobs, at(2.5), probed)).toBe('1 of 1 · estimating…');
    expect(jobEta(jobs[0], jobs, at(3), probed)).toBe('2.0× · 57 s left');
    expect(jobEta(jobs[0], jobs, at(10), probed)).toBe('2.0× · 50 s left');
    expect(runningSummary(jobs, at(10), probed)).toBe('1 of 1 · about 50 s left');
  });

  // The estimate moves from the old pace's figure to the new one's without crossing
  // it, and after a few time constants it is within a few percent.
  test.each<[string, number, number]>([
    ['speeds up', 1, 3],
    ['slows down', 3, 1],
  ])('when the encoder %s mid-file the estimate settles without jumping past it', (_case, before, after) => {
    const duration = 1200;
    const change = 20;
    const jobs = [job('a', 'running')];
    const probed = durations({ a: duration });
    const history = run(duration, change + 5 * SMOOTHING_SECONDS, (t) => (t <= change ? before : after));
    const afterChange = history.filter((step) => step.t > change);
    const gaps = afterChange.map(({ out, pace }) => {
      const estimate = batchTimeLeft(jobs, new Map([['a', pace]]), probed)!;
      const truth = (duration - out) / after;
      return (estimate - truth) / truth;
    });
    const sign = Math.sign(before > after ? -1 : 1);
    expect(gaps.every((gap) => Math.sign(gap) === sign || gap === 0)).toBe(true);
    expect(Math.abs(gaps[0])).toBeGreaterThan(0.3);
    const settled = afterChange.findIndex((step) => step.t >= change + 4 * SMOOTHING_SECONDS);
    expect(Math.abs(gaps[settled])).toBeLessThan(0.06);
    // Each figure sits between its neighbours' gaps: no step back and forth.
    for (let i = 1; i < gaps.length; i += 1) expect(Math.abs(gaps[i])).toBeLessThanOrEqual(Math.abs(gaps[i - 1]) + 1e-9);
  });

  test('files without a probed duration count at the batch average, the running one at what its progress implies', () => {
    const jobs = [job('a', 'running'), job('b', 'queued'), job('c', 'queued')];
    const history = run(60, 5, () => 2);
    const paces = new Map([['a', history.at(-1)!.pace]]);
    // a: 60 s probed, 10 s done; b unknown; c 120 s: b counts as (60 + 120) / 2.
    expect(batchTimeLeft(jobs, paces, durations({ a: 60, c: 120 }))).toBeCloseTo((50 + 90 + 120) / 2);
    expect(runningSummary(jobs, paces, durations({ a: 60, c: 120 }))).toBe('1 of 3 · about 3 min left');
    // Nothing probed: the running file's own figures tell its 60 s, which stands for the others too.
    expect(batchTimeLeft(jobs, paces, durations({}))).toBeCloseTo((50 + 60 + 60) / 2);
    expect(jobEta(jobs[0], jobs, paces, durations({}))).toBe('2.0× · 25 s left');
    // The core knew no duration either: its percent stays 0 and nothing can be told.
    const blind = new Map([['a', { ...paces.get('a')!, impliedDuration: null }]]);
    expect(runningSummary(jobs, blind, durations({}))).toBe('1 of 3 · estimating…');
  });

  test('a failed file leaves the estimate; the next file goes on at the last completed pace', () => {
    const jobs = [job('a', 'completed'), job('b', 'failed'), job('c', 'running'), job('d', 'queued')];
    const done = run(60, 30, () => 2).at(-1)!.pace;
    const broken = run(60, 4, () => 0.5, startPace(30), 30).at(-1)!.pace;
    const justStarted = run(80, 1, () => 4, startPace(34), 34).at(-1)!.pace;
    const paces = new Map([['a', done], ['b', broken], ['c', justStarted]]);
    const probed = durations({ a: 60, b: 60, c: 80, d: 40 });
    expect(jobEta(jobs[2], jobs, paces, probed)).toBe('estimating…');
    // c has 4 of 80 s done and d 40 s to go, at a's 2×; b counts for nothing.
    expect(batchTimeLeft(jobs, paces, probed)).toBeCloseTo((76 + 40) / 2);
    expect(runningSummary(jobs, paces, probed)).toBe('3 of 4 · about 58 s left');
  });

  test('between two jobs the summary names the next one', () => {
    const jobs = [job('a', 'completed'), job('b', 'queued')];
    const paces = new Map([['a', run(20, 10, () => 2).at(-1)!.pace]]);
    expect(runningSummary(jobs, paces, durations({ a: 20, b: 30 }))).toBe('2 of 2 · about 15 s left');
  });
});
