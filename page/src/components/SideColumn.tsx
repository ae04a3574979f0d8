import { Check, ChevronDown, Gauge, Layers, Save, WandSparkles } from 'lucide-preact';
import { presetSummary, type Preset } from '../presets';
import type { EngineInfo } from '../records';
import { PanelHeading } from './PanelHeading';

interface PresetsPanelProps {
  allPresets: readonly Preset[];
  selectedPresetIndex: number;
  onSelect: (index: number) => void;
}

export function PresetsPanel({ allPresets, selectedPresetIndex, onSelect }: PresetsPanelProps) {
  return (
    <section class="panel presets">
      <PanelHeading badge={<WandSparkles size={15} />} title="Presets" />
      {allPresets.map((preset, index) => (
        <button key={index} class={index === selectedPresetIndex ? 'selected' : undefined} onClick={() => onSelect(index)}>
          <span>
            <strong>{preset.name}</strong>
            <small>{presetSummary(preset)}</small>
          </span>
          {index === selectedPresetIndex && <Check size={16} />}
        </button>
      ))}
    </section>
  );
}

interface PresetEditorProps {
  newPresetName: string;
  onNameChange: (name: string) => void;
  onSave: () => void;
}

export function PresetEditor({ newPresetName, onNameChange, onSave }: PresetEditorProps) {
  return (
    <details class="panel preset-editor">
      <summary>
        <span><Save size={16} /> Save current pipeline</span>
        <ChevronDown size={17} />
      </summary>
      <div>
        <p>Every setting of the current pipeline will be saved together.</p>
        <label>
          Name
          <input type="text" value={newPresetName} onInput={(event) => onNameChange(event.currentTarget.value)} />
        </label>
        <button onClick={onSave}><Save size={15} /> Save preset</button>
      </div>
    </details>
  );
}

export function EngineCard({ engineInfo }: { engineInfo: EngineInfo | null }) {
  const encoders = engineInfo?.hardwareEncoders ?? [];
  return (
    <section class="panel engine-card">
      <Gauge />
      <div>
        <strong>Local engine</strong>
        <span>{engineInfo?.ffmpegVersion || 'Detecting FFmpeg…'}</span>
        <small>Hardware: {encoders.length > 0 ? encoders.join(', ') : 'Software encoding fallback enabled'}</small>
      </div>
    </section>
  );
}

export function PrivacyNote() {
  return (
    <div class="privacy-note">
      <Layers />
      <p>
        <strong>Every core busy, none overloaded.</strong> A video encode uses the whole computer, so videos
        convert one at a time; audio converts several files side by side.
      </p>
    </div>
  );
}
