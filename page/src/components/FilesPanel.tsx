import { useEffect, useMemo, useRef } from 'preact/hooks';
import { CircleAlert, FolderPlus, HardDrive, Plus, Trash2 } from 'lucide-preact';
import { fileSummary, listedCount } from '../inputFiles';
import { fileNameOf } from '../naming';
import type { MediaInfo } from '../records';
import { FirstSight } from '../thumbnails';
import { useListWindow } from '../useListWindow';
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

// A row's height as the styles give it: a 36 px picture, 13 px of padding twice and a 1 px rule.
const ROW_HEIGHT_PX = 63;
// Rows kept in the document beyond each edge of the view: about a screenful.
const OVERSCAN_ROWS = 25;

interface FileRowProps {
  path: string;
  /** The row's place in the whole list, from 1, and the list's length, for assistive technology. */
  position: number;
  listLength: number;
  /** The space left free above the row for rows not rendered. */
  gap: number;
  info: MediaInfo | undefined;
  probeError: string | undefined;
  thumb: string | null | undefined;
  firstSight: FirstSight;
  onShown: (path: string) => void;
  onRemove: (path: string) => void;
}

function FileRowView({ path, position, listLength, gap, info, probeError, thumb, firstSight, onShown, onRemove }: FileRowProps) {
  const row = useRef<HTMLLIElement>(null);
  useEffect(() => firstSight.watch(row.current as HTMLElement, () => onShown(path)), []);
  const name = fileNameOf(path);
  return (
    <li ref={row} aria-posinset={position} aria-setsize={listLength} style={gap > 0 ? `margin-top: ${gap}px` : undefined}>
      {thumb ? <img class="file-thumb" src={thumb} alt="" /> : <div class="file-icon"><span class="row-icon play" /></div>}
      <div>
        <strong title={name}>{name}</strong>
        <small class={info === undefined && probeError !== undefined ? 'file-summary unreadable' : 'file-summary'}>
          {fileSummary(path, info, probeError)}
        </small>
      </div>
      <button aria-label={`Remove ${name}`} onClick={() => onRemove(path)}><span class="row-icon remove" /></button>
    </li>
  );
}

const FileRow = pure((props: FileRowProps) => <FileRowView {...props} />);

type FileListProps = Pick<FilesPanelProps, 'inputFiles' | 'mediaInfoByPath' | 'probeErrorByPath' | 'thumbByPath' | 'onRowShown' | 'onRemoveFile'>;

/** The listed files, only those near the view in the document. */
function FileListView({ inputFiles, mediaInfoByPath, probeErrorByPath, thumbByPath, onRowShown, onRemoveFile }: FileListProps) {
  const firstSight = useMemo(() => new FirstSight(), []);
  const { list, rows, placement } = useListWindow(inputFiles, ROW_HEIGHT_PX, OVERSCAN_ROWS);
  // The same rows while the list and its window are unchanged: a row renders again only for its own change.
  const rendered = useMemo(() => rows.map((index, i) => {
    const path = inputFiles[index];
    return (
      <FileRow
        key={path}
        path={path}
        position={index + 1}
        listLength={inputFiles.length}
        gap={placement.gaps[i]}
        info={mediaInfoByPath.get(path)}
        probeError={probeErrorByPath.get(path)}
        thumb={thumbByPath.get(path)}
        firstSight={firstSight}
        onShown={onRowShown}
        onRemove={onRemoveFile}
      />
    );
  }), [rows.join(), placement.gaps.join(), inputFiles, mediaInfoByPath, probeErrorByPath, thumbByPath, onRowShown, onRemoveFile]);
  return (
    <ul ref={list} class="file-list" role="list" style={`padding-top: ${placement.before}px; padding-bottom: ${placement.after}px`}>
      {rendered}
    </ul>
  );
}

// Rendered again only when the list or what its rows show changes, not for queue progress.
const FileList = pure((props: FileListProps) => <FileListView {...props} />);

export function FilesPanel(props: FilesPanelProps) {
  const { inputFiles, mediaInfoByPath, probeErrorByPath, thumbByPath, onRowShown, onRemoveFile, notice, queueRunning } = props;
  const count = useMemo(() => listedCount(inputFiles, mediaInfoByPath, probeErrorByPath), [inputFiles, mediaInfoByPath, probeErrorByPath]);
  return (
    <section class="panel files-panel">
      <PanelHeading badge="01" title="Input files" note={count}>
        <div class="heading-buttons">
          {inputFiles.length > 0 && (
            <button disabled={queueRunning} onClick={props.onRemoveAll}><Trash2 size={17} /> Remove all</button>
          )}
          <button onClick={props.onAddFiles}><Plus size={17} /> Add files</button>
          <button onClick={props.onAddFolder}><FolderPlus size={17} /> Add folder</button>
        </div>
      </PanelHeading>
      {notice && <p class="files-notice" role="status"><CircleAlert size={15} /> {notice}</p>}
      {inputFiles.length === 0 ? <EmptyDrop onAddFiles={props.onAddFiles} /> : (
        <FileList
          inputFiles={inputFiles}
          mediaInfoByPath={mediaInfoByPath}
          probeErrorByPath={probeErrorByPath}
          thumbByPath={thumbByPath}
          onRowShown={onRowShown}
          onRemoveFile={onRemoveFile}
        />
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
