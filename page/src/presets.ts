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
}

export const CUSTOM_PRESETS_KEY = 'brindlecast_desktop_custom_presets';
export const DEFAULT_PRESET_NAME = 'My preset';

export const BUILT_IN_PRESETS: readonly Preset[] = [
  { name: 'YouTube 1080p', container: 'mp4', videoCodec: 'h264', audioCodec: 'aac', height: 1080, quality: 20, removeMetadata: true, allowHardware: true },
  { name: 'Web optimized', container: 'mp4', videoCodec: 'h264', audioCodec: 'aac', height: 720, quality: 26, removeMetadata: true, allowHardware: true },
  { name: 'iPhone compatible', container: 'mp4', videoCodec: 'h264', audioCodec: 'aac', height: 1080, quality: 22, removeMetadata: true, allowHardware: true },
  { name: 'Extract MP3 audio', container: 'mp3', videoCodec: 'none', audioCodec: 'mp3', height: null, quality: 4, removeMetadata: true, allowHardware: true },
];

const AUDIO_CONTAINERS = ['mp3', 'm4a', 'wav'];

/** The first problem that keeps the pipeline from being saved or run, or null. */
export function checkPipeline(pipeline: Preset): string | null {
  if (pipeline.quality < 0 || pipeline.quality > 51) return 'Quality must be between 0 and 51.';
  if (pipeline.height !== null && (pipeline.height < 144 || pipeline.height > 4320)) {
    return 'Height must be between 144 and 4320 pixels.';
  }
  if (AUDIO_CONTAINERS.includes(pipeline.container) && pipeline.videoCodec !== 'none') {
    return 'Audio containers cannot include video.';
  }
  if (pipeline.container === 'webm' && pipeline.videoCodec !== 'none' && pipeline.videoCodec !== 'copy') {
    return 'WebM transcoding is not available in this first release.';
  }
  return null;
}

/**
 * The pipeline change for a new container. WAV brings PCM, the only audio in WAV that
 * common players read; PCM goes with WAV, as no other container holds it, and the
 * container's own audio takes its place (WebM can only copy).
 */
export function containerChange(pipeline: Preset, container: string): Partial<Preset> {
  if (container === 'wav') return { container, audioCodec: 'pcm' };
  if (pipeline.audioCodec !== 'pcm') return { container };
  const audioCodec = container === 'mp3' ? 'mp3' : container === 'webm' ? 'copy' : 'aac';
  return { container, audioCodec };
}

/** The small line under a preset's name, e.g. "1080 · H264 · MP4" or "Audio · MP3". */
export function presetSummary(preset: Preset): string {
  const picture = preset.videoCodec === 'none'
    ? 'Audio'
    : `${preset.height ?? 'Source'} · ${preset.videoCodec.toUpperCase()}`;
  return `${picture} · ${preset.container.toUpperCase()}`;
}

/**
 * A copy holding exactly the eight keys, in the stored order. Presets saved
 * before the hardware choice existed have no allowHardware: they allow it.
 */
function copyPreset(preset: Preset): Preset {
  const { name, container, videoCodec, audioCodec, height, quality, removeMetadata, allowHardware } = preset;
  return { name, container, videoCodec, audioCodec, height, quality, removeMetadata, allowHardware: allowHardware ?? true };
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
    && (entry.allowHardware === undefined || typeof entry.allowHardware === 'boolean');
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
