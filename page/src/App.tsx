import { useCallback, useEffect, useState } from 'preact/hooks';
import { engineInfo as fetchEngineInfo, pickFolder, showInFolder } from './bridge';
import { EngineError, Intro } from './components/Intro';
import { DropOverlay, FilesPanel } from './components/FilesPanel';
import { Header } from './components/Header';
import { OutputPanel } from './components/OutputPanel';
import { PipelinePanel } from './components/PipelinePanel';
import { EngineCard, PresetEditor, PresetsPanel, PrivacyNote } from './components/SideColumn';
import { errorText } from './errors';
import {
  BUILT_IN_PRESETS,
  DEFAULT_PRESET_NAME,
  checkPipeline,
  loadCustomPresets,
  saveIntoPresets,
  storeCustomPresets,
  type Preset,
} from './presets';
import { FILES_AT_ONCE_KEY, canRun, mostFilesAtOnce, readFilesAtOnce, type FilesAtOnce } from './queue';
import type { EngineInfo } from './records';
import { readStored, writeStored } from './storage';
import { useBatchQueue } from './useBatchQueue';
import { useInputFiles } from './useInputFiles';
import { useThumbnails } from './useThumbnails';

export function App() {
  const [engineInfo, setEngineInfo] = useState<EngineInfo | null>(null);
  const [engineError, setEngineError] = useState('');
  const [outputDir, setOutputDir] = useState('');
  const [customPresets, setCustomPresets] = useState<Preset[]>(loadCustomPresets);
  const [selectedPresetIndex, setSelectedPresetIndex] = useState(0);
  const [pipeline, setPipeline] = useState<Preset>({ ...BUILT_IN_PRESETS[0] });
  const [newPresetName, setNewPresetName] = useState(DEFAULT_PRESET_NAME);
  const [folderProblem, setFolderProblem] = useState('');
  const [storedFilesAtOnce, setStoredFilesAtOnce] = useState(() => readStored(FILES_AT_ONCE_KEY));
  const queue = useBatchQueue();
  const files = useInputFiles();
  const { inputFiles } = files;
  const thumbnails = useThumbnails(inputFiles, files.mediaInfoByPath);

  const allPresets = [...BUILT_IN_PRESETS, ...customPresets];
  const problem = checkPipeline(pipeline);
  const filesAtOnce = readFilesAtOnce(storedFilesAtOnce, engineInfo?.cores);
  const batch = { inputFiles, outputDir, pipeline, filesAtOnce };

  useEffect(() => {
    fetchEngineInfo().then(setEngineInfo, (reason: unknown) => setEngineError(errorText(reason)));
  }, []);

  async function chooseOutputFolder(): Promise<void> {
    const folder = await pickFolder();
    if (folder !== null) setOutputDir(folder);
  }

  // Kept the same across renders, so that a progress event re-renders only its own row.
  const showOutputInFolder = useCallback((path: string): void => {
    showInFolder(path).then(() => setFolderProblem(''), (reason: unknown) => setFolderProblem(errorText(reason)));
  }, []);

  function chooseFilesAtOnce(choice: FilesAtOnce): void {
    writeStored(FILES_AT_ONCE_KEY, String(choice));
    setStoredFilesAtOnce(String(choice));
  }

  function selectPreset(index: number): void {
    setSelectedPresetIndex(index);
    setPipeline({ ...allPresets[index] });
  }

  function savePreset(): void {
    const result = saveIntoPresets(customPresets, pipeline, newPresetName);
    if (result === null) return;
    setCustomPresets(result.customPresets);
    storeCustomPresets(result.customPresets);
    setSelectedPresetIndex(result.selectedPresetIndex);
    setPipeline({ ...result.saved });
    setNewPresetName(result.saved.name);
  }

  return (
    <div class={files.dragging ? 'app-shell dragging' : 'app-shell'}>
      <Header engineInfo={engineInfo} engineError={engineError} />
      <main>
        <Intro />
        {engineError && <EngineError message={engineError} />}
        <div class="workspace-grid">
          <div class="workspace-main">
            <FilesPanel
              inputFiles={inputFiles}
              mediaInfoByPath={files.mediaInfoByPath}
              probeErrorByPath={files.probeErrorByPath}
              thumbByPath={thumbnails.thumbByPath}
              onRowShown={thumbnails.rowShown}
              notice={files.gatherNotice}
              queueRunning={queue.queueRunning}
              onAddFiles={files.addFiles}
              onAddFolder={files.addFolder}
              onRemoveFile={files.removeFile}
              onRemoveAll={files.removeAll}
            />
            <PipelinePanel
              pipeline={pipeline}
              problem={problem}
              onChange={(change) => setPipeline((current) => ({ ...current, ...change }))}
            />
            <OutputPanel
              outputDir={outputDir}
              choices={{ filesAtOnce, mostAtOnce: mostFilesAtOnce(engineInfo?.cores), onFilesAtOnceChange: chooseFilesAtOnce }}
              queue={{
                jobs: queue.jobs,
                paces: queue.paces,
                atOnce: queue.atOnce,
                durationOf: (path) => files.mediaInfoByPath.get(path)?.durationSeconds,
                queueRunning: queue.queueRunning,
                finishedLine: queue.finishedLine,
                folderProblem,
                retryEnabled: engineInfo !== null,
                onShowInFolder: showOutputInFolder,
                onRetryFailed: () => queue.retryFailed(engineInfo),
                onClearFinished: queue.clearFinished,
              }}
              onChooseFolder={chooseOutputFolder}
              queueRunning={queue.queueRunning}
              runEnabled={canRun(batch, engineInfo !== null)}
              fileCount={inputFiles.length}
              onRun={() => queue.runQueue(batch, engineInfo)}
              onCancel={queue.cancelQueue}
            />
          </div>
          <aside class="workspace-side">
            <PresetsPanel allPresets={allPresets} selectedPresetIndex={selectedPresetIndex} onSelect={selectPreset} />
            <PresetEditor newPresetName={newPresetName} onNameChange={setNewPresetName} onSave={savePreset} />
            <EngineCard engineInfo={engineInfo} />
            <PrivacyNote />
          </aside>
        </div>
        {files.dragging && <DropOverlay />}
      </main>
    </div>
  );
}
