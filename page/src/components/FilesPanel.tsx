import { useEffect, useMemo, useRef } from 'preact/hooks';
import { CircleAlert, FolderPlus, HardDrive, Plus, Trash2 } from 'lucide-preact';
import { fileSummary } from '../inputFiles';
import { fileNameOf } from '../naming';
import type { MediaInfo } from '../records';
import { FirstSight } from '../thumbnails';
import { PanelHeading } from './PanelHeading';
import { pure } from './pure';

interface FilesPanelProps {
  inputFiles: readonly string[];
  mediaInfoByPath: ReadonlyMap<string, MediaInfo>;
  probeErrorByPath: ReadonlyMap<string, string>;
  /** Each row's picture once answered; null for a file without one. */
  thumbByPath: ReadonlyMap<string, string | null>;
  /** Called once for each row that comes into view. */
  onRowShown: (path: string) => void;
  /** What the last gathering could not read; empty for nothing to say. */
  notice: string;
  queueRunning: boolean;
  onAddFiles: () => void;
  onAddFolder: () => void;
  onRemoveFile: (path: string) => void;
  onRemoveAll: () => void;
}

function EmptyDrop({ onAddFiles }: { onAddFiles: () => void }) {
  return (
    <button class="empty-drop" onClick={onAddFiles}>
      <HardDrive />
      <strong>Choose audio or video files</strong>
      <span>MOV, MP4, MKV, WebM, MP3, WAV, FLAC and more</span>
    </button>
  );
}

interface FileRowProps {
  path: string;
  info: MediaInfo | undefined;
  probeError: string | undefined;
  thumb: string | null | undefined;
  firstSight: FirstSight;
  onShown: (path: string) => void;
  onRemove: (path: string) => void;
}

function FileRowView({ path, info, probeError, thumb, firstSight, onShown, onRemove }: FileRowProps) {
  const row = useRef<HTMLElement>(null);
  useEffect(() => firstSight.watch(row.current as HTMLElement, () => onShown(path)), []);
  const name = fileNameOf(path);
  return (
    <article ref={row}>
      {thumb ? <img class="file-thumb" src={thumb} alt="" /> : <div class="file-icon"><span class="row-icon play" /></div>}
      <div>
        <strong title={name}>{name}</strong>
        <small class={info === undefined && probeError !== undefined ? 'file-summary unreadable' : 'file-summary'}>
          {fileSummary(path, info, probeError)}
        </small>
      </div>
      <button aria-label={`Remove ${name}`} onClick={() => onRemove(path)}><span class="row-icon remove" /></button>
    </article>
  );
}

const FileRow = pure((props: FileRowProps) => <FileRowView {...props} />);

export function FilesPanel(props: FilesPanelProps) {
  const { inputFiles, mediaInfoByPath, probeErrorByPath, thumbByPath, onRowShown, notice, queueRunning, onRemoveFile } = props;
  const firstSight = useMemo(() => new FirstSight(), []);
  // The same rows while the list is unchanged: queue progress then leaves them alone.
  const rows = useMemo(() => inputFiles.map((path) => (
    <FileRow
      key={path}
      path={path}
      info={mediaInfoByPath.get(path)}
      probeError={probeErrorByPath.get(path)}
      thumb={thumbByPath.get(path)}
      firstSight={firstSight}
      onShown={onRowShown}
      onRemove={onRemoveFile}
    />
  )), [inputFiles, mediaInfoByPath, probeErrorByPath, thumbByPath, onRowShown, onRemoveFile]);
  return (
    <section class="panel files-panel">
      <PanelHeading badge="01" title="Input files">
        <div class="heading-buttons">
          {inputFiles.length > 0 && (
            <button disabled={queueRunning} onClick={props.onRemoveAll}><Trash2 size={17} /> Remove all</button>
          )}
          <button onClick={props.onAddFiles}><Plus size={17} /> Add files</button>
          <button onClick={props.onAddFolder}><FolderPlus size={17} /> Add folder</button>
        </div>
      </PanelHeading>
      {notice && <p class="files-notice" role="status"><CircleAlert size={15} /> {notice}</p>}
      {inputFiles.length === 0 ? (
        <EmptyDrop onAddFiles={props.onAddFiles} />
      ) : (
        <div class="file-list">{rows}</div>
      )}
    </section>
  );
}

/** Shown over the whole window while files from another program are dragged over it. */
export function DropOverlay() {
  return (
    <div class="drop-overlay">
      <div>
        <FolderPlus size={28} />
        <strong>Drop to add</strong>
      </div>
    </div>
  );
}
