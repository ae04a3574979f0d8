import type { PipelineRequest } from './bridge';
import { errorText } from './errors';
import { outputPathFor } from './naming';
import { checkPipeline, type Preset } from './presets';

export type JobStatus = 'queued' | 'running' | 'completed' | 'failed' | 'cancelled';

/** One conversion of the current batch. */
export interface Job {
  id: string;
  inputPath: string;
  /** The planned path until the core returns the one it wrote. */
  outputPath: string;
  status: JobStatus;
  progress: number;
  error?: string;
}

/** How many files convert side by side: "auto", or the number the user chose. */
export type FilesAtOnce = 'auto' | number;

export const FILES_AT_ONCE_KEY = 'brindlecast_desktop_files_at_once';

/** What a batch is built from, taken once when Run is pressed. */
export interface Batch {
  inputFiles: readonly string[];
  outputDir: string;
  pipeline: Preset;
  filesAtOnce: FilesAtOnce;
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

export function planJobs(batch: Batch, newId: () => string = () => crypto.randomUUID()): Job[] {
  const usedPaths = new Set<string>();
  return batch.inputFiles.map((inputPath) => ({
    id: newId(),
    inputPath,
    outputPath: outputPathFor(inputPath, batch.outputDir, batch.pipeline.container, usedPaths),
    status: 'queued',
    progress: 0,
  }));
}

export function updateJob(jobs: Job[], id: string, change: Partial<Job>): Job[] {
  return jobs.map((job) => (job.id === id ? { ...job, ...change } : job));
}

/** A progress event sets its job's progress whatever the status; an unknown id changes nothing. */
export function applyProgress(jobs: Job[], jobId: string, progress: number): Job[] {
  return jobs.some((job) => job.id === jobId) ? updateJob(jobs, jobId, { progress }) : jobs;
}

export function cancelQueuedJobs(jobs: Job[]): Job[] {
  return jobs.map((job) => (job.status === 'queued' ? { ...job, status: 'cancelled' } : job));
}

/** What the run loop needs from the page: the core call and the shared queue state. */
export interface QueueControl {
  runPipeline(request: PipelineRequest): Promise<string>;
  updateJobs(change: (jobs: Job[]) => Job[]): void;
  cancelRequested(): boolean;
  /** Told as a job's conversion is asked for and once its call has ended, whichever way. */
  jobStarted(id: string): void;
  jobEnded(id: string): void;
}

async function convert(job: Job, pipeline: Preset, control: QueueControl): Promise<JobStatus> {
  control.jobStarted(job.id);
  control.updateJobs((current) => updateJob(current, job.id, { status: 'running' }));
  try {
    const writtenPath = await control.runPipeline({
      jobId: job.id,
      inputPath: job.inputPath,
      outputPath: job.outputPath,
      ...pipeline,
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
 * Converts the jobs, starting them in list order whenever fewer than `atOnce`
 * run. A failed job does not stop the batch; once a cancel is requested the
 * running jobs' failures count as cancelled and no job starts any more.
 * Resolves with each job's final status, in order.
 */
export async function runJobs(jobs: readonly Job[], pipeline: Preset, atOnce: number, control: QueueControl): Promise<JobStatus[]> {
  const outcomes = jobs.map((): JobStatus => 'cancelled');
  let next = 0;
  // Each lane converts one job after another; a lane takes the next job as soon as its own ends.
  async function lane(): Promise<void> {
    while (next < jobs.length && !control.cancelRequested()) {
      const index = next;
      next += 1;
      outcomes[index] = await convert(jobs[index], pipeline, control);
    }
  }
  await Promise.all(Array.from({ length: Math.min(atOnce, jobs.length) }, lane));
  if (next < jobs.length) control.updateJobs(cancelQueuedJobs);
  return outcomes;
}

/** A new batch of the jobs that failed, from the batch they ran in; their outputs are named afresh. */
export function retryBatch(jobs: readonly Job[], batch: Batch): Batch {
  return { ...batch, inputFiles: jobs.filter((job) => job.status === 'failed').map((job) => job.inputPath) };
}

/** The rows left once the completed ones are cleared away. */
export function withoutCompleted(jobs: readonly Job[]): Job[] {
  return jobs.filter((job) => job.status !== 'completed');
}
