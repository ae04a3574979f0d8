import { useState } from 'preact/hooks';
import { FILES_AT_ONCE_KEY, KEEP_FOLDERS_KEY, mostFilesAtOnce, readFilesAtOnce, readKeepFolders, type FilesAtOnce } from './queue';
import { readStored, writeStored } from './storage';

/** How batches run, as kept between sessions: "Files at once" and "Keep folder structure". */
export function useBatchChoices(cores: number | undefined) {
  const [storedFilesAtOnce, setStoredFilesAtOnce] = useState(() => readStored(FILES_AT_ONCE_KEY));
  const [keepFolders, setKeepFolders] = useState(() => readKeepFolders(readStored(KEEP_FOLDERS_KEY)));

  function chooseFilesAtOnce(choice: FilesAtOnce): void {
    writeStored(FILES_AT_ONCE_KEY, String(choice));
    setStoredFilesAtOnce(String(choice));
  }

  function chooseKeepFolders(keep: boolean): void {
    writeStored(KEEP_FOLDERS_KEY, String(keep));
    setKeepFolders(keep);
  }

  return {
    // Read against the cores each time: a stored number is kept even while the engine has not told them.
    filesAtOnce: readFilesAtOnce(storedFilesAtOnce, cores),
    mostAtOnce: mostFilesAtOnce(cores),
    keepFolders,
    onFilesAtOnceChange: chooseFilesAtOnce,
    onKeepFoldersChange: chooseKeepFolders,
  };
}
