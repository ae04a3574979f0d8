import { CircleAlert, ShieldCheck } from 'lucide-preact';

export function Intro() {
  return (
    <section class="intro">
      <div class="eyebrow"><ShieldCheck size={15} /> LOCAL-ONLY MEDIA WORKSPACE</div>
      <h1>Batch media work,<br /><em>without the upload.</em></h1>
      <p>
        Convert audio and video with FFmpeg on this computer. Build a reusable pipeline, choose an output folder,
        and let the private queue run.
      </p>
    </section>
  );
}

/** Shown while the engine check has failed; the core's text stays exactly as it came. */
export function EngineError({ message }: { message: string }) {
  return (
    <section class="engine-error">
      <CircleAlert />
      <div>
        <strong>FFmpeg and FFprobe are required</strong>
        <p>{message}</p>
        <small>
          Set BRINDLECAST_FFMPEG_PATH and BRINDLECAST_FFPROBE_PATH, install both on PATH, or add approved binaries
          during packaging.
        </small>
      </div>
    </section>
  );
}
