import { AUDIO_BITRATES, codecMismatch, convertsAudio, isAudioContainer, takesAudioBitrate } from './formats';

/** One set of conversion settings with a name: the pipeline, a built-in or a saved preset. */
export interface Preset {
  name: string;
  container: string;
  videoCodec: string;
  audioCodec: string;
  height: number | null;
  quality: number;
  removeMetadata: boolean;
  /** False asks for the software encoder even where a hardware one works. */
  allowHardware: boolean;
  /** kbit/s for a lossy audio encoder; null leaves it to the encoder. */
  audioBitrate: number | null;
  /** Integrated loudness to reach, in LUFS; null leaves the loudness as it is. */
  loudness: number | null;
  /** The most the output may weigh, in MB of 1,000,000 bytes; null for no limit. */
  targetSizeMB: number | null;
  /** Gives each output its input's modification time. */
  keepDates: boolean;
}

export const CUSTOM_PRESETS_KEY = 'brindlecast_desktop_custom_presets';
export const DEFAULT_PRESET_NAME = 'My preset';

const COMMON = { removeMetadata: true, allowHardware: true, audioBitrate: null, loudness: null, targetSizeMB: null, keepDates: true };

export const BUILT_IN_PRESETS: readonly Preset[] = [
  { name: 'YouTube 1080p', container: 'mp4', videoCodec: 'h264', audioCodec: 'aac', height: 1080, quality: 20, ...COMMON },
  { name: 'Web optimized', container: 'mp4', videoCodec: 'h264', audioCodec: 'aac', height: 720, quality: 26, ...COMMON },
  { name: 'iPhone compatible', container: 'mp4', videoCodec: 'h264', audioCodec: 'aac', height: 1080, quality: 22, ...COMMON },
  { name: 'Extract MP3 audio', container: 'mp3', videoCodec: 'none', audioCodec: 'mp3', height: null, quality: 4, ...COMMON },
  { name: 'Web video (WebM)', container: 'webm', videoCodec: 'vp9', audioCodec: 'opus', height: 1080, quality: 30, ...COMMON },
  { name: 'Small file (AV1)', container: 'mkv', videoCodec: 'av1', audioCodec: 'opus', height: 1080, quality: 32, ...COMMON, audioBitrate: 96 },
  { name: 'Lossless audio (FLAC)', container: 'flac', videoCodec: 'none', audioCodec: 'flac', height: null, quality: 4, ...COMMON },
  { name: 'Podcast (Opus)', container: 'opus', videoCodec: 'none', audioCodec: 'opus', height: null, quality: 4, ...COMMON, audioBitrate: 64 },
];

/** The first problem that keeps the pipeline from being saved or run, or null. */
export function checkPipeline(pipeline: Preset): string | null {
  if (pipeline.quality < 0 || pipeline.quality > 51) return 'Quality must be between 0 and 51.';
  if (pipeline.height !== null && (pipeline.height < 144 || pipeline.height > 4320)) {
    return 'Height must be between 144 and 4320 pixels.';
  }
  if (pipeline.audioBitrate !== null && !AUDIO_BITRATES.includes(pipeline.audioBitrate)) return 'Unsupported audio bitrate.';
  if (isAudioContainer(pipeline.container) && pipeline.videoCodec !== 'none') {
    return 'Audio containers cannot include video.';
  }
  return codecMismatch(pipeline.container, pipeline.videoCodec, pipeline.audioCodec)
    ?? loudnessProblem(pipeline)
    ?? targetSizeProblem(pipeline);
}

function isWholeBetween(value: number, lowest: number, highest: number): boolean {
  return Number.isInteger(value) && value >= lowest && value <= highest;
}

function loudnessProblem({ loudness, audioCodec }: Preset): string | null {
  if (loudness === null) return null;
  if (!isWholeBetween(loudness, -31, -5)) return 'Loudness must be between -31 and -5 LUFS.';
  return convertsAudio(audioCodec) ? null : 'Loudness can only be set when the audio is converted.';
}

function targetSizeProblem({ targetSizeMB, videoCodec, audioCodec }: Preset): string | null {
  if (targetSizeMB === null) return null;
  if (!isWholeBetween(targetSizeMB, 1, 100000)) return 'Target size must be between 1 and 100000 MB.';
  const encodes = videoCodec === 'none' ? takesAudioBitrate(audioCodec) : videoCodec !== 'copy';
  return encodes ? null : 'A target size needs a video or lossy audio encoder.';
}

/** The small line under a preset's name, e.g. "1080 · H264 · MP4" or "Audio · MP3". */
export function presetSummary(preset: Preset): string {
  const picture = preset.videoCodec === 'none'
    ? 'Audio'
    : `${preset.height ?? 'Source'} · ${preset.videoCodec.toUpperCase()}`;
  return `${picture} · ${preset.container.toUpperCase()}`;
}

/**
 * A copy holding exactly the preset's keys, in the stored order. Presets saved before a
 * choice existed lack its key and load with its default: hardware allowed, bitrate automatic,
 * loudness and size left alone, file dates kept.
 */
function copyPreset(preset: Preset): Preset {
  const { name, container, videoCodec, audioCodec, height, quality, removeMetadata } = preset;
  return {
    name, container, videoCodec, audioCodec, height, quality, removeMetadata,
    allowHardware: preset.allowHardware ?? true,
    audioBitrate: preset.audioBitrate ?? null,
    loudness: preset.loudness ?? null,
    targetSizeMB: preset.targetSizeMB ?? null,
    keepDates: preset.keepDates ?? true,
  };
}

/** A key added after presets were first stored: absent, or of its own type. */
function isLaterKey(value: unknown, type: 'boolean' | 'number'): boolean {
  return value === undefined || (type === 'number' && value === null) || typeof value === type;
}

function isCompletePreset(value: unknown): value is Preset {
  if (typeof value !== 'object' || value === null) return false;
  const entry = value as Record<string, unknown>;
  return typeof entry.name === 'string'
    && typeof entry.container === 'string'
    && typeof entry.videoCodec === 'string'
    && typeof entry.audioCodec === 'string'
    && (entry.height === null || typeof entry.height === 'number')
    && typeof entry.quality === 'number'
    && typeof entry.removeMetadata === 'boolean'
    && isLaterKey(entry.allowHardware, 'boolean')
    && isLaterKey(entry.audioBitrate, 'number')
    && isLaterKey(entry.loudness, 'number')
    && isLaterKey(entry.targetSizeMB, 'number')
    && isLaterKey(entry.keepDates, 'boolean');
}

/** A preset read from stored data, with the defaults of keys it predates; null when it is not a complete preset. */
export function readPreset(value: unknown): Preset | null {
  return isCompletePreset(value) ? copyPreset(value) : null;
}

/**
 * The saved presets in a stored text. Anything but a JSON array gives none;
 * elements that are not complete presets (hand-edited or from a damaged
 * store) are dropped so that they can break neither a row nor a run.
 */
export function parseCustomPresets(text: string | null): Preset[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text ?? '[]');
  } catch {
    return [];
  }
  return Array.isArray(parsed) ? parsed.filter(isCompletePreset).map(copyPreset) : [];
}

export function serializeCustomPresets(presets: readonly Preset[]): string {
  return JSON.stringify(presets.map(copyPreset));
}

export function loadCustomPresets(): Preset[] {
  try {
    return parseCustomPresets(localStorage.getItem(CUSTOM_PRESETS_KEY));
  } catch {
    return [];
  }
}

/** Writes the whole list; a refused write keeps the presets for this session only. */
export function storeCustomPresets(presets: readonly Preset[]): void {
  try {
    localStorage.setItem(CUSTOM_PRESETS_KEY, serializeCustomPresets(presets));
  } catch {
    // Storage full or disabled: the in-memory list stays usable until the page closes.
  }
}

export interface SavedPreset {
  customPresets: Preset[];
  saved: Preset;
  selectedPresetIndex: number;
}

/**
 * The custom list after saving the pipeline under a name: an entry of the same
 * name is replaced by the new one at the end. Null when the pipeline has a problem.
 */
export function saveIntoPresets(customPresets: readonly Preset[], pipeline: Preset, requestedName: string): SavedPreset | null {
  const saved = copyPreset({ ...pipeline, name: requestedName.trim() || DEFAULT_PRESET_NAME });
  if (checkPipeline(saved) !== null) return null;
  const list = [...customPresets.filter((preset) => preset.name !== saved.name), saved];
  return { customPresets: list, saved, selectedPresetIndex: BUILT_IN_PRESETS.length + list.length - 1 };
}
