import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from './errors';
import { cancelJob, notify, onJobProgress, pauseJob, resumeJob, runPipeline } from './bridge';
import {
  BATCH_KEY, filesLeft, parseStoredBatch, resumedJobs, serializeBatch, storedBatchSettings, type StoredBatch,
} from './batchStore';
import {
  applyProgress, canRun, cancelQueuedJobs, filesAtOnceCount, moveStatus, planJobs, retryBatch, runJobs, withoutCompleted, type Batch, type Job,
} from './queue';
import type { EngineInfo } from './records';
import { readStored, writeStored } from './storage';
import { finishedSummary, pausePace, resumePace, startPace, trackProgress, type JobPace } from './timing';

/** The page's clock for measuring speed and elapsed time, in seconds. */
function wallSeconds(): number {
  return performance.now() / 1000;
}

/** A promise with its resolve function, for the run loop to wait on while the queue is paused. */
function openGate(): { promise: Promise<void>; open: () => void } {
  let open = () => {};
  const promise = new Promise<void>((resolve) => {
    open = resolve;
  });
  return { promise, open };
}

/** The batch kept from a run that did not end, when it still has files to convert. */
function unfinishedStoredBatch(): StoredBatch | null {
  const stored = parseStoredBatch(readStored(BATCH_KEY));
  return stored !== null && filesLeft(stored) > 0 ? stored : null;
}

/**
 * The batch queue: its rows, the pace of the jobs that have started, how many
 * files it converts at once, whether it runs or is paused, the line that sums
 * up the last finished batch, a batch left unfinished by an earlier run, and
 * the actions on them.
 */
export function useBatchQueue() {
  const [jobs, setJobs] = useState<Job[]>([]);
  const [paces, setPaces] = useState<ReadonlyMap<string, JobPace>>(new Map());
  const [atOnce, setAtOnce] = useState(1);
  const [finishedLine, setFinishedLine] = useState('');
  const [queueRunning, setQueueRunning] = useState(false);
  const [paused, setPaused] = useState(false);
  const [pauseProblem, setPauseProblem] = useState('');
  const [unfinished, setUnfinished] = useState(unfinishedStoredBatch);
  const runningIds = useRef(new Set<string>());
  const cancelRequested = useRef(false);
  const pauseGate = useRef<ReturnType<typeof openGate> | null>(null);
  // Two clicks can land before the Cancel button replaces Run; only one batch may run.
  const loopActive = useRef(false);
  const lastBatch = useRef<Batch | null>(null);
  // The batch being run, kept in storage until it ends.
  const storedBatch = useRef<Batch | null>(null);

  useEffect(() => onJobProgress((event) => {
    const now = wallSeconds();
    setJobs((current) => applyProgress(current, event.jobId, event.progress));
    setPaces((current) => {
      const pace = current.get(event.jobId);
      return pace === undefined ? current : new Map(current).set(event.jobId, trackProgress(pace, event.progress, event.outTimeSeconds, now));
    });
  }), []);

  // Written again whenever a job's status changes, so that a crash loses at most the change under way.
  const statuses = jobs.map((job) => job.status).join();
  useEffect(() => {
    if (storedBatch.current !== null) writeStored(BATCH_KEY, serializeBatch(storedBatch.current, jobs));
  }, [statuses]);

  function jobStarted(id: string): void {
    runningIds.current.add(id);
    setPaces((current) => new Map(current).set(id, startPace()));
  }

  function jobEnded(id: string): void {
    runningIds.current.delete(id);
  }

  /** Runs the batch's queued rows; the other rows stay as they are. */
  async function runRows(batch: Batch, rows: Job[], engine: EngineInfo): Promise<void> {
    loopActive.current = true;
    cancelRequested.current = false;
    pauseGate.current = null;
    lastBatch.current = batch;
    storedBatch.current = batch;
    const count = filesAtOnceCount(batch.filesAtOnce, batch.pipeline, engine.cores);
    setJobs(rows);
    setPaces(new Map());
    setAtOnce(count);
    setFinishedLine('');
    setPaused(false);
    setPauseProblem('');
    setUnfinished(null);
    setQueueRunning(true);
    const startedAt = wallSeconds();
    const earlier = rows.filter((job) => job.status !== 'queued').map((job) => job.status);
    try {
      const outcomes = await runJobs(rows.filter((job) => job.status === 'queued'), batch, count, {
        runPipeline,
        updateJobs: setJobs,
        cancelRequested: () => cancelRequested.current,
        pauseGate: () => pauseGate.current?.promise ?? null,
        jobStarted,
        jobEnded,
      });
      const line = finishedSummary([...earlier, ...outcomes], wallSeconds() - startedAt);
      setFinishedLine(line);
      // The window decides whether it is worth a notification; a refusal is not worth showing.
      if (!cancelRequested.current) notify('Batch finished', line).catch(() => undefined);
    } finally {
      // Ended, whether normally or cancelled: nothing is left to take up.
      storedBatch.current = null;
      writeStored(BATCH_KEY, null);
      loopActive.current = false;
      pauseGate.current = null;
      setPaused(false);
      setPauseProblem('');
      setQueueRunning(false);
    }
  }

  async function runQueue(batch: Batch, engine: EngineInfo | null): Promise<void> {
    if (loopActive.current || !canRun(batch, engine !== null) || engine === null) return;
    await runRows(batch, planJobs(batch), engine);
  }

  /** Takes up the unfinished batch of an earlier run with its own settings. */
  async function resumeUnfinished(engine: EngineInfo | null): Promise<void> {
    if (loopActive.current || engine === null || unfinished === null) return;
    await runRows(storedBatchSettings(unfinished), resumedJobs(unfinished), engine);
  }

  function discardUnfinished(): void {
    writeStored(BATCH_KEY, null);
    setUnfinished(null);
  }

  function cancelQueue(): void {
    cancelRequested.current = true;
    // The run loop waits for no resume once cancelled.
    pauseGate.current?.open();
    setJobs(cancelQueuedJobs);
    // Each running job still ends through its own reply; a refused cancel has nothing to show.
    for (const id of runningIds.current) cancelJob(id).catch(() => undefined);
  }

  /** Stops every running job where it is and starts no other until `resumeQueue`. */
  function pauseQueue(): void {
    if (!loopActive.current || pauseGate.current !== null || cancelRequested.current) return;
    pauseGate.current = openGate();
    const now = wallSeconds();
    setPaused(true);
    setJobs((current) => moveStatus(current, 'running', 'paused'));
    setPaces((current) => new Map([...current].map(([id, pace]) => [id, runningIds.current.has(id) ? pausePace(pace, now) : pace])));
    for (const id of runningIds.current) pauseJob(id).catch((reason: unknown) => pauseRefused(id, reason));
  }

  /**
   * A job that ended meanwhile has nothing to show; one that still runs says why and
   * counts as running again, while the queue still starts no other job.
   */
  function pauseRefused(id: string, reason: unknown): void {
    if (!runningIds.current.has(id)) return;
    setPauseProblem(errorText(reason));
    setJobs((current) => current.map((job) => (job.id === id && job.status === 'paused' ? { ...job, status: 'running' } : job)));
    setPaces((current) => {
      const pace = current.get(id);
      return pace === undefined ? current : new Map(current).set(id, resumePace(pace, wallSeconds()));
    });
  }

  function resumeQueue(): void {
    const gate = pauseGate.current;
    if (gate === null) return;
    pauseGate.current = null;
    const now = wallSeconds();
    setPaused(false);
    setPauseProblem('');
    setJobs((current) => moveStatus(current, 'paused', 'running'));
    setPaces((current) => new Map([...current].map(([id, pace]) => [id, resumePace(pace, now)])));
    for (const id of runningIds.current) resumeJob(id).catch(() => undefined);
    gate.open();
  }

  function retryFailed(engine: EngineInfo | null): void {
    if (lastBatch.current !== null) runQueue(retryBatch(jobs, lastBatch.current), engine);
  }

  function clearFinished(): void {
    setJobs(withoutCompleted);
  }

  return {
    jobs, paces, atOnce, finishedLine, queueRunning, paused, pauseProblem, unfinished,
    runQueue, cancelQueue, pauseQueue, resumeQueue, retryFailed, clearFinished, resumeUnfinished, discardUnfinished,
  };
}
