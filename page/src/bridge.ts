// The only module that knows how the page reaches the core: the window injects
// `window.__brindlecast__` before any page script runs.
import type { EngineInfo, MediaInfo, ProgressEvent } from './records';
import type { Preset } from './presets';

interface DialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: { name: string; extensions: string[] }[];
}

interface BrindlecastBridge {
  /** Resolves with the command's reply; rejects with the core's error text. */
  invoke(command: string, args?: object): Promise<unknown>;
  /** Returns the function that unsubscribes. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
  /** Resolves with null when the user cancels. */
  openDialog(options: DialogOptions): Promise<string | string[] | null>;
}

declare global {
  interface Window {
    __brindlecast__: BrindlecastBridge;
  }
}

/** One conversion as `run_pipeline` takes it; the core passes over `name`. */
export interface PipelineRequest extends Preset {
  jobId: string;
  inputPath: string;
  outputPath: string;
  /** Create the output's folders that do not exist yet. */
  makeFolders: boolean;
}

const MEDIA_FILTER = {
  name: 'Audio and video',
  extensions: [
    'mp4', 'mov', 'mkv', 'webm', 'avi', 'm4v', 'wmv', 'mpg', 'mpeg', 'ts', 'm2ts', 'mts', '3gp', 'flv',
    'mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg', 'opus', 'oga', 'mka', 'wma', 'aif', 'aiff',
  ],
};

// Async so that a missing bridge object turns into a failed call, not a thrown error.
async function invoke<T>(command: string, args?: object): Promise<T> {
  return (await window.__brindlecast__.invoke(command, args)) as T;
}

export const engineInfo = () => invoke<EngineInfo>('engine_info');

export const probeMedia = (path: string) => invoke<MediaInfo>('probe_media', { path });

/** A small JPEG of the file as a data: URL; null when the file has no picture to show. */
export const thumbnail = (path: string) => invoke<{ dataUrl: string } | null>('thumbnail', { path });

/** Resolves with the path of the file written, which may differ from the planned one. */
export const runPipeline = (request: PipelineRequest) => invoke<string>('run_pipeline', { request });

export const cancelJob = (jobId: string) => invoke<null>('cancel_job', { jobId });

/** Stops a running job's FFmpeg where it is, until `resumeJob`. */
export const pauseJob = (jobId: string) => invoke<null>('pause_job', { jobId });

export const resumeJob = (jobId: string) => invoke<null>('resume_job', { jobId });

/** Asks the file manager to show the file selected; resolves once it was asked, or its folder was opened. */
export const showInFolder = (path: string) => invoke<null>('show_in_folder', { path });

/** Resolves with whether a desktop notification was sent: none is while the window is the active one. */
export const notify = (title: string, body: string) => invoke<boolean>('notify', { title, body });

/** What `collect_media` found: the media files to list, and how many paths could not be read. */
export interface MediaCollection {
  files: string[];
  skipped: number;
  /** Each file's folder relative to the parent of the folder given, "/" between parts; "" for a file given itself. */
  relativeFolders?: string[];
}

/** Files kept as given, folders replaced by the media files under them. */
export const collectMedia = (paths: readonly string[]) => invoke<MediaCollection>('collect_media', { paths });

/** The paths the app was started with; later calls resolve to an empty list. */
export const openedPaths = () => invoke<string[]>('opened_paths');

/** A drag of files from another program over the window, as the window reports it. */
export type DragDrop = { type: 'enter' } | { type: 'leave' } | { type: 'drop'; paths: string[] };

export function onDragDrop(handler: (event: DragDrop) => void): () => void {
  return window.__brindlecast__.listen('drag-drop', (payload) => handler(payload as DragDrop));
}

/** Paths handed over by a later launch of the app ("Open with"). */
export function onPathsOpened(handler: (paths: string[]) => void): () => void {
  return window.__brindlecast__.listen('paths-opened', (payload) => handler((payload as { paths: string[] }).paths));
}

export function onJobProgress(handler: (event: ProgressEvent) => void): () => void {
  return window.__brindlecast__.listen('job-progress', (payload) => handler(payload as ProgressEvent));
}

/** The picked media files, or an empty list when the dialog was cancelled. */
export async function pickMediaFiles(): Promise<string[]> {
  const picked = await window.__brindlecast__.openDialog({ multiple: true, directory: false, filters: [MEDIA_FILTER] });
  if (picked === null) return [];
  return Array.isArray(picked) ? picked : [picked];
}

/** The picked folder, or null when the dialog was cancelled. */
export async function pickFolder(): Promise<string | null> {
  const picked = await window.__brindlecast__.openDialog({ multiple: false, directory: true });
  return typeof picked === 'string' ? picked : null;
}
