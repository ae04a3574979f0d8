import { describe, expect, test } from 'vitest';
import type { Job, JobStatus } from '../../src/queue';
import {
  SMOOTHING_SECONDS,
  batchTimeLeft,
  elapsedText,
  estimateText,
  finishedSummary,
  jobEta,
  paceSettled,
  pausePace,
  resumePace,
  runningSummary,
  speedText,
  startPace,
  trackProgress,
  type JobPace,
} from '../../src/timing';

function job(id: string, status: JobStatus): Job {
  return { id, inputPath: `/in/${id}.mov`, outputPath: `/out/${id}.mp4`, relativeFolder: '', status, progress: 0 };
}

/** Probed durations by job id; a missing id is a file whose probe told nothing. */
function durations(byId: Record<string, number>) {
  return (inputPath: string) => byId[inputPath.slice(4, -4)];
}

interface Feed {
  /** Wall seconds at which the job starts. */
  start?: number;
  /** Seconds before FFmpeg's first output: the core probing, FFmpeg starting, the encoder filling up. */
  delay?: number;
  /** Factors by which the output grows unevenly from one figure to the next, taken in turn. */
  steps?: readonly number[];
  /** Seconds by which figures reach the page late, taken in turn. */
  lateness?: readonly number[];
}

/**
 * Feeds a job's pace as FFmpeg and the window do: a figure every half second (each
 * twice), the output position growing at `speedAt(t)` times real time once it begins.
 */
function run(duration: number, seconds: number, speedAt: (t: number) => number, feed: Feed = {}) {
  const { start = 0, delay = 0, steps = [1], lateness = [0] } = feed;
  let out = 0;
  let tracked = startPace();
  const history: { t: number; out: number; pace: JobPace }[] = [];
  for (let index = 0, t = 0.5; t <= seconds + 1e-9; index += 1, t += 0.5) {
    const working = Math.min(0.5, Math.max(0, t - delay));
    out = Math.min(duration, out + working * speedAt(t) * steps[index % steps.length]);
    const progress = Math.min(99.5, (out / duration) * 100);
    const arrival = start + t + lateness[index % lateness.length];
    tracked = trackProgress(trackProgress(tracked, progress, out, arrival), progress, out, arrival + 0.001);
    history.push({ t: start + t, out, pace: tracked });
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

describe('speed', () => {
  // The figures FFmpeg gives at a steady pace, however late its output begins, read as
  // that pace from the first one shown.
  test.each<[number, number]>([
    [2, 0],
    [2, 1.2],
    [0.5, 0.8],
    [8, 2.5],
  ])('a steady %f× after a start of %f s reads as itself from the first shown value', (speed, delay) => {
    const shown = run(3600, 20, () => speed, { delay }).filter((step) => paceSettled(step.pace));
    expect(shown[0].t).toBeLessThanOrEqual(delay + 3);
    for (const { pace } of shown) expect(Math.abs(pace.speed! / speed - 1)).toBeLessThan(0.05);
  });

  test('output growing in uneven steps that reach the page at uneven times is ridden out', () => {
    const jitter = { delay: 1, steps: [1.5, 0.5, 1.3, 0.7, 0.2, 1.8], lateness: [0, 0.2, 0.1, 0.3] };
    const history = run(3600, 40, () => 2, jitter);
    const samples = history.slice(1).map((step, i) => (step.out - history[i].out) / 0.5).filter((_, i) => i > 3);
    expect(Math.min(...samples)).toBeLessThan(0.5);
    expect(Math.max(...samples)).toBeGreaterThan(3.5);
    const settled = history.filter((step) => paceSettled(step.pace));
    for (const { t, pace } of settled) expect(Math.abs(pace.speed! / 2 - 1)).toBeLessThan(t < 10 ? 0.15 : 0.08);
  });

  test('a steady 2× shows its speed and exact time left from the first seconds', () => {
    const jobs = [job('a', 'running')];
    const history = run(120, 10, () => 2, { delay: 1 });
    const at = (t: number) => new Map([['a', history.find((step) => step.t === t)!.pace]]);
    const probed = durations({ a: 120 });
    expect(jobEta(jobs[0], jobs, at(2.5), probed)).toBe('estimating…');
    expect(runningSummary(jobs, at(2.5), probed, 1, false)).toBe('1 of 1 · estimating…');
    expect(jobEta(jobs[0], jobs, at(3.5), probed)).toBe('2.0× · 58 s left');
    expect(jobEta(jobs[0], jobs, at(10), probed)).toBe('2.0× · 51 s left');
    expect(runningSummary(jobs, at(10), probed, 1, false)).toBe('1 of 1 · about 51 s left');
  });

  // The estimate moves from the old pace's figure to the new one's without crossing
  // it, and after a few time constants it is within a few percent.
  test.each<[string, number, number]>([
    ['speeds up', 1, 3],
    ['halves', 2, 1],
    ['slows down', 3, 1],
  ])('when the encoder %s mid-file the estimate settles without jumping past it', (_case, before, after) => {
    const duration = 1200;
    const change = 20;
    const jobs = [job('a', 'running')];
    const probed = durations({ a: duration });
    const history = run(duration, change + 5 * SMOOTHING_SECONDS, (t) => (t <= change ? before : after), { delay: 1 });
    const afterChange = history.filter((step) => step.t > change);
    const gaps = afterChange.map(({ out, pace }) => {
      const estimate = batchTimeLeft(jobs, new Map([['a', pace]]), probed, 1)!;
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

  test('a position that goes back starts a new measure and keeps the speed learnt', () => {
    let pace = run(600, 10, () => 2, { delay: 1 }).at(-1)!.pace;
    pace = trackProgress(pace, 50, 0.5, 10.5);
    expect(pace.speed).toBeCloseTo(2);
    pace = trackProgress(pace, 50, 1.5, 11);
    expect(pace.speed).toBeCloseTo(2);
  });
});

describe('time left', () => {
  test('files without a probed duration count at the batch average, the running one at what its progress implies', () => {
    const jobs = [job('a', 'running'), job('b', 'queued'), job('c', 'queued')];
    const history = run(60, 5, () => 2);
    const paces = new Map([['a', history.at(-1)!.pace]]);
    // a: 60 s probed, 10 s done; b unknown; c 120 s: b counts as (60 + 120) / 2.
    expect(batchTimeLeft(jobs, paces, durations({ a: 60, c: 120 }), 1)).toBeCloseTo((50 + 90 + 120) / 2);
    expect(runningSummary(jobs, paces, durations({ a: 60, c: 120 }), 1, false)).toBe('1 of 3 · about 3 min left');
    // Nothing probed: the running file's own figures tell its 60 s, which stands for the others too.
    expect(batchTimeLeft(jobs, paces, durations({}), 1)).toBeCloseTo((50 + 60 + 60) / 2);
    expect(jobEta(jobs[0], jobs, paces, durations({}))).toBe('2.0× · 25 s left');
    // The core knew no duration either: its percent stays 0 and nothing can be told.
    const blind = new Map([['a', { ...paces.get('a')!, impliedDuration: null }]]);
    expect(runningSummary(jobs, blind, durations({}), 1, false)).toBe('1 of 3 · estimating…');
  });

  test('a failed file leaves the estimate; the next file goes on at the last completed pace', () => {
    const jobs = [job('a', 'completed'), job('b', 'failed'), job('c', 'running'), job('d', 'queued')];
    const done = run(60, 30, () => 2).at(-1)!.pace;
    const broken = run(60, 4, () => 0.5, { start: 30 }).at(-1)!.pace;
    const justStarted = run(80, 1, () => 4, { start: 34 }).at(-1)!.pace;
    const paces = new Map([['a', done], ['b', broken], ['c', justStarted]]);
    const probed = durations({ a: 60, b: 60, c: 80, d: 40 });
    expect(jobEta(jobs[2], jobs, paces, probed)).toBe('estimating…');
    // c has 4 of 80 s done and d 40 s to go, at a's 2×; b counts for nothing.
    expect(batchTimeLeft(jobs, paces, probed, 1)).toBeCloseTo((76 + 40) / 2);
    expect(runningSummary(jobs, paces, probed, 1, false)).toBe('3 of 4 · about 58 s left');
  });

  // a runs at 2× with 50 s to go, b at 1× with 20 s; queued files go at their average, 1.5×.
  test.each<[string, number, string[], number, string]>([
    ['two at once, one queued', 2, ['a', 'b', 'c'], 50, '2 of 3 · about 50 s left'],
    ['two at once, two queued', 2, ['a', 'b', 'c', 'd'], 60, '2 of 4 · about 1 min left'],
    ['three at once, two queued', 3, ['a', 'b', 'c', 'd'], 50, '2 of 4 · about 50 s left'],
    ['two at once after a finished and a failed file', 2, ['done', 'broken', 'a', 'b', 'c', 'd'], 60, '4 of 6 · about 1 min left'],
  ])('files side by side: %s', (_case, atOnce, ids, seconds, line) => {
    const statusOf: Record<string, JobStatus> = { done: 'completed', broken: 'failed', a: 'running', b: 'running' };
    const jobs = ids.map((id) => job(id, statusOf[id] ?? 'queued'));
    const paces = new Map([['a', run(120, 10, () => 2).at(-1)!.pace], ['b', run(30, 10, () => 1).at(-1)!.pace]]);
    const probed = durations({ done: 10, broken: 10, a: 120, b: 30, c: 30, d: 30 });
    expect(batchTimeLeft(jobs, paces, probed, atOnce)).toBeCloseTo(seconds);
    expect(runningSummary(jobs, paces, probed, atOnce, false)).toBe(line);
  });

  test('paused time counts neither in the speed nor in the time left, and the line says paused', () => {
    const jobs = [job('a', 'paused'), job('b', 'queued')];
    const probed = durations({ a: 120, b: 60 });
    let pace = run(120, 10, () => 2, { delay: 1 }).at(-1)!.pace;
    // FFmpeg stops at 18.4 s of output; its last figure arrives after the pause; then nothing for a minute.
    pace = pausePace(pace, 10.2);
    pace = trackProgress(pace, 15, 18.4, 10.4);
    expect(runningSummary(jobs, new Map([['a', pace]]), probed, 1, true)).toBe('1 of 2 · paused');
    pace = resumePace(pace, 70.2);
    for (let t = 70.5; t <= 75; t += 0.5) {
      const out = 18.4 + 2 * (t - 70.2);
      pace = trackProgress(pace, (out / 120) * 100, out, t);
      expect(pace.speed).toBeCloseTo(2, 1);
    }
    const running = [job('a', 'running'), job('b', 'queued')];
    expect(batchTimeLeft(running, new Map([['a', pace]]), probed, 1)).toBeCloseTo((120 - pace.outSeconds + 60) / 2, 0);
  });

  test('between two jobs the summary names the next one', () => {
    const jobs = [job('a', 'completed'), job('b', 'queued')];
    const paces = new Map([['a', run(20, 10, () => 2).at(-1)!.pace]]);
    expect(runningSummary(jobs, paces, durations({ a: 20, b: 30 }), 1, false)).toBe('2 of 2 · about 15 s left');
  });
});
