import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { collectMedia, onDragDrop, onPathsOpened, openedPaths, pickFolder, pickMediaFiles, probeMedia } from './bridge';
import { errorText } from './errors';
import { foldersOfNewPaths, skippedMessage, unlistedPaths, withNewPaths } from './inputFiles';
import type { MediaInfo } from './records';

const ANSWER_INTERVAL_MS = 150;

/**
 * The input file list with what the probes said, and every way files arrive: the file and
 * folder dialogs, files dropped on the window, and files the app was opened with.
 */
export function useInputFiles() {
  const [inputFiles, setInputFiles] = useState<string[]>([]);
  const [mediaInfoByPath, setMediaInfoByPath] = useState<ReadonlyMap<string, MediaInfo>>(new Map());
  const [probeErrorByPath, setProbeErrorByPath] = useState<ReadonlyMap<string, string>>(new Map());
  // Each listed file's folder relative to the folder it was added with; "" or absent for one added by itself.
  const [relativeFolders, setRelativeFolders] = useState<ReadonlyMap<string, string>>(new Map());
  // What the last gathering could not read, or its error.
  const [gatherNotice, setGatherNotice] = useState('');
  const [dragging, setDragging] = useState(false);
  // The list as last rendered, for gatherings that finish later.
  const listed = useRef(inputFiles);
  listed.current = inputFiles;

  // A large folder's probe answers arrive one by one by the thousand: they are applied
  // together a few times a second, so that the list renders once for many answers. The
  // last outstanding answer is applied at once: nothing is left waiting for the timer.
  const unapplied = useRef<{ infos: [string, MediaInfo][]; errors: [string, string][]; timer: number } | null>(null);
  const outstanding = useRef(0);

  function applyAnswers(): void {
    if (unapplied.current === null) return;
    const { infos, errors, timer } = unapplied.current;
    clearTimeout(timer);
    unapplied.current = null;
    if (infos.length > 0) setMediaInfoByPath((current) => new Map([...current, ...infos]));
    if (errors.length > 0) setProbeErrorByPath((current) => new Map([...current, ...errors]));
  }

  function keepAnswer(add: (answers: NonNullable<typeof unapplied.current>) => void): void {
    unapplied.current ??= { infos: [], errors: [], timer: window.setTimeout(applyAnswers, ANSWER_INTERVAL_MS) };
    add(unapplied.current);
    outstanding.current -= 1;
    if (outstanding.current === 0) applyAnswers();
  }

  function probe(path: string): void {
    outstanding.current += 1;
    probeMedia(path).then(
      (info) => keepAnswer((answers) => answers.infos.push([path, info])),
      (reason: unknown) => keepAnswer((answers) => answers.errors.push([path, errorText(reason)])),
    );
  }

  /** Lists the paths not listed yet, each with its folder in `folders` (by position), and probes `toProbe`. */
  function append(paths: readonly string[], toProbe: readonly string[], folders?: readonly string[]): void {
    if (paths.length === 0) return;
    const found = foldersOfNewPaths(listed.current, paths, folders);
    setRelativeFolders((current) => new Map([...current, ...found]));
    setInputFiles((current) => withNewPaths(current, paths));
    for (const path of toProbe) probe(path);
  }

  /** The file dialog: every picked path is probed, also one already listed. */
  async function addFiles(): Promise<void> {
    const picked = await pickMediaFiles();
    append(picked, picked);
  }

  /** Folders and files from anywhere: the core expands folders; only new paths are probed. */
  async function gather(paths: readonly string[]): Promise<void> {
    if (paths.length === 0) return;
    try {
      const { files, skipped, relativeFolders: folders } = await collectMedia(paths);
      setGatherNotice(skippedMessage(skipped));
      append(files, unlistedPaths(listed.current, files), folders);
    } catch (reason) {
      setGatherNotice(errorText(reason));
    }
  }

  async function addFolder(): Promise<void> {
    const folder = await pickFolder();
    if (folder !== null) await gather([folder]);
  }

  // One function for the life of the page, so the file rows need not re-render for it.
  const removeFile = useCallback((path: string) => {
    setInputFiles((current) => current.filter((other) => other !== path));
  }, []);

  function removeAll(): void {
    setInputFiles([]);
    setGatherNotice('');
  }

  useEffect(() => {
    const stopDrops = onDragDrop((event) => {
      setDragging(event.type === 'enter');
      if (event.type === 'drop') void gather(event.paths);
    });
    // Listening first: a hand-over between the two calls arrives as an event.
    const stopOpened = onPathsOpened((paths) => void gather(paths));
    openedPaths().then((paths) => gather(paths), () => undefined);
    return () => {
      stopDrops();
      stopOpened();
    };
  }, []);

  return {
    inputFiles, relativeFolders, mediaInfoByPath, probeErrorByPath, gatherNotice, dragging,
    addFiles, addFolder, removeFile, removeAll,
  };
}
