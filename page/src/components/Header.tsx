import { Check, CircleAlert } from 'lucide-preact';
import type { EngineInfo } from '../records';

interface HeaderProps {
  engineInfo: EngineInfo | null;
  engineError: string;
}

function EngineStatus({ engineInfo, engineError }: HeaderProps) {
  if (engineInfo) {
    return <div class="engine-status ready"><Check size={15} /> FFmpeg ready</div>;
  }
  if (engineError) {
    return <div class="engine-status"><CircleAlert size={15} /> FFmpeg unavailable</div>;
  }
  return <div class="engine-status">Checking engine…</div>;
}

export function Header(props: HeaderProps) {
  return (
    <header class="app-header">
      <div class="brand">
        <div class="brand-mark"><span /><span /><span /></div>
        <span>Brindlecast <small>Desktop</small></span>
      </div>
      <EngineStatus {...props} />
    </header>
  );
}
