import { HardDrive, Play, Plus, Trash2 } from 'lucide-preact';
import { fileNameOf } from '../naming';
import type { MediaInfo } from '../records';
import { probeSummary } from '../summaries';
import { PanelHeading } from './PanelHeading';

interface FilesPanelProps {
  inputFiles: readonly string[];
  mediaInfoByPath: ReadonlyMap<string, MediaInfo>;
  onAddFiles: () => void;
  onRemoveFile: (path: string) => void;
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
  onRemove: () => void;
}

function FileRow({ path, info, onRemove }: FileRowProps) {
  const name = fileNameOf(path);
  return (
    <article>
      <div class="file-icon"><Play size={16} /></div>
      <div>
        <strong title={name}>{name}</strong>
        <small>{info ? probeSummary(info) : 'Inspecting…'}</small>
      </div>
      <button aria-label={`Remove ${name}`} onClick={onRemove}><Trash2 size={16} /></button>
    </article>
  );
}

export function FilesPanel({ inputFiles, mediaInfoByPath, onAddFiles, onRemoveFile }: FilesPanelProps) {
  return (
    <section class="panel files-panel">
      <PanelHeading badge="01" title="Input files">
        <button onClick={onAddFiles}><Plus size={17} /> Add files</button>
      </PanelHeading>
      {inputFiles.length === 0 ? (
        <EmptyDrop onAddFiles={onAddFiles} />
      ) : (
        <div class="file-list">
          {inputFiles.map((path) => (
            <FileRow key={path} path={path} info={mediaInfoByPath.get(path)} onRemove={() => onRemoveFile(path)} />
          ))}
        </div>
      )}
    </section>
  );
}
