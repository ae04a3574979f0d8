import { FolderOpen, Play, ShieldCheck, Square } from 'lucide-preact';
import { fileNameOf } from '../naming';
import { runLabel, type Job } from '../queue';
import { wholeNumber } from '../summaries';
import { PanelHeading } from './PanelHeading';
import { pure } from './pure';

// A progress event changes one job: only its row renders again.
const QueueRow = pure(({ job }: { job: Job }) => {
  return (
    <article>
      <div>
        <strong>{fileNameOf(job.outputPath)}</strong>
        <small>{job.error === undefined ? job.status : `${job.status} · ${job.error}`}</small>
      </div>
      <span>{wholeNumber(job.progress)}%</span>
      <div class="progress"><div style={{ width: `${job.progress}%` }} /></div>
    </article>
  );
});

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

interface OutputPanelProps extends RunControlProps {
  outputDir: string;
  jobs: readonly Job[];
  onChooseFolder: () => void;
}

export function OutputPanel({ outputDir, jobs, onChooseFolder, ...runControl }: OutputPanelProps) {
  return (
    <section class="panel">
      <PanelHeading badge="03" title="Output and queue">
        <button onClick={onChooseFolder}><FolderOpen size={17} /> Choose folder</button>
      </PanelHeading>
      <button class="folder-field" onClick={onChooseFolder}>
        <FolderOpen size={18} />
        <span>{outputDir || 'Choose an output folder'}</span>
      </button>
      {jobs.length > 0 && (
        <div class="queue-list">
          {jobs.map((job) => <QueueRow key={job.id} job={job} />)}
        </div>
      )}
      <div class="run-row">
        <span><ShieldCheck size={16} /> Files stay on this computer</span>
        <RunControl {...runControl} />
      </div>
    </section>
  );
}
