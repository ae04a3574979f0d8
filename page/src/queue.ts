import type { PipelineRequest } from './bridge';
import { errorText } from './errors';
import { outputPathFor, withSubfolder } from './naming';
import { checkPipeline, type Preset } from './presets';

export type JobStatus = 'queued' | 'running' | 'paused' | 'completed' | 'failed' | 'cancelled';

/** One conversion of the current batch. */
export interface Job {
  id: string;
  inputPath: string;
  /** The planned path until the core returns the one it wrote. */
  outputPath: string;
  /** The folder the input was found in, relative to the folder added; "" for a file added by itself. */
  relativeFolder: string;
  status: JobStatus;
  progress: number;
  error?: string;
}

/** How many files convert side by side: "auto", or the number the user chose. */
export type FilesAtOnce = 'auto' | number;

export const FILES_AT_ONCE_KEY = 'brindlecast_desktop_files_at_once';
export const KEEP_FOLDERS_KEY = 'brindlecast_desktop_keep_folders';

/** What a batch is built from, taken once when Run is pressed. */
export interface Batch {
  inputFiles: readonly string[];
  /** Each input's folder relative to the folder it was added with; a path not in it was added by itself. */
  relativeFolders: ReadonlyMap<string, string>;
  outputDir: string;
  pipeline: Preset;
  filesAtOnce: FilesAtOnce;
  /** Whether outputs go into the same folders under the output folder as their inputs were found in. */
  keepFolders: boolean;
}

/** "Keep folder structure" is on unless it was turned off. */
export function readKeepFolders(stored: string | null): boolean {
  return stored !== 'false';
}

/** The most files that may convert at once with this many cores; an engine that did not say counts as one. */
export function mostFilesAtOnce(cores: number | undefined): number {
  return Math.max(1, Math.min(Math.floor(cores ?? 1), 8));
}

/** The stored choice, or Auto for anything that is not a whole number allowed with these cores. */
export function readFilesAtOnce(stored: string | null, cores: number | undefined): FilesAtOnce {
  if (stored === null || !/^[1-9][0-9]*$/.test(stored)) return 'auto';
  const count = Number(stored);
  return count <= mostFilesAtOnce(cores) ? count : 'auto';
}

/** Whether the pipeline runs a video encoder, which by itself keeps every core busy. */
function encodesVideo(pipeline: Preset): boolean {
  return pipeline.videoCodec !== 'copy' && pipeline.videoCodec !== 'none';
}

/** How many files run at once: a chosen number as it is; Auto runs one video encode, or one audio file per core. */
export function filesAtOnceCount(choice: FilesAtOnce, pipeline: Preset, cores: number | undefined): number {
  if (choice !== 'auto') return choice;
  return encodesVideo(pipeline) ? 1 : mostFilesAtOnce(cores);
}

export function canRun(batch: Batch, engineReady: boolean): boolean {
  return engineReady && batch.inputFiles.length > 0 && batch.outputDir !== '' && checkPipeline(batch.pipeline) === null;
}

/** The Run button's text after its icon: " Run 3 jobs", " Run 1 job", or " Run  jobs" with no files. */
export function runLabel(fileCount: number): string {
  return ` Run ${fileCount || ''} ${fileCount === 1 ? 'job' : 'jobs'}`;
}

/** One job per input, its output named apart from the others in the folder it goes to. */
export function planJobs(batch: Batch, newId: () => string = () => crypto.randomUUID()): Job[] {
  const usedPaths = new Set<string>();
  return batch.inputFiles.map((inputPath) => {
    const relativeFolder = batch.relativeFolders.get(inputPath) ?? '';
    const folder = batch.keepFolders ? withSubfolder(batch.outputDir, relativeFolder) : batch.outputDir;
    return {
      id: newId(),
      inputPath,
      outputPath: outputPathFor(inputPath, folder, batch.pipeline.container, usedPaths),
      relativeFolder,
      status: 'queued',
      progress: 0,
    };
  });
}

export function updateJob(jobs: Job[], id: string, change: Partial<Job>): Job[] {
  return jobs.map((job) => (job.id === id ? { ...job, ...change } : job));
}

/** A progress event sets its job's progress whatever the status; an unknown id changes nothing. */
export function applyProgress(jobs: Job[], jobId: string, progress: number): Job[] {
  return jobs.some((job) => job.id === jobId) ? updateJob(jobs, jobId, { progress }) : jobs;
}

/** The jobs with every one of status `from` put to `to`. */
export function moveStatus(jobs: Job[], from: JobStatus, to: JobStatus): Job[] {
  return jobs.map((job) => (job.status === from ? { ...job, status: to } : job));
}

export function cancelQueuedJobs(jobs: Job[]): Job[] {
  return moveStatus(jobs, 'queued', 'cancelled');
}

/** What the run loop needs from the page: the core call and the shared queue state. */
export interface QueueControl {
  runPipeline(request: PipelineRequest): Promise<string>;
  updateJobs(change: (jobs: Job[]) => Job[]): void;
  cancelRequested(): boolean;
  /** While the queue is paused, a promise that settles once it resumes or is cancelled; else null. */
  pauseGate(): Promise<void> | null;
  /** Told as a job's conversion is asked for and once its call has ended, whichever way. */
  jobStarted(id: string): void;
  jobEnded(id: string): void;
}

async function convert(job: Job, batch: Batch, control: QueueControl): Promise<JobStatus> {
  control.jobStarted(job.id);
  control.updateJobs((current) => updateJob(current, job.id, { status: 'running' }));
  try {
    const writtenPath = await control.runPipeline({
      jobId: job.id,
      inputPath: job.inputPath,
      outputPath: job.outputPath,
      ...batch.pipeline,
      makeFolders: batch.keepFolders,
    });
    control.updateJobs((current) => updateJob(current, job.id, { outputPath: writtenPath, status: 'completed', progress: 100 }));
    return 'completed';
  } catch (reason) {
    const status = control.cancelRequested() ? 'cancelled' : 'failed';
    control.updateJobs((current) => updateJob(current, job.id, { status, error: errorText(reason) }));
    return status;
  } finally {
    control.jobEnded(job.id);
  }
}

/**
 * Converts the jobs with the batch's settings, starting them in list order
 * whenever fewer than `atOnce` run and the queue is not paused. A failed job
 * does not stop the batch; once a cancel is requested the running jobs'
 * failures count as cancelled and no job starts any more. Resolves with each
 * job's final status, in order.
 */
export async function runJobs(jobs: readonly Job[], batch: Batch, atOnce: number, control: QueueControl): Promise<JobStatus[]> {
  const outcomes = jobs.map((): JobStatus => 'cancelled');
  let next = 0;
  // Each lane converts one job after another; a lane takes the next job as soon as its own ends.
  async function lane(): Promise<void> {
    for (;;) {
      // With nothing left to start, a pause holds no lane: the batch ends with its last job.
      if (next >= jobs.length) return;
      const paused = control.pauseGate();
      if (paused !== null) await paused;
      if (next >= jobs.length || control.cancelRequested()) return;
      const index = next;
      next += 1;
      outcomes[index] = await convert(jobs[index], batch, control);
    }
  }
  await Promise.all(Array.from({ length: Math.min(atOnce, jobs.length) }, lane));
  if (next < jobs.length) control.updateJobs(cancelQueuedJobs);
  return outcomes;
}

/** A new batch of the jobs that failed, from the batch they ran in; their outputs are named afresh. */
export function retryBatch(jobs: readonly Job[], batch: Batch): Batch {
  const failed = jobs.filter((job) => job.status === 'failed');
  return {
    ...batch,
    inputFiles: failed.map((job) => job.inputPath),
    relativeFolders: new Map(failed.map((job) => [job.inputPath, job.relativeFolder])),
  };
}
/** The rows left once the completed ones are cleared away. */
export function withoutCompleted(jobs: readonly Job[]): Job[] {
  return jobs.filter((job) => job.status !== 'completed');
}
