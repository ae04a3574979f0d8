import { describe, expect, test } from 'vitest';
import { ThumbnailRequests } from '../../src/thumbnails';

/** Requests against a core whose answers the test gives one by one. */
function startRequests(limit: number, listed: Set<string>) {
  const asked: { path: string; answer: (dataUrl: string | null) => void; fail: () => void }[] = [];
  const answers = new Map<string, string | null>();
  const requests = new ThumbnailRequests(
    limit,
    (path) => new Promise((resolve, reject) => asked.push({ path, answer: resolve, fail: () => reject(new Error('gone')) })),
    (path) => listed.has(path),
    (path, dataUrl) => answers.set(path, dataUrl),
  );
  const settled = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { requests, asked, answers, settled, askedPaths: () => asked.map((call) => call.path) };
}

describe('ThumbnailRequests', () => {
  test('asks at most the limit at once, in the order wanted, each path once', async () => {
    const run = startRequests(2, new Set(['a', 'b', 'c', 'd']));
    for (const path of ['a', 'b', 'a', 'c', 'd', 'b']) run.requests.want(path);
    expect(run.askedPaths()).toEqual(['a', 'b']);

    run.asked[1].answer('data:image/jpeg;base64,Qg==');
    await run.settled();
    expect(run.askedPaths()).toEqual(['a', 'b', 'c']);
    run.asked[0].fail();
    run.asked[2].answer(null);
    await run.settled();
    expect(run.askedPaths()).toEqual(['a', 'b', 'c', 'd']);
    expect([...run.answers]).toEqual([['b', 'data:image/jpeg;base64,Qg=='], ['a', null], ['c', null]]);

    run.requests.want('b');
    expect(run.asked).toHaveLength(4);
  });

  test('a path removed from the list before its turn is passed over, and asked again when wanted again', async () => {
    const listed = new Set(['a', 'b', 'c']);
    const run = startRequests(1, listed);
    for (const path of ['a', 'b', 'c']) run.requests.want(path);
    listed.delete('b');
    run.asked[0].answer(null);
    await run.settled();
    expect(run.askedPaths()).toEqual(['a', 'c']);

    listed.add('b');
    run.requests.want('b');
    run.asked[1].answer(null);
    await run.settled();
    expect(run.askedPaths()).toEqual(['a', 'c', 'b']);
  });
});
