import { useEffect, useRef, useState } from 'preact/hooks';
import { cancelJob, notify, onJobProgress, runPipeline } from './bridge';
import { applyProgress, canRun, planJobs, retryBatch, runJobs, withoutCompleted, type Batch, type Job } from './queue';
import { finishedSummary, startPace, trackProgress, type JobPace } from './timing';

/** The page's clock for measuring speed and elapsed time, in seconds. */
function wallSeconds(): number {
  return performance.now() / 1000;
}

/**
 * The batch queue: its rows, the pace of the jobs that have started, the line
 * that sums up the last finished batch, whether it runs, and its actions.
 */
export function useBatchQueue() {
  const [jobs, setJobs] = useState<Job[]>([]);
  const [paces, setPaces] = useState<ReadonlyMap<string, JobPace>>(new Map());
  const [finishedLine, setFinishedLine] = useState('');
  const [queueRunning, setQueueRunning] = useState(false);
  const currentJobId = useRef<string | null>(null);
  const cancelRequested = useRef(false);
  // Two clicks can land before the Cancel button replaces Run; only one batch may run.
  const loopActive = useRef(false);
  const lastBatch = useRef<Batch | null>(null);

  useEffect(() => onJobProgress((event) => {
    const now = wallSeconds();
    setJobs((current) => applyProgress(current, event.jobId, event.progress));
    setPaces((current) => {
      const pace = current.get(event.jobId);
      return pace === undefined ? current : new Map(current).set(event.jobId, trackProgress(pace, event.progress, event.outTimeSeconds, now));
    });
  }), []);

  function startJob(id: string | null): void {
    currentJobId.current = id;
    if (id === null) return;
    setPaces((current) => new Map(current).set(id, startPace()));
  }

  async function runQueue(batch: Batch, engineReady: boolean): Promise<void> {
    if (loopActive.current || !canRun(batch, engineReady)) return;
    loopActive.current = true;
    cancelRequested.current = false;
    lastBatch.current = batch;
    const planned = planJobs(batch);
    setJobs(planned);
    setPaces(new Map());
    setFinishedLine('');
    setQueueRunning(true);
    const startedAt = wallSeconds();
    try {
      const outcomes = await runJobs(planned, batch.pipeline, {
        runPipeline,
        updateJobs: setJobs,
        cancelRequested: () => cancelRequested.current,
        setCurrentJobId: startJob,
      });
      const line = finishedSummary(outcomes, wallSeconds() - startedAt);
      setFinishedLine(line);
      // The window decides whether it is worth a notification; a refusal is not worth showing.
      if (!cancelRequested.current) notify('Batch finished', line).catch(() => undefined);
    } finally {
      loopActive.current = false;
      setQueueRunning(false);
    }
  }

  async function cancelQueue(): Promise<void> {
    cancelRequested.current = true;
    if (currentJobId.current === null) return;
    try {
      await cancelJob(currentJobId.current);
    } catch {
      // The running job still ends through its own reply; nothing to show here.
    }
  }

  function retryFailed(engineReady: boolean): void {
    if (lastBatch.current !== null) runQueue(retryBatch(jobs, lastBatch.current), engineReady);
  }

  function clearFinished(): void {
    setJobs(withoutCompleted);
  }

  return { jobs, paces, finishedLine, queueRunning, runQueue, cancelQueue, retryFailed, clearFinished };
}
