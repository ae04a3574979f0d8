import { Component, type FunctionComponent } from 'preact';

/**
 * The component re-rendered only when a prop changes identity: in lists of thousands of rows,
 * an update then touches only the rows whose record changed.
 */
export function pure<P extends object>(render: FunctionComponent<P>) {
  return class Pure extends Component<P> {
    shouldComponentUpdate(next: P): boolean {
      const current = this.props as Record<string, unknown>;
      return Object.entries(next).some(([key, value]) => current[key] !== value);
    }

    render(props: P) {
      return render(props);
    }
  };
}
