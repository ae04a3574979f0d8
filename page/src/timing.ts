import type { Job, JobStatus } from './queue';

// How fast a conversion goes is measured in media seconds per wall second and
// smoothed over recent progress, so that time left neither jumps with every
// figure FFmpeg reports nor lags far behind a lasting change of pace.

/** Time constant of the smoothing: a change of pace is mostly taken in after this long. */
export const SMOOTHING_SECONDS = 8;
/** FFmpeg reports each figure twice and in bursts; samples closer than this wait for the next. */
const MIN_SAMPLE_SECONDS = 0.25;
/** A job's own speed is shown once its output has been watched growing for this long. */
export const SETTLE_SECONDS = 2;

/** What is known of the pace of one job that has started. */
export interface JobPace {
  /** Wall seconds of the first figure with output in it, from which the speed is measured; null before. */
  measuredFrom: number | null;
  /** Wall seconds and media seconds of the last sample taken into the average. */
  sampleAt: number;
  sampleOut: number;
  /** Media seconds and wall seconds since `measuredFrom`, each sample's share faded by its age. */
  fadedMedia: number;
  fadedWall: number;
  /** The latest media position reported. */
  outSeconds: number;
  /** Smoothed media seconds per wall second; null before the first sample. */
  speed: number | null;
  /** The file's duration as the core's figures imply it, for files the page could not probe. */
  impliedDuration: number | null;
  /** Wall seconds when the job was paused; null while it runs. */
  pausedAt: number | null;
}

export function startPace(): JobPace {
  return {
    measuredFrom: null, sampleAt: 0, sampleOut: 0, fadedMedia: 0, fadedWall: 0, outSeconds: 0, speed: null, impliedDuration: null, pausedAt: null,
  };
}

export function pausePace(pace: JobPace, now: number): JobPace {
  return pace.pausedAt === null ? { ...pace, pausedAt: now } : pace;
}

/** Continues after a pause, whose length then counts as no time at all for the speed. */
export function resumePace(pace: JobPace, now: number): JobPace {
  if (pace.pausedAt === null) return pace;
  const pause = now - pace.pausedAt;
  const measuredFrom = pace.measuredFrom === null ? null : pace.measuredFrom + pause;
  return { ...pace, measuredFrom, sampleAt: pace.sampleAt + pause, pausedAt: null };
}

/** Takes one progress figure (percent and media seconds) reported at wall time `now`. */
export function trackProgress(pace: JobPace, progress: number, outSeconds: number, now: number): JobPace {
  // The core reports percent of the duration it probed, capped below 100 while FFmpeg works.
  const impliedDuration = progress > 0 && progress < 99.5 && outSeconds > 0 ? (outSeconds * 100) / progress : pace.impliedDuration;
  const tracked = { ...pace, outSeconds, impliedDuration };
  // A figure sent just before a pause is taken in with the first sample after it.
  if (pace.pausedAt !== null) return tracked;
  // Until the first output, FFmpeg and its encoder are still starting: that time tells nothing
  // of the pace. A position that goes back is a new pass over the file, measured afresh.
  if (pace.measuredFrom === null || outSeconds < pace.sampleOut) {
    return outSeconds > 0 ? { ...tracked, measuredFrom: pace.measuredFrom ?? now, sampleAt: now, sampleOut: outSeconds } : tracked;
  }
  const span = now - pace.sampleAt;
  if (span < MIN_SAMPLE_SECONDS) return tracked;
  // Media and wall time both fade with age, so that their ratio is an average weighted by time
  // in which bursts of figures count no more than steady ones; as it is a ratio of what was seen,
  // the first samples give the speed itself rather than a climb from nothing.
  const kept = Math.exp(-span / SMOOTHING_SECONDS);
  const fadedMedia = pace.fadedMedia * kept + (outSeconds - pace.sampleOut);
  const fadedWall = pace.fadedWall * kept + span;
  return { ...tracked, sampleAt: now, sampleOut: outSeconds, fadedMedia, fadedWall, speed: fadedMedia / fadedWall };
}

/** Whether the job has run long enough for its speed to mean something. */
export function paceSettled(pace: JobPace | undefined): pace is JobPace & { speed: number } {
  return pace !== undefined && pace.speed !== null && pace.speed > 0 && pace.measuredFrom !== null
    && pace.sampleAt - pace.measuredFrom >= SETTLE_SECONDS;
}

/** Looks up a file's probed duration in seconds; undefined when it is not known. */
export type DurationOf = (inputPath: string) => number | undefined;

function knownDuration(job: Job, pace: JobPace | undefined, durationOf: DurationOf): number | null {
  const probed = durationOf(job.inputPath);
  if (probed !== undefined && probed > 0) return probed;
  return pace?.impliedDuration ?? null;
}

/** The durations of the batch's files, each from its probe or its progress, or else the batch's average. */
function batchDurations(jobs: readonly Job[], paces: ReadonlyMap<string, JobPace>, durationOf: DurationOf): (number | null)[] {
  const known = jobs.map((job) => knownDuration(job, paces.get(job.id), durationOf));
  const found = known.filter((duration): duration is number => duration !== null);
  const average = found.length === 0 ? null : found.reduce((sum, duration) => sum + duration, 0) / found.length;
  return known.map((duration) => duration ?? average);
}

/** "45 s" under a minute, then whole minutes rounded up: "4 min", "1 h 12 min". */
export function estimateText(seconds: number): string {
  // A hair above a whole second is the arithmetic's rounding, not time to wait.
  const whole = Math.max(0, Math.ceil(seconds - 1e-6));
  if (whole < 60) return `${whole} s`;
  return hoursAndMinutes(Math.ceil(whole / 60));
}

function hoursAndMinutes(minutes: number): string {
  if (minutes < 60) return `${minutes} min`;
  const rest = minutes % 60;
  return rest === 0 ? `${minutes / 60} h` : `${Math.floor(minutes / 60)} h ${rest} min`;
}

/** "40 s", "6 min 40 s", "1 h 5 min": how long something took, to the second under an hour. */
export function elapsedText(seconds: number): string {
  const whole = Math.max(0, Math.round(seconds));
  if (whole < 60) return `${whole} s`;
  if (whole >= 3600) return hoursAndMinutes(Math.floor(whole / 60));
  const rest = whole % 60;
  return rest === 0 ? `${whole / 60} min` : `${Math.floor(whole / 60)} min ${rest} s`;
}

/** A multiple of real time with one decimal: "2.4×". */
export function speedText(speed: number): string {
  return `${speed.toFixed(1)}×`;
}

export const ESTIMATING = 'estimating…';

/** The running row's line under its status: "2.4× · 3 min left", or "estimating…". */
export function jobEta(job: Job, jobs: readonly Job[], paces: ReadonlyMap<string, JobPace>, durationOf: DurationOf): string {
  const pace = paces.get(job.id);
  const duration = batchDurations(jobs, paces, durationOf)[jobs.indexOf(job)];
  if (!paceSettled(pace) || duration == null) return ESTIMATING;
  return `${speedText(pace.speed)} · ${estimateText(Math.max(0, duration - pace.outSeconds) / pace.speed)} left`;
}

/**
 * The speed at which one file of the rest of the batch is expected to go: the average
 * of the running jobs' own once they show one, else that of the last job that completed,
 * so that a new file does not throw the batch's estimate back to nothing.
 */
function fileSpeed(jobs: readonly Job[], paces: ReadonlyMap<string, JobPace>): number | null {
  const running = jobs.filter((job) => job.status === 'running').map((job) => paces.get(job.id)).filter(paceSettled);
  if (running.length > 0) return running.reduce((sum, pace) => sum + pace.speed, 0) / running.length;
  const completed = jobs.filter((job) => job.status === 'completed').map((job) => paces.get(job.id));
  const last = completed.reverse().find(paceSettled);
  return last?.speed ?? null;
}

/**
 * The batch's time left in seconds with `atOnce` files converting side by side, or null
 * while it cannot be told. Each running file ends at its own pace, and each queued file
 * then takes the place that frees up first, as the queue will start them.
 */
export function batchTimeLeft(jobs: readonly Job[], paces: ReadonlyMap<string, JobPace>, durationOf: DurationOf, atOnce: number): number | null {
  const speed = fileSpeed(jobs, paces);
  if (speed === null) return null;
  const durations = batchDurations(jobs, paces, durationOf);
  // Seconds from now until each place is free.
  const places: number[] = [];
  const queued: number[] = [];
  for (const [index, job] of jobs.entries()) {
    if (job.status !== 'running' && job.status !== 'queued') continue;
    const duration = durations[index];
    if (duration === null) return null;
    const pace = paces.get(job.id);
    const mediaLeft = Math.max(0, duration - (pace?.outSeconds ?? 0));
    if (job.status === 'queued') queued.push(mediaLeft / speed);
    else places.push(mediaLeft / (paceSettled(pace) ? pace.speed : speed));
  }
  while (places.length < atOnce) places.push(0);
  for (const seconds of queued) {
    const soonest = places.indexOf(Math.min(...places));
    places[soonest] += seconds;
  }
  return Math.max(...places);
}

/**
 * The line above a running batch's rows: "2 of 5 · about 4 min left", "2 of 5 · estimating…"
 * or "2 of 5 · paused", counting the jobs finished or under way.
 */
export function runningSummary(
  jobs: readonly Job[], paces: ReadonlyMap<string, JobPace>, durationOf: DurationOf, atOnce: number, paused: boolean,
): string {
  const started = jobs.filter((job) => job.status !== 'queued').length;
  // Between two jobs none runs for a moment; the next one is the one to name.
  const underWay = jobs.some((job) => job.status === 'running' || job.status === 'paused');
  const current = underWay || paused ? started : Math.min(jobs.length, started + 1);
  if (paused) return `${current} of ${jobs.length} · paused`;
  const left = batchTimeLeft(jobs, paces, durationOf, atOnce);
  return `${current} of ${jobs.length} · ${left === null ? ESTIMATING : `about ${estimateText(left)} left`}`;
}

const OUTCOME_WORDS: [JobStatus, string][] = [
  ['completed', 'converted'],
  ['failed', 'failed'],
  ['cancelled', 'cancelled'],
];

/** The line for a finished batch: "12 converted · 1 failed · 2 cancelled · 6 min 40 s", zero counts left out. */
export function finishedSummary(statuses: readonly JobStatus[], elapsedSeconds: number): string {
  const counts = OUTCOME_WORDS.map(([status, word]) => [statuses.filter((each) => each === status).length, word] as const)
    .filter(([count]) => count > 0)
    .map(([count, word]) => `${count} ${word}`);
  return [...counts, elapsedText(elapsedSeconds)].join(' · ');
}
