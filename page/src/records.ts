// The records that cross the bridge, as the core writes and reads them.

export interface EngineInfo {
  ffmpegVersion: string;
  ffprobeVersion: string;
  hardwareEncoders: string[];
  /** The processors the core may run on; absent from an older core. */
  cores?: number;
}

export interface MediaInfo {
  durationSeconds: number;
  formatName: string;
  width: number | null;
  height: number | null;
  videoCodec: string | null;
  audioCodec: string | null;
  /** Frames per second of the video stream, e.g. 29.97. */
  frameRate: number | null;
  audioChannels: number | null;
  /** Hz. */
  audioSampleRate: number | null;
  /** The whole file's, in bit/s. */
  bitRate: number | null;
  sizeBytes: number;
}

export interface ProgressEvent {
  jobId: string;
  progress: number;
  outTimeSeconds: number;
}
