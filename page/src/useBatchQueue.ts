import { useEffect, useRef, useState } from 'preact/hooks';
import { cancelJob, onJobProgress, runPipeline } from './bridge';
import { applyProgress, canRun, planJobs, runJobs, type Batch, type Job } from './queue';

/** The batch queue: its rows, whether it runs, and the Run and Cancel queue actions. */
export function useBatchQueue() {
  const [jobs, setJobs] = useState<Job[]>([]);
  const [queueRunning, setQueueRunning] = useState(false);
  const currentJobId = useRef<string | null>(null);
  const cancelRequested = useRef(false);
  // Two clicks can land before the Cancel button replaces Run; only one batch may run.
  const loopActive = useRef(false);

  useEffect(() => onJobProgress((event) => setJobs((current) => applyProgress(current, event.jobId, event.progress))), []);

  async function runQueue(batch: Batch, engineReady: boolean): Promise<void> {
    if (loopActive.current || !canRun(batch, engineReady)) return;
    loopActive.current = true;
    cancelRequested.current = false;
    const planned = planJobs(batch);
    setJobs(planned);
    setQueueRunning(true);
    try {
      await runJobs(planned, batch.pipeline, {
        runPipeline,
        updateJobs: setJobs,
        cancelRequested: () => cancelRequested.current,
        setCurrentJobId: (id) => {
          currentJobId.current = id;
        },
      });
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

  return { jobs, queueRunning, runQueue, cancelQueue };
}
