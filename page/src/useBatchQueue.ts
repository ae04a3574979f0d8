import { useEffect, useRef, useState } from 'preact/hooks';
import { cancelJob, notify, onJobProgress, runPipeline } from './bridge';
import {
  applyProgress, canRun, cancelQueuedJobs, filesAtOnceCount, planJobs, retryBatch, runJobs, withoutCompleted, type Batch, type Job,
} from './queue';
import type { EngineInfo } from './records';
import { finishedSummary, startPace, trackProgress, type JobPace } from './timing';

/** The page's clock for measuring speed and elapsed time, in seconds. */
function wallSeconds(): number {
  return performance.now() / 1000;
}

/**
 * The batch queue: its rows, the pace of the jobs that have started, how many
 * files it converts at once, the line that sums up the last finished batch,
 * whether it runs, and its actions.
 */
export function useBatchQueue() {
  const [jobs, setJobs] = useState<Job[]>([]);
  const [paces, setPaces] = useState<ReadonlyMap<string, JobPace>>(new Map());
  const [atOnce, setAtOnce] = useState(1);
  const [finishedLine, setFinishedLine] = useState('');
  const [queueRunning, setQueueRunning] = useState(false);
  const runningIds = useRef(new Set<string>());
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

  function jobStarted(id: string): void {
    runningIds.current.add(id);
    setPaces((current) => new Map(current).set(id, startPace()));
  }

  function jobEnded(id: string): void {
    runningIds.current.delete(id);
  }

  async function runQueue(batch: Batch, engine: EngineInfo | null): Promise<void> {
    if (loopActive.current || !canRun(batch, engine !== null)) return;
    loopActive.current = true;
    cancelRequested.current = false;
    lastBatch.current = batch;
    const planned = planJobs(batch);
    const count = filesAtOnceCount(batch.filesAtOnce, batch.pipeline, engine?.cores);
    setJobs(planned);
    setPaces(new Map());
    setAtOnce(count);
    setFinishedLine('');
    setQueueRunning(true);
    const startedAt = wallSeconds();
    try {
      const outcomes = await runJobs(planned, batch.pipeline, count, {
        runPipeline,
        updateJobs: setJobs,
        cancelRequested: () => cancelRequested.current,
        jobStarted,
        jobEnded,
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

  function cancelQueue(): void {
    cancelRequested.current = true;
    setJobs(cancelQueuedJobs);
    // Each running job still ends through its own reply; a refused cancel has nothing to show.
    for (const id of runningIds.current) cancelJob(id).catch(() => undefined);
  }

  function retryFailed(engine: EngineInfo | null): void {
    if (lastBatch.current !== null) runQueue(retryBatch(jobs, lastBatch.current), engine);
  }

  function clearFinished(): void {
    setJobs(withoutCompleted);
  }

  return { jobs, paces, atOnce, finishedLine, queueRunning, runQueue, cancelQueue, retryFailed, clearFinished };
}
