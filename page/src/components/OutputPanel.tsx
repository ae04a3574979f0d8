import { FolderOpen, ListX, Play, RotateCcw, ShieldCheck, Square } from 'lucide-preact';
import { fileNameOf } from '../naming';
import { runLabel, type FilesAtOnce, type Job } from '../queue';
import { wholeNumber } from '../summaries';
import { jobEta, runningSummary, type DurationOf, type JobPace } from '../timing';
import { DropDown } from './Choices';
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
  /** The summary of the batch that ended last. */
  finishedLine: string;
  /** Why the file manager could not be asked, after a failed "Show in folder". */
  folderProblem: string;
  retryEnabled: boolean;
  onShowInFolder: (path: string) => void;
  onRetryFailed: () => void;
  onClearFinished: () => void;
}

function QueueView(props: QueueViewProps) {
  const { jobs, paces, durationOf, atOnce, queueRunning } = props;
  const finished = !queueRunning;
  return (
    <div class="queue">
      <div class="queue-head">
        <p class="queue-summary" aria-live="polite">{queueRunning ? runningSummary(jobs, paces, durationOf, atOnce) : props.finishedLine}</p>
        {finished && jobs.some((job) => job.status === 'failed') && (
          <button disabled={!props.retryEnabled} onClick={props.onRetryFailed}><RotateCcw size={15} /> Retry failed</button>
        )}
        {finished && jobs.some((job) => job.status === 'completed') && (
          <button onClick={props.onClearFinished}><ListX size={15} /> Clear finished</button>
        )}
      </div>
      {props.folderProblem && <p class="queue-problem" role="alert">{props.folderProblem}</p>}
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
  runEnabled: boolean;
  fileCount: number;
  onRun: () => void;
  onCancel: () => void;
}

function RunControl({ queueRunning, runEnabled, fileCount, onRun, onCancel }: RunControlProps) {
  if (queueRunning) {
    return <button class="stop-button" onClick={onCancel}><Square size={15} /> Cancel queue</button>;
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
  onFilesAtOnceChange: (choice: FilesAtOnce) => void;
}

function BatchChoices({ filesAtOnce, mostAtOnce, onFilesAtOnceChange }: BatchChoicesProps) {
  const counts = Array.from({ length: mostAtOnce }, (_, index) => String(index + 1));
  return (
    <div class="batch-choices">
      <DropDown
        label="Files at once"
        choices={[['Auto', 'auto'], ...counts.map((count) => [count, count] as const)]}
        value={String(filesAtOnce)}
        onChange={(value) => onFilesAtOnceChange(value === 'auto' ? 'auto' : Number(value))}
      />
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
