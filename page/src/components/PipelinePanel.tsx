import { CircleAlert } from 'lucide-preact';
import {
  AUDIO_BITRATES, CONTAINER_FORMATS, audioChoices, containerChange, convertsAudio, takesAudioBitrate, videoChoices, type Choice,
} from '../formats';
import type { Preset } from '../presets';
import { pipelineChips } from '../summaries';
import { CheckOption, DropDown, NumberDropDown } from './Choices';
import { FitToSize } from './FitToSize';
import { PanelHeading } from './PanelHeading';

const CONTAINERS: readonly Choice[] = CONTAINER_FORMATS.map(({ label, container }) => [label, container]);
// A height is a limit: a smaller source keeps its size. The empty value stands for null.
const HEIGHTS: readonly Choice[] = [
  ['Up to 2160p', '2160'], ['Up to 1080p', '1080'], ['Up to 720p', '720'], ['Up to 480p', '480'], ['Source', ''],
];
const AUDIO_BITRATE_CHOICES: readonly Choice[] = [
  ['Auto', ''], ...AUDIO_BITRATES.map((rate): Choice => [`${rate} kbit/s`, String(rate)]),
];
const LOUDNESS_CHOICES: readonly Choice[] = [
  ['Off', ''], ['−14 LUFS (streaming)', '-14'], ['−16 LUFS (podcasts)', '-16'], ['−23 LUFS (broadcast)', '-23'],
];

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
  // The encoder's bitrate is worked out from the size, so a quality setting would have no effect.
  const sizeSet = pipeline.targetSizeMB !== null;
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
          // Kept audio has no loudness to set, and the choice goes out of sight with it.
          onChange={(audioCodec) => onChange(convertsAudio(audioCodec) ? { audioCodec } : { audioCodec, loudness: null })}
        />
        <NumberDropDown label="Resolution" choices={HEIGHTS} value={pipeline.height} onChange={(height) => onChange({ height })} />
        {takesAudioBitrate(pipeline.audioCodec) && (
          <NumberDropDown
            label="Audio bitrate"
            choices={AUDIO_BITRATE_CHOICES}
            value={pipeline.audioBitrate}
            onChange={(audioBitrate) => onChange({ audioBitrate })}
          />
        )}
        {convertsAudio(pipeline.audioCodec) && (
          <NumberDropDown label="Loudness" choices={LOUDNESS_CHOICES} value={pipeline.loudness} onChange={(loudness) => onChange({ loudness })} />
        )}
        <FitToSize targetSizeMB={pipeline.targetSizeMB} onChange={(targetSizeMB) => onChange({ targetSizeMB })} />
        <label class="quality">
          <span>Quality (CRF) <b>{pipeline.quality}</b></span>
          <input
            type="range"
            min={16}
            max={32}
            step={1}
            value={pipeline.quality}
            disabled={sizeSet}
            aria-describedby={sizeSet ? 'quality-note' : undefined}
            onInput={(event) => onChange({ quality: Number(event.currentTarget.value) })}
          />
          {sizeSet && <small id="quality-note">Quality follows the target size</small>}
        </label>
        <div class="check-options">
          <CheckOption label="Remove metadata" checked={pipeline.removeMetadata} onChange={(removeMetadata) => onChange({ removeMetadata })} />
          <CheckOption label="Hardware encoder" checked={pipeline.allowHardware} onChange={(allowHardware) => onChange({ allowHardware })} />
          <CheckOption label="Keep file dates" checked={pipeline.keepDates} onChange={(keepDates) => onChange({ keepDates })} />
        </div>
      </div>
      {problem && <p class="inline-error"><CircleAlert size={15} /> {problem}</p>}
    </section>
  );
}
