import { CircleAlert } from 'lucide-preact';
import { containerChange, type Preset } from '../presets';
import { pipelineChips } from '../summaries';
import { CheckOption, DropDown } from './controls';
import { PanelHeading } from './PanelHeading';

type Choice = readonly [text: string, value: string];

const CONTAINERS: readonly Choice[] = ['mp4', 'mp3', 'm4a', 'wav', 'webm'].map((name) => [name, name] as const);
const VIDEO_CODECS: readonly Choice[] = [['H.264', 'h264'], ['H.265', 'h265'], ['Copy stream', 'copy'], ['No video', 'none']];
const AUDIO_CODECS: readonly Choice[] = [['AAC', 'aac'], ['MP3', 'mp3'], ['Copy stream', 'copy'], ['No audio', 'none']];
// Uncompressed audio is for WAV only, where it comes first as the choice that plays everywhere.
const WAV_AUDIO_CODECS: readonly Choice[] = [['PCM (uncompressed)', 'pcm'], ...AUDIO_CODECS];
// "Source" keeps the input's height; the empty value stands for null.
const HEIGHTS: readonly Choice[] = [['Source', ''], ['2160p', '2160'], ['1080p', '1080'], ['720p', '720'], ['480p', '480']];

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
        <DropDown label="Video" choices={VIDEO_CODECS} value={pipeline.videoCodec} onChange={(videoCodec) => onChange({ videoCodec })} />
        <DropDown
          label="Audio"
          choices={pipeline.container === 'wav' ? WAV_AUDIO_CODECS : AUDIO_CODECS}
          value={pipeline.audioCodec}
          onChange={(audioCodec) => onChange({ audioCodec })}
        />
        <DropDown
          label="Resolution"
          choices={HEIGHTS}
          value={pipeline.height === null ? '' : String(pipeline.height)}
          onChange={(height) => onChange({ height: height === '' ? null : Number(height) })}
        />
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
