import type { Preset } from './presets';
import type { MediaInfo } from './records';

/** Rounds to a whole number with halves going up, as every shown figure is. */
export function wholeNumber(value: number): number {
  return Math.round(value);
}

/** "mov · 61s · 1920×1080"; the size only when the probe found a picture width. */
export function probeSummary(info: MediaInfo): string {
  const parts = [info.formatName, `${wholeNumber(info.durationSeconds)}s`];
  if (info.width) parts.push(`${info.width}×${info.height}`);
  return parts.join(' · ');
}

/** The chips of the pipeline strip, e.g. Input → H264 → 1080p → AAC → MP4. */
export function pipelineChips(pipeline: Preset): string[] {
  const video = pipeline.videoCodec === 'none'
    ? ['Audio only']
    : [pipeline.videoCodec.toUpperCase(), ...(pipeline.height === null ? [] : [`${pipeline.height}p`])];
  return ['Input', ...video, pipeline.audioCodec.toUpperCase(), pipeline.container.toUpperCase()];
}
