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

/** What a batch is built from, taken once when Run is pressed. */
export interface Batch {
  inputFiles: readonly string[];
  outputDir: string;
  pipeline: Preset;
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
  setCurrentJobId(id: string | null): void;
}

/**
 * Converts the jobs strictly one after another. A failed job does not stop
 * the batch; once a cancel is requested the running job's failure counts as
 * cancelled and the jobs not yet started are cancelled. Resolves with each
 * job's final status, in order.
 */
export async function runJobs(jobs: readonly Job[], pipeline: Preset, control: QueueControl): Promise<JobStatus[]> {
  const outcomes: JobStatus[] = [];
  for (const job of jobs) {
    if (control.cancelRequested()) {
      control.updateJobs(cancelQueuedJobs);
      outcomes.push(...jobs.slice(outcomes.length).map((): JobStatus => 'cancelled'));
      break;
    }
    control.setCurrentJobId(job.id);
    control.updateJobs((current) => updateJob(current, job.id, { status: 'running' }));
    try {
      const writtenPath = await control.runPipeline({
        jobId: job.id,
        inputPath: job.inputPath,
        outputPath: job.outputPath,
        ...pipeline,
      });
      control.updateJobs((current) => updateJob(current, job.id, { outputPath: writtenPath, status: 'completed', progress: 100 }));
      outcomes.push('completed');
    } catch (reason) {
      const status = control.cancelRequested() ? 'cancelled' : 'failed';
      control.updateJobs((current) => updateJob(current, job.id, { status, error: errorText(reason) }));
      outcomes.push(status);
    }
  }
  control.setCurrentJobId(null);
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
