// What each output container takes, and the choices the pipeline offers for it.

/** A drop-down choice as [shown text, value]. */
export type Choice = readonly [text: string, value: string];

interface ContainerFormat {
  container: string;
  label: string;
  /** The video encoders it takes; empty for a container of sound only. */
  videoEncoders: readonly string[];
  audioEncoders: readonly string[];
  /** The codecs picked when the ones chosen do not fit. */
  videoDefault: string;
  audioDefault: string;
}

const LOSSY_AUDIO = ['aac', 'mp3', 'opus', 'vorbis'];
const ALL_AUDIO = [...LOSSY_AUDIO, 'flac', 'alac', 'pcm'];

export const CONTAINER_FORMATS: readonly ContainerFormat[] = [
  { container: 'mp4', label: 'MP4', videoEncoders: ['h264', 'h265', 'av1'], audioEncoders: ['aac', 'mp3', 'alac'], videoDefault: 'h264', audioDefault: 'aac' },
  { container: 'mkv', label: 'MKV', videoEncoders: ['h264', 'h265', 'av1', 'vp9'], audioEncoders: ALL_AUDIO, videoDefault: 'h264', audioDefault: 'aac' },
  { container: 'webm', label: 'WebM', videoEncoders: ['vp9', 'av1'], audioEncoders: ['opus', 'vorbis'], videoDefault: 'vp9', audioDefault: 'opus' },
  { container: 'mp3', label: 'MP3', videoEncoders: [], audioEncoders: ['mp3'], videoDefault: 'none', audioDefault: 'mp3' },
  { container: 'm4a', label: 'M4A', videoEncoders: [], audioEncoders: ['aac', 'alac'], videoDefault: 'none', audioDefault: 'aac' },
  { container: 'flac', label: 'FLAC', videoEncoders: [], audioEncoders: ['flac'], videoDefault: 'none', audioDefault: 'flac' },
  { container: 'opus', label: 'Opus', videoEncoders: [], audioEncoders: ['opus'], videoDefault: 'none', audioDefault: 'opus' },
  { container: 'ogg', label: 'OGG', videoEncoders: [], audioEncoders: ['vorbis', 'opus'], videoDefault: 'none', audioDefault: 'vorbis' },
  { container: 'wav', label: 'WAV', videoEncoders: [], audioEncoders: ['pcm'], videoDefault: 'none', audioDefault: 'pcm' },
];

const CODEC_LABELS: Readonly<Record<string, string>> = {
  h264: 'H.264', h265: 'H.265', av1: 'AV1', vp9: 'VP9',
  aac: 'AAC', mp3: 'MP3', opus: 'Opus', vorbis: 'Vorbis', flac: 'FLAC', alac: 'ALAC', pcm: 'PCM (uncompressed)',
};

export const AUDIO_BITRATES: readonly number[] = [64, 96, 128, 160, 192, 256, 320];

export function formatOf(container: string): ContainerFormat | undefined {
  return CONTAINER_FORMATS.find((format) => format.container === container);
}

export function isAudioContainer(container: string): boolean {
  return formatOf(container)?.videoEncoders.length === 0;
}

/** Whether the audio is encoded afresh, neither copied nor left out. */
export function convertsAudio(audioCodec: string): boolean {
  return audioCodec !== 'copy' && audioCodec !== 'none';
}

/** Only lossy encoders have a bitrate to choose. */
export function takesAudioBitrate(audioCodec: string): boolean {
  return LOSSY_AUDIO.includes(audioCodec);
}

function encoderChoices(encoders: readonly string[]): Choice[] {
  return encoders.map((codec) => [CODEC_LABELS[codec], codec]);
}

/** The Video choices: a container of sound only takes no video at all. */
export function videoChoices(container: string): Choice[] {
  const encoders = formatOf(container)?.videoEncoders ?? [];
  if (encoders.length === 0) return [['No video', 'none']];
  return [...encoderChoices(encoders), ['Copy stream', 'copy'], ['No video', 'none']];
}

/** The Audio choices; "No audio" only beside video, as a file of sound only must keep its sound. */
export function audioChoices(container: string): Choice[] {
  const format = formatOf(container);
  const choices: Choice[] = [...encoderChoices(format?.audioEncoders ?? []), ['Copy stream', 'copy']];
  return isAudioContainer(container) ? choices : [...choices, ['No audio', 'none']];
}

function offers(choices: readonly Choice[], value: string): boolean {
  return choices.some(([, choice]) => choice === value);
}

/** The codecs for a new container: each kept when the container offers it, else the container's own. */
export function containerChange(current: { videoCodec: string; audioCodec: string }, container: string) {
  const format = formatOf(container);
  const videoCodec = offers(videoChoices(container), current.videoCodec) ? current.videoCodec : format?.videoDefault ?? current.videoCodec;
  const audioCodec = offers(audioChoices(container), current.audioCodec) ? current.audioCodec : format?.audioDefault ?? current.audioCodec;
  return { container, videoCodec, audioCodec };
}

function listed(labels: readonly string[]): string {
  return labels.length < 2 ? labels.join('') : `${labels.slice(0, -1).join(', ')} or ${labels[labels.length - 1]}`;
}

/**
 * Why the codecs do not go with the container, or null when they do. Only a hand-edited
 * or damaged stored preset can hold such a pair: the choices never offer one.
 */
export function codecMismatch(container: string, videoCodec: string, audioCodec: string): string | null {
  const format = formatOf(container);
  if (format === undefined) return 'Unsupported output container.';
  const video = videoChoices(container);
  if (!offers(video, videoCodec)) return `Choose ${listed(video.map(([text]) => text))} for ${format.label} video.`;
  const audio = audioChoices(container);
  if (!offers(audio, audioCodec)) return `Choose ${listed(audio.map(([text]) => text))} for ${format.label} audio.`;
  return null;
}
