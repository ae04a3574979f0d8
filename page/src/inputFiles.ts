import type { MediaInfo } from './records';
import { mediaSummary } from './summaries';

/** Appends paths not yet listed, keeping each path's first position. */
export function withNewPaths(listed: readonly string[], added: readonly string[]): string[] {
  return [...new Set([...listed, ...added])];
}

/** The added paths that are not listed yet, each once. */
export function unlistedPaths(listed: readonly string[], added: readonly string[]): string[] {
  const known = new Set(listed);
  return [...new Set(added)].filter((path) => !known.has(path));
}

/**
 * The folder of each added path that is not listed yet, taken from `folders` by position
 * (its first one when a path comes twice); a path without one gets "".
 */
export function foldersOfNewPaths(listed: readonly string[], added: readonly string[], folders: readonly string[] = []): Map<string, string> {
  const known = new Set(listed);
  const found = new Map<string, string>();
  added.forEach((path, index) => {
    if (!known.has(path) && !found.has(path)) found.set(path, folders[index] ?? '');
  });
  return found;
}

/** "3 items could not be read", "1 item could not be read", or nothing for none. */
export function skippedMessage(skipped: number): string {
  if (skipped === 0) return '';
  return skipped === 1 ? '1 item could not be read' : `${skipped} items could not be read`;
}

/** A row's small line: what the probe found, the probe's failure, or "Inspecting…" while it runs. */
export function fileSummary(path: string, info: MediaInfo | undefined, probeError: string | undefined): string {
  if (info) return mediaSummary(path, info);
  return probeError === undefined ? 'Inspecting…' : `Unreadable · ${probeError}`;
}

/**
 * The list's length, and how many of its files still wait for their probe: "2,000 files",
 * "2,000 files · inspecting 37", "1 file"; nothing for an empty list. The rows in view show
 * only part of a long list, so this is where all of it is told.
 */
export function listedCount(
  listed: readonly string[], infoByPath: ReadonlyMap<string, unknown>, errorByPath: ReadonlyMap<string, unknown>,
): string {
  if (listed.length === 0) return '';
  const files = `${listed.length.toLocaleString('en-US')} ${listed.length === 1 ? 'file' : 'files'}`;
  const inspecting = listed.filter((path) => !infoByPath.has(path) && !errorByPath.has(path)).length;
  return inspecting === 0 ? files : `${files} · inspecting ${inspecting.toLocaleString('en-US')}`;
}
