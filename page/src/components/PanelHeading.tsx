import type { ComponentChildren } from 'preact';

interface PanelHeadingProps {
  badge: ComponentChildren;
  title: string;
  /** A short line after the title, such as a count; nothing for an empty one. */
  note?: string;
  children?: ComponentChildren;
}

/** A panel's heading row: badge, title and note at the left, an optional button at the right. */
export function PanelHeading({ badge, title, note, children }: PanelHeadingProps) {
  return (
    <div class="panel-heading">
      <div>
        <span>{badge}</span>
        <h2>{title}</h2>
        {note && <small class="panel-note">{note}</small>}
      </div>
      {children}
    </div>
  );
}
