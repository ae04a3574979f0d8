/**
 * The arithmetic of a windowed list: a long list keeps in the document only the rows near the
 * view, with the space of the others kept free above and below them. All positions are in
 * pixels from the list's top.
 */

/** A run of rows: from `first` up to, not including, `end`. */
export interface RowRange {
  first: number;
  end: number;
}

/** Where each row starts, from its height: `offsets[i]` for row i, `offsets[count]` the list's height. */
export function rowOffsets(heights: readonly number[]): number[] {
  const offsets = [0];
  for (const height of heights) offsets.push(offsets[offsets.length - 1] + height);
  return offsets;
}

/** The number of rows that end at or above `y`: the index of the row at `y`, or the count past the end. */
function rowsEndingBy(offsets: readonly number[], y: number): number {
  let low = 0;
  let high = offsets.length - 1;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (offsets[middle + 1] <= y) low = middle + 1;
    else high = middle;
  }
  return low;
}

/**
 * The rows that meet the view from `top` to `bottom`. A view wholly above the list gives the
 * empty run at its start, one wholly below it the empty run at its end.
 */
export function rowsInView(offsets: readonly number[], top: number, bottom: number): RowRange {
  const count = offsets.length - 1;
  if (bottom <= 0 || count === 0) return { first: 0, end: 0 };
  const first = rowsEndingBy(offsets, Math.max(0, top));
  const ended = rowsEndingBy(offsets, bottom);
  const end = ended < count && offsets[ended] < bottom ? ended + 1 : ended;
  return { first, end: Math.max(first, end) };
}

/**
 * The rows to keep in the document: the rows in view and `overscan` more on each side. The
 * rows kept now stay while they still cover the view with half the overscan to spare, so
 * that scrolling renders anew only every few rows and never shows a row missing.
 */
export function rowsToRender(current: RowRange | null, inView: RowRange, count: number, overscan: number): RowRange {
  const spare = Math.floor(overscan / 2);
  const covered = current !== null && current.end <= count
    && current.first <= Math.max(0, inView.first - spare) && current.end >= Math.min(count, inView.end + spare);
  if (covered) return current;
  return { first: Math.max(0, inView.first - overscan), end: Math.min(count, inView.end + overscan) };
}

/**
 * The rows of `range`, and the row `focused` with its two neighbours wherever they are: the
 * keyboard's next and previous stops stay in the document while the view is elsewhere.
 */
export function withFocusedRow(range: RowRange, focused: number | null, count: number): number[] {
  const rows = new Set(Array.from({ length: range.end - range.first }, (_, i) => range.first + i));
  if (focused !== null) {
    for (let row = Math.max(0, focused - 1); row <= Math.min(count - 1, focused + 1); row += 1) rows.add(row);
  }
  return [...rows].sort((a, b) => a - b);
}

/** How rendered rows are placed: the space above the first, before each, and below the last. */
export interface Placement {
  before: number;
  gaps: number[];
  after: number;
}

/** Places the rendered `rows` (ascending indices) at their offsets, leaving the others' space free. */
export function placeRows(offsets: readonly number[], rows: readonly number[]): Placement {
  const height = offsets[offsets.length - 1];
  if (rows.length === 0) return { before: 0, gaps: [], after: height };
  const gaps = rows.map((row, i) => (i === 0 ? 0 : offsets[row] - offsets[rows[i - 1] + 1]));
  return { before: offsets[rows[0]], gaps, after: height - offsets[rows[rows.length - 1] + 1] };
}
