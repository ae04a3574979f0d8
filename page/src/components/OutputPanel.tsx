import { FolderOpen, ListX, Pause, Play, RotateCcw, ShieldCheck, Square } from 'lucide-preact';
import { fileNameOf } from '../naming';
import { runLabel, type FilesAtOnce, type Job } from '../queue';
import { wholeNumber } from '../summaries';
import { jobEta, runningSummary, type DurationOf, type JobPace } from '../timing';
import { CheckOption, DropDown } from './Choices';
import { PanelHeading } from './PanelHeading';
import { pure } from './pure';

interface QueueRowProps {
  job: Job;
  /** The speed and time left of a running job, else null. */
  eta: string | null;
  onShowInFolder: (path: string) => void;
}

// A progress event changes one job: only its row renders again.
const QueueRow = pure(({ job, eta, onShowInFolder }: QueueRowProps) => {
  return (
    <article>
      <div>
        <strong>{fileNameOf(job.outputPath)}</strong>
        <small>{job.error === undefined ? job.status : `${job.status} · ${job.error}`}</small>
        {eta !== null && <small class="job-eta">{eta}</small>}
      </div>
      <span>{wholeNumber(job.progress)}%</span>
      {job.status === 'completed' && (
        <button class="show-in-folder" aria-label="Show in folder" title="Show in folder" onClick={() => onShowInFolder(job.outputPath)}>
          <FolderOpen size={15} />
        </button>
      )}
      <div class="progress"><div style={{ width: `${job.progress}%` }} /></div>
    </article>
  );
});

export interface QueueViewProps {
  jobs: readonly Job[];
  paces: ReadonlyMap<string, JobPace>;
  durationOf: DurationOf;
  /** How many files the running batch converts side by side. */
  atOnce: number;
  queueRunning: boolean;
  paused: boolean;
  /** The summary of the batch that ended last. */
  finishedLine: string;
  /** Why the last action on the queue failed: a refused pause, or a file manager that could not be asked. */
  problem: string;
  retryEnabled: boolean;
  onShowInFolder: (path: string) => void;
  onRetryFailed: () => void;
  onClearFinished: () => void;
}

function QueueView(props: QueueViewProps) {
  const { jobs, paces, durationOf, atOnce, queueRunning, paused } = props;
  const finished = !queueRunning;
  return (
    <div class="queue">
      <div class="queue-head">
        <p class="queue-summary" aria-live="polite">{queueRunning ? runningSummary(jobs, paces, durationOf, atOnce, paused) : props.finishedLine}</p>
        {finished && jobs.some((job) => job.status === 'failed') && (
          <button disabled={!props.retryEnabled} onClick={props.onRetryFailed}><RotateCcw size={15} /> Retry failed</button>
        )}
        {finished && jobs.some((job) => job.status === 'completed') && (
          <button onClick={props.onClearFinished}><ListX size={15} /> Clear finished</button>
        )}
      </div>
      {props.problem && <p class="queue-problem" role="alert">{props.problem}</p>}
      <div class="queue-list">
        {jobs.map((job) => (
          <QueueRow
            key={job.id}
            job={job}
            eta={job.status === 'running' ? jobEta(job, jobs, paces, durationOf) : null}
            onShowInFolder={props.onShowInFolder}
          />
        ))}
      </div>
    </div>
  );
}

interface RunControlProps {
  queueRunning: boolean;
  paused: boolean;
  runEnabled: boolean;
  fileCount: number;
  onRun: () => void;
  onCancel: () => void;
  onPause: () => void;
  onResume: () => void;
}

function RunControl({ queueRunning, paused, runEnabled, fileCount, onRun, onCancel, onPause, onResume }: RunControlProps) {
  if (queueRunning) {
    return (
      <div class="run-actions">
        {paused
          ? <button class="resume-button" onClick={onResume}><Play size={15} /> Resume</button>
          : <button class="pause-button" onClick={onPause}><Pause size={15} /> Pause</button>}
        <button class="stop-button" onClick={onCancel}><Square size={15} /> Cancel queue</button>
      </div>
    );
  }
  return (
    <button class="run-button" disabled={!runEnabled} onClick={onRun}>
      <Play size={16} />{runLabel(fileCount)}
    </button>
  );
}

export interface BatchChoicesProps {
  filesAtOnce: FilesAtOnce;
  /** The largest number offered for "Files at once". */
  mostAtOnce: number;
  keepFolders: boolean;
  onFilesAtOnceChange: (choice: FilesAtOnce) => void;
  onKeepFoldersChange: (keep: boolean) => void;
}

function BatchChoices({ filesAtOnce, mostAtOnce, keepFolders, onFilesAtOnceChange, onKeepFoldersChange }: BatchChoicesProps) {
  const counts = Array.from({ length: mostAtOnce }, (_, index) => String(index + 1));
  return (
    <div class="batch-choices">
      <DropDown
        label="Files at once"
        choices={[['Auto', 'auto'], ...counts.map((count) => [count, count] as const)]}
        value={String(filesAtOnce)}
        onChange={(value) => onFilesAtOnceChange(value === 'auto' ? 'auto' : Number(value))}
      />
      <CheckOption label="Keep folder structure" checked={keepFolders} onChange={onKeepFoldersChange} />
    </div>
  );
}

interface OutputPanelProps extends RunControlProps {
  outputDir: string;
  choices: BatchChoicesProps;
  queue: QueueViewProps;
  onChooseFolder: () => void;
}

export function OutputPanel({ outputDir, choices, queue, onChooseFolder, ...runControl }: OutputPanelProps) {
  return (
    <section class="panel">
      <PanelHeading badge="03" title="Output and queue">
        <button onClick={onChooseFolder}><FolderOpen size={17} /> Choose folder</button>
      </PanelHeading>
      <button class="folder-field" onClick={onChooseFolder}>
        <FolderOpen size={18} />
        <span>{outputDir || 'Choose an output folder'}</span>
      </button>
      <BatchChoices {...choices} />
      {queue.jobs.length > 0 && <QueueView {...queue} />}
      <div class="run-row">
        <span><ShieldCheck size={16} /> Files stay on this computer</span>
        <RunControl {...runControl} />
      </div>
    </section>
  );
}
