import { ChevronDown, CircleAlert } from 'lucide-preact';
import {
  AUDIO_BITRATES, CONTAINER_FORMATS, audioChoices, containerChange, takesAudioBitrate, videoChoices, type Choice,
} from '../formats';
import type { Preset } from '../presets';
import { pipelineChips } from '../summaries';
import { PanelHeading } from './PanelHeading';

const CONTAINERS: readonly Choice[] = CONTAINER_FORMATS.map(({ label, container }) => [label, container]);
// A height is a limit: a smaller source keeps its size. The empty value stands for null.
const HEIGHTS: readonly Choice[] = [
  ['Up to 2160p', '2160'], ['Up to 1080p', '1080'], ['Up to 720p', '720'], ['Up to 480p', '480'], ['Source', ''],
];
const AUDIO_BITRATE_CHOICES: readonly Choice[] = [
  ['Auto', ''], ...AUDIO_BITRATES.map((rate): Choice => [`${rate} kbit/s`, String(rate)]),
];

/** A drop-down's value for a number that may be unset, and back. */
function optionalNumberValue(value: number | null): string {
  return value === null ? '' : String(value);
}

function optionalNumber(value: string): number | null {
  return value === '' ? null : Number(value);
}

interface DropDownProps {
  label: string;
  choices: readonly Choice[];
  value: string;
  onChange: (value: string) => void;
}

function DropDown({ label, choices, value, onChange }: DropDownProps) {
  return (
    <label>
      {label}
      <select value={value} onChange={(event) => onChange(event.currentTarget.value)}>
        {choices.map(([text, choice]) => <option key={choice} value={choice}>{text}</option>)}
      </select>
      <ChevronDown />
    </label>
  );
}

interface CheckOptionProps {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}

function CheckOption({ label, checked, onChange }: CheckOptionProps) {
  return (
    <label class="check-option">
      <input type="checkbox" checked={checked} onChange={(event) => onChange(event.currentTarget.checked)} /> {label}
    </label>
  );
}

function PipelineStrip({ pipeline }: { pipeline: Preset }) {
  return (
    <div class="pipeline-strip">
      {pipelineChips(pipeline).flatMap((chip, index) => [
        ...(index === 0 ? [] : [<i key={`arrow-${index}`}>→</i>]),
        <span key={`chip-${index}`}>{chip}</span>,
      ])}
    </div>
  );
}

interface PipelinePanelProps {
  pipeline: Preset;
  problem: string | null;
  onChange: (change: Partial<Preset>) => void;
}

export function PipelinePanel({ pipeline, problem, onChange }: PipelinePanelProps) {
  return (
    <section class="panel">
      <PanelHeading badge="02" title="Pipeline" />
      <PipelineStrip pipeline={pipeline} />
      <div class="option-grid">
        <DropDown
          label="Container"
          choices={CONTAINERS}
          value={pipeline.container}
          onChange={(container) => onChange(containerChange(pipeline, container))}
        />
        <DropDown
          label="Video"
          choices={videoChoices(pipeline.container)}
          value={pipeline.videoCodec}
          onChange={(videoCodec) => onChange({ videoCodec })}
        />
        <DropDown
          label="Audio"
          choices={audioChoices(pipeline.container)}
          value={pipeline.audioCodec}
          onChange={(audioCodec) => onChange({ audioCodec })}
        />
        <DropDown
          label="Resolution"
          choices={HEIGHTS}
          value={optionalNumberValue(pipeline.height)}
          onChange={(height) => onChange({ height: optionalNumber(height) })}
        />
        {takesAudioBitrate(pipeline.audioCodec) && (
          <DropDown
            label="Audio bitrate"
            choices={AUDIO_BITRATE_CHOICES}
            value={optionalNumberValue(pipeline.audioBitrate)}
            onChange={(audioBitrate) => onChange({ audioBitrate: optionalNumber(audioBitrate) })}
          />
        )}
        <label class="quality">
          <span>Quality (CRF) <b>{pipeline.quality}</b></span>
          <input
            type="range"
            min={16}
            max={32}
            step={1}
            value={pipeline.quality}
            onInput={(event) => onChange({ quality: Number(event.currentTarget.value) })}
          />
        </label>
        <CheckOption label="Remove metadata" checked={pipeline.removeMetadata} onChange={(removeMetadata) => onChange({ removeMetadata })} />
        <CheckOption label="Hardware encoder" checked={pipeline.allowHardware} onChange={(allowHardware) => onChange({ allowHardware })} />
      </div>
      {problem && <p class="inline-error"><CircleAlert size={15} /> {problem}</p>}
    </section>
  );
}
