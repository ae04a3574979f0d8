import { describe, expect, test } from 'vitest';
import { placeRows, rowOffsets, rowsInView, rowsToRender, withFocusedRow, type RowRange } from '../../src/listWindow';

const uniform = (count: number, height = 63) => rowOffsets(Array.from({ length: count }, () => height));

describe('the rows in view', () => {
  test.each<[string, number[], number, number, RowRange]>([
    ['the top screenful', uniform(100), 0, 630, { first: 0, end: 10 }],
    ['rows cut at both edges count', uniform(100), 100, 200, { first: 1, end: 4 }],
    ['a row ending at the top and one starting at the bottom do not', uniform(100), 126, 252, { first: 2, end: 4 }],
    ['rows of several heights', rowOffsets([63, 120, 63, 63]), 100, 190, { first: 1, end: 3 }],
    ['fewer rows than a screen', uniform(3), -300, 700, { first: 0, end: 3 }],
    ['the view above the list', uniform(100), -900, -20, { first: 0, end: 0 }],
    ['the view below the list', uniform(100), 6400, 7300, { first: 100, end: 100 }],
    ['scrolled to the end', uniform(2000), 126000 - 860, 126000, { first: 1986, end: 2000 }],
    ['an empty list', uniform(0), 0, 860, { first: 0, end: 0 }],
  ])('%s', (_case, offsets, top, bottom, expected) => {
    expect(rowsInView(offsets, top, bottom)).toEqual(expected);
  });
});

describe('the rows to render', () => {
  const kept = { first: 100, end: 167 };
  test.each<[string, RowRange | null, RowRange, number, RowRange]>([
    ['the first time: the view and the overscan on each side', null, { first: 40, end: 57 }, 2000, { first: 15, end: 82 }],
    ['the overscan stops at the list\'s edges', null, { first: 3, end: 20 }, 30, { first: 0, end: 30 }],
    ['fewer rows than a screen', null, { first: 0, end: 5 }, 5, { first: 0, end: 5 }],
    ['scrolled to the end', null, { first: 1986, end: 2000 }, 2000, { first: 1961, end: 2000 }],
    ['an empty list', null, { first: 0, end: 0 }, 0, { first: 0, end: 0 }],
    ['a view that moved too near the top of the rendered rows', kept, { first: 111, end: 128 }, 2000, { first: 86, end: 153 }],
    ['a view that moved too near the bottom', kept, { first: 140, end: 157 }, 2000, { first: 115, end: 182 }],
    ['the list shrank below the rendered rows while scrolled', kept, { first: 10, end: 10 }, 10, { first: 0, end: 10 }],
    ['the list shrank into the rendered rows', kept, { first: 130, end: 140 }, 140, { first: 105, end: 140 }],
  ])('%s', (_case, current, inView, count, expected) => {
    expect(rowsToRender(current, inView, count, 25)).toEqual(expected);
  });

  test('rows that still cover the view with half the overscan to spare are kept as they are', () => {
    for (const inView of [{ first: 112, end: 129 }, { first: 130, end: 155 }]) {
      expect(rowsToRender(kept, inView, 2000, 25)).toBe(kept);
    }
    expect(rowsToRender(kept, { first: 130, end: 155 }, 167, 25)).toBe(kept);
  });
});

describe('placing the rendered rows', () => {
  // Heights 62, 63, 64, ... so that each offset tells which rows it adds up.
  const offsets = rowOffsets(Array.from({ length: 40 }, (_, i) => 62 + i));

  test.each<[string, RowRange, number | null, number[]]>([
    ['a run of rows', { first: 10, end: 13 }, null, [10, 11, 12]],
    ['the focused row inside the run', { first: 10, end: 13 }, 11, [10, 11, 12]],
    ['the focused row and its neighbours above the run', { first: 10, end: 13 }, 3, [2, 3, 4, 10, 11, 12]],
    ['the focused row next to the run', { first: 10, end: 13 }, 13, [10, 11, 12, 13, 14]],
    ['the focused row last in the list', { first: 10, end: 13 }, 39, [10, 11, 12, 38, 39]],
    ['the focused row first in the list', { first: 10, end: 13 }, 0, [0, 1, 10, 11, 12]],
    ['nothing rendered', { first: 0, end: 0 }, null, []],
  ])('%s: each row at its offset, the list its full height', (_case, range, focused, rows) => {
    expect(withFocusedRow(range, focused, 40)).toEqual(rows);
    const { before, gaps, after } = placeRows(offsets, rows);
    let y = before;
    rows.forEach((row, i) => {
      y += gaps[i];
      expect(y).toBe(offsets[row]);
      y += offsets[row + 1] - offsets[row];
    });
    expect(y + after).toBe(offsets[40]);
  });
});
