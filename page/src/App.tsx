import { useCallback, useEffect, useState } from 'preact/hooks';
import { filesLeft } from './batchStore';
import { engineInfo as fetchEngineInfo, pickFolder, showInFolder } from './bridge';
import { EngineError, Intro } from './components/Intro';
import { DropOverlay, FilesPanel } from './components/FilesPanel';
import { Header } from './components/Header';
import { OutputPanel } from './components/OutputPanel';
import { PipelinePanel } from './components/PipelinePanel';
import { ResumeBanner } from './components/ResumeBanner';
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
import { canRun } from './queue';
import type { EngineInfo } from './records';
import { useBatchChoices } from './useBatchChoices';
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
  const queue = useBatchQueue();
  const files = useInputFiles();
  const { inputFiles } = files;
  const thumbnails = useThumbnails(inputFiles, files.mediaInfoByPath);

  const allPresets = [...BUILT_IN_PRESETS, ...customPresets];
  const problem = checkPipeline(pipeline);
  const choices = useBatchChoices(engineInfo?.cores);
  const batch = {
    inputFiles, relativeFolders: files.relativeFolders, outputDir, pipeline, filesAtOnce: choices.filesAtOnce, keepFolders: choices.keepFolders,
  };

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
        {queue.unfinished && (
          <ResumeBanner
            filesLeft={filesLeft(queue.unfinished)}
            resumeEnabled={engineInfo !== null}
            onResume={() => queue.resumeUnfinished(engineInfo)}
            onDiscard={queue.discardUnfinished}
          />
        )}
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
              choices={choices}
              queue={{
                jobs: queue.jobs,
                paces: queue.paces,
                atOnce: queue.atOnce,
                durationOf: (path) => files.mediaInfoByPath.get(path)?.durationSeconds,
                queueRunning: queue.queueRunning,
                paused: queue.paused,
                finishedLine: queue.finishedLine,
                problem: queue.pauseProblem || folderProblem,
                retryEnabled: engineInfo !== null,
                onShowInFolder: showOutputInFolder,
                onRetryFailed: () => queue.retryFailed(engineInfo),
                onClearFinished: queue.clearFinished,
              }}
              onChooseFolder={chooseOutputFolder}
              queueRunning={queue.queueRunning}
              paused={queue.paused}
              runEnabled={canRun(batch, engineInfo !== null)}
              fileCount={inputFiles.length}
              onRun={() => queue.runQueue(batch, engineInfo)}
              onCancel={queue.cancelQueue}
              onPause={queue.pauseQueue}
              onResume={queue.resumeQueue}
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
