import type { ComponentChildren } from 'preact';

interface PanelHeadingProps {
  badge: ComponentChildren;
  title: string;
  children?: ComponentChildren;
}

/** A panel's heading row: badge and title at the left, an optional button at the right. */
export function PanelHeading({ badge, title, children }: PanelHeadingProps) {
  return (
    <div class="panel-heading">
      <div>
        <span>{badge}</span>
        <h2>{title}</h2>
      </div>
      {children}
    </div>
  );
}
