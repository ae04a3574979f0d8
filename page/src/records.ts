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
}

export interface ProgressEvent {
  jobId: string;
  progress: number;
  outTimeSeconds: number;
}
