import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { thumbnail } from './bridge';
import type { MediaInfo } from './records';
import { ThumbnailRequests } from './thumbnails';

// As many at once as the core has probe workers: one a core, at most four.
const AT_ONCE = Math.min(navigator.hardwareConcurrency || 2, 4);

/**
 * The rows' pictures: each asked for once its row has come into view and its probe has
 * answered, so that pictures never hold up the probes nor cost anything for rows not seen.
 * A null picture means the file has none to show.
 */
export function useThumbnails(inputFiles: readonly string[], mediaInfoByPath: ReadonlyMap<string, MediaInfo>) {
  const [thumbByPath, setThumbByPath] = useState<ReadonlyMap<string, string | null>>(new Map());
  const listed = useMemo(() => new Set(inputFiles), [inputFiles]);
  const current = useRef({ listed, mediaInfoByPath });
  current.current = { listed, mediaInfoByPath };
  // Rows seen whose probe has not answered yet.
  const seenUnprobed = useRef(new Set<string>());

  const requests = useMemo(() => new ThumbnailRequests(
    AT_ONCE,
    (path) => thumbnail(path).then((reply) => reply?.dataUrl ?? null),
    (path) => current.current.listed.has(path),
    (path, dataUrl) => setThumbByPath((shown) => new Map(shown).set(path, dataUrl)),
  ), []);

  // One function for the life of the page, so the file rows need not re-render for it.
  const rowShown = useCallback((path: string) => {
    if (current.current.mediaInfoByPath.has(path)) requests.want(path);
    else seenUnprobed.current.add(path);
  }, []);

  useEffect(() => {
    for (const path of seenUnprobed.current) {
      if (!mediaInfoByPath.has(path)) continue;
      seenUnprobed.current.delete(path);
      requests.want(path);
    }
  }, [mediaInfoByPath]);

  return { thumbByPath, rowShown };
}
