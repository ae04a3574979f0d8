import { fileNameOf } from './naming';
import type { Preset } from './presets';
import type { MediaInfo } from './records';

/** Rounds to a whole number with halves going up, as every shown figure is. */
export function wholeNumber(value: number): number {
  return Math.round(value);
}

const CODEC_NAMES: Readonly<Record<string, string>> = {
  h264: 'H.264', hevc: 'H.265', av1: 'AV1', vp9: 'VP9', vp8: 'VP8', mpeg4: 'MPEG-4', mpeg2video: 'MPEG-2', prores: 'ProRes',
  aac: 'AAC', mp3: 'MP3', opus: 'Opus', vorbis: 'Vorbis', flac: 'FLAC', alac: 'ALAC', ac3: 'AC-3', eac3: 'E-AC-3',
};

/** A codec as people know it: FFprobe's "hevc" is "H.265", every "pcm_…" is "PCM", others in capitals. */
export function codecName(codec: string): string {
  return codec.startsWith('pcm_') ? 'PCM' : CODEC_NAMES[codec] ?? codec.toUpperCase();
}

const twoDigits = (value: number) => String(value).padStart(2, '0');

/** "2:13" under an hour, "1:02:09" from an hour. */
export function durationText(seconds: number): string {
  const total = wholeNumber(seconds);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor(total / 60) % 60;
  const rest = twoDigits(total % 60);
  return hours > 0 ? `${hours}:${twoDigits(minutes)}:${rest}` : `${minutes}:${rest}`;
}

const CHANNEL_NAMES: Readonly<Record<number, string>> = { 1: 'mono', 2: 'stereo', 6: '5.1', 8: '7.1' };

/** The sound's parts that are known, e.g. "AAC stereo" or "44.1 kHz 5.1"; empty when none is. */
function soundWords(...words: (string | false | null)[]): string {
  return words.filter(Boolean).join(' ');
}

function channelsText(channels: number | null): string | false {
  return !!channels && (CHANNEL_NAMES[channels] ?? `${channels} ch`);
}

/** kHz with at most one decimal: "48 kHz", "44.1 kHz". */
function sampleRateText(hertz: number | null): string | false {
  return !!hertz && `${Math.round(hertz / 100) / 10} kHz`;
}

function bitRateText(bitRate: number | null): string | false {
  return !!bitRate && `${wholeNumber(bitRate / 1000).toLocaleString('en-US')} kbit/s`;
}

/** The extension in capitals ("MKV"), or nothing for a name without one. */
function containerText(path: string): string | false {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 && name.slice(dot + 1).toUpperCase();
}

/**
 * A file row's readable line, each part left out when unknown:
 * "MP4 · 2:13 · 1920×1080 · H.264 · AAC stereo" for a video,
 * "FLAC · 3:41 · FLAC · 44.1 kHz stereo · 1,011 kbit/s" for sound alone.
 */
export function mediaSummary(path: string, info: MediaInfo): string {
  const duration = info.durationSeconds > 0 && durationText(info.durationSeconds);
  const audioCodec = info.audioCodec && codecName(info.audioCodec);
  const parts = info.videoCodec
    ? [
      containerText(path), duration,
      !!info.width && !!info.height && `${info.width}×${info.height}`,
      codecName(info.videoCodec),
      soundWords(audioCodec, channelsText(info.audioChannels)),
    ]
    : [
      containerText(path), duration, audioCodec,
      soundWords(sampleRateText(info.audioSampleRate), channelsText(info.audioChannels)),
      bitRateText(info.bitRate),
    ];
  return parts.filter(Boolean).join(' · ');
}

/**
 * The chips of the pipeline strip, e.g. Input → H264 → 1080p → AAC → −16 LUFS → MP4 → ≤ 25 MB:
 * the loudness goes with the sound, the size with the finished file.
 */
export function pipelineChips(pipeline: Preset): string[] {
  const video = pipeline.videoCodec === 'none'
    ? ['Audio only']
    : [pipeline.videoCodec.toUpperCase(), ...(pipeline.height === null ? [] : [`${pipeline.height}p`])];
  const loudness = pipeline.loudness === null ? [] : [`${String(pipeline.loudness).replace('-', '−')} LUFS`];
  const size = pipeline.targetSizeMB === null ? [] : [`≤ ${pipeline.targetSizeMB} MB`];
  return ['Input', ...video, pipeline.audioCodec.toUpperCase(), ...loudness, pipeline.container.toUpperCase(), ...size];
}
