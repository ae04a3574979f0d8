import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { placeRows, rowOffsets, rowsInView, rowsToRender, withFocusedRow, type RowRange } from './listWindow';

/**
 * Keeps in the document only the rows of a long list that are near the window's view: a row in
 * WebKit costs tens of kilobytes, and a list of thousands would hold most of the page's memory.
 * `keys` name the rows in order; a row's height is measured once it is rendered and follows its
 * key, and `estimate` stands for the height of a row not rendered yet. The row holding the
 * focus stays rendered, with its neighbours, wherever the view goes, so that the keyboard
 * never loses its place.
 *
 * The list element (`list`) must hold exactly the rendered rows, in order, and take the returned
 * placement's space above, between and below them; the window scrolls, not the list.
 */
export function useListWindow(keys: readonly string[], estimate: number, overscan: number) {
  const list = useRef<HTMLUListElement>(null);
  const heights = useRef(new Map<string, number>());
  const [measuredTimes, setMeasuredTimes] = useState(0);
  const offsets = useMemo(() => rowOffsets(keys.map((key) => heights.current.get(key) ?? estimate)), [keys, measuredTimes]);
  const [range, setRange] = useState<RowRange>({ first: 0, end: 2 * overscan });
  const focusedKey = useRef<string | null>(null);

  const count = keys.length;
  const focused = focusedKey.current === null ? -1 : keys.indexOf(focusedKey.current);
  const rows = withFocusedRow({ first: Math.min(range.first, count), end: Math.min(range.end, count) }, focused < 0 ? null : focused, count);
  const current = useRef({ keys, offsets, range, rows });
  current.current = { keys, offsets, range, rows };

  /** Notes the height of every rendered row that differs from what was assumed. */
  function measure(): void {
    const element = list.current;
    if (element === null) return;
    let changed = false;
    current.current.rows.forEach((row, i) => {
      const key = current.current.keys[row];
      const height = element.children[i]?.getBoundingClientRect().height;
      if (height !== undefined && height !== (heights.current.get(key) ?? estimate)) {
        heights.current.set(key, height);
        changed = true;
      }
    });
    if (changed) setMeasuredTimes((times) => times + 1);
  }

  /** Renders other rows when the view has moved too near the edge of the rendered ones. */
  function follow(): void {
    const element = list.current;
    if (element === null) return;
    const { keys: shownKeys, offsets: shownOffsets, range: shownRange, rows: shownRows } = current.current;
    const active = document.activeElement;
    const holder = active && element.contains(active)
      ? [...element.children].findIndex((row) => row.contains(active)) : -1;
    focusedKey.current = holder < 0 ? null : shownKeys[shownRows[holder]];
    const top = element.getBoundingClientRect().top;
    const next = rowsToRender(shownRange, rowsInView(shownOffsets, -top, window.innerHeight - top), shownKeys.length, overscan);
    if (next !== shownRange) setRange(next);
  }

  useLayoutEffect(() => {
    measure();
    follow();
  });

  useEffect(() => {
    const resized = () => {
      measure();
      follow();
    };
    window.addEventListener('scroll', follow, { passive: true });
    window.addEventListener('resize', resized);
    return () => {
      window.removeEventListener('scroll', follow);
      window.removeEventListener('resize', resized);
    };
  }, []);

  return { list, rows, placement: placeRows(offsets, rows) };
}
