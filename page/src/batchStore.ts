// The running batch as kept in local storage, so that a batch cut short by a
// closed window or a crash can be taken up at the next start.
import { readPreset } from './presets';
import type { Batch, FilesAtOnce, Job, JobStatus } from './queue';

export const BATCH_KEY = 'brindlecast_desktop_batch';

/** What is kept of one job: enough to show its row and to run it again. */
type StoredJob = Pick<Job, 'id' | 'inputPath' | 'outputPath' | 'relativeFolder' | 'status' | 'error'>;

/** A batch as stored: its settings and its jobs as they last stood. */
export interface StoredBatch {
  outputDir: string;
  pipeline: Batch['pipeline'];
  filesAtOnce: FilesAtOnce;
  keepFolders: boolean;
  jobs: StoredJob[];
}

const STATUSES: readonly JobStatus[] = ['queued', 'running', 'paused', 'completed', 'failed', 'cancelled'];
const UNFINISHED: readonly JobStatus[] = ['queued', 'running', 'paused'];

export function serializeBatch(batch: Batch, jobs: readonly Job[]): string {
  const stored: StoredBatch = {
    outputDir: batch.outputDir,
    pipeline: batch.pipeline,
    filesAtOnce: batch.filesAtOnce,
    keepFolders: batch.keepFolders,
    jobs: jobs.map(({ id, inputPath, outputPath, relativeFolder, status, error }) => ({ id, inputPath, outputPath, relativeFolder, status, error })),
  };
  return JSON.stringify(stored);
}

function isStoredJob(value: unknown): value is StoredJob {
  if (typeof value !== 'object' || value === null) return false;
  const job = value as Record<string, unknown>;
  return typeof job.id === 'string' && typeof job.inputPath === 'string' && typeof job.outputPath === 'string'
    && typeof job.relativeFolder === 'string' && STATUSES.includes(job.status as JobStatus)
    && (job.error === undefined || typeof job.error === 'string');
}

function isFilesAtOnce(value: unknown): value is FilesAtOnce {
  return value === 'auto' || (typeof value === 'number' && Number.isInteger(value) && value >= 1);
}

/** The stored batch, or null when there is none or the text is not one (damaged or from elsewhere). */
export function parseStoredBatch(text: string | null): StoredBatch | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text ?? 'null');
  } catch {
    return null;
  }
  if (typeof parsed !== 'object' || parsed === null) return null;
  const { outputDir, pipeline, filesAtOnce, keepFolders, jobs } = parsed as Record<string, unknown>;
  const preset = readPreset(pipeline);
  if (typeof outputDir !== 'string' || preset === null || !isFilesAtOnce(filesAtOnce) || typeof keepFolders !== 'boolean'
    || !Array.isArray(jobs) || !jobs.every(isStoredJob)) return null;
  return { outputDir, pipeline: preset, filesAtOnce, keepFolders, jobs };
}

/** How many of the stored jobs had not finished. */
export function filesLeft(stored: StoredBatch): number {
  return stored.jobs.filter((job) => UNFINISHED.includes(job.status)).length;
}

/** The banner's line: "The last batch stopped with 3 files left." */
export function filesLeftText(count: number): string {
  return `The last batch stopped with ${count} ${count === 1 ? 'file' : 'files'} left.`;
}

/** The stored batch's settings, its files those of its jobs. */
export function storedBatchSettings(stored: StoredBatch): Batch {
  return {
    inputFiles: stored.jobs.map((job) => job.inputPath),
    relativeFolders: new Map(stored.jobs.map((job) => [job.inputPath, job.relativeFolder])),
    outputDir: stored.outputDir,
    pipeline: stored.pipeline,
    filesAtOnce: stored.filesAtOnce,
    keepFolders: stored.keepFolders,
  };
}

/**
 * The rows to take up again: finished jobs as they ended, and every job that had not
 * finished queued afresh, as a conversion cut short starts over.
 */
export function resumedJobs(stored: StoredBatch): Job[] {
  return stored.jobs.map((job) => {
    const finished = !UNFINISHED.includes(job.status);
    return { ...job, status: finished ? job.status : 'queued', progress: job.status === 'completed' ? 100 : 0 };
  });
}
