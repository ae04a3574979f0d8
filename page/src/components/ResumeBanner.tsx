import { Play, X } from 'lucide-preact';
import { filesLeftText } from '../batchStore';

interface ResumeBannerProps {
  filesLeft: number;
  /** Resume waits for the engine to be ready. */
  resumeEnabled: boolean;
  onResume: () => void;
  onDiscard: () => void;
}

/** Offers to take up the batch that an earlier run left unfinished. */
export function ResumeBanner({ filesLeft, resumeEnabled, onResume, onDiscard }: ResumeBannerProps) {
  return (
    <section class="resume-banner" aria-label="Unfinished batch">
      <p>{filesLeftText(filesLeft)}</p>
      <button disabled={!resumeEnabled} onClick={onResume}><Play size={15} /> Resume</button>
      <button onClick={onDiscard}><X size={15} /> Discard</button>
    </section>
  );
}
