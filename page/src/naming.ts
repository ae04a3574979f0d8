/** The last piece of a path split at "/" and "\"; an empty piece (a trailing separator) is replaced. */
function lastPiece(path: string, whenEmpty: string): string {
  return path.split(/[/\\]/).pop() || whenEmpty;
}

/** The name shown for a path: its last piece, or the whole path when that is empty. */
export function fileNameOf(path: string): string {
  return lastPiece(path, path);
}

function candidatePath(folder: string, separator: string, base: string, extension: string, retry: number): string {
  const suffix = retry === 0 ? '' : `-${retry + 1}`;
  return `${folder}${separator}${base}${suffix}.${extension}`;
}

/**
 * The output path for an input in the chosen folder, kept apart from every path
 * already in `usedPaths` and from the input itself; the result is added to `usedPaths`.
 * The file system is not consulted: the core avoids existing files on its own.
 */
export function outputPathFor(inputPath: string, outputDir: string, extension: string, usedPaths: Set<string>): string {
  const separator = inputPath.includes('\\') ? '\\' : '/';
  const fileName = lastPiece(inputPath, 'output');
  const dot = fileName.lastIndexOf('.');
  const base = dot === -1 ? fileName : fileName.slice(0, dot);
  const folder = outputDir.replace(/[/\\]$/, '');
  let retry = 0;
  let candidate = candidatePath(folder, separator, base, extension, retry);
  while (usedPaths.has(candidate) || candidate === inputPath) {
    retry += 1;
    candidate = candidatePath(folder, separator, base, extension, retry);
  }
  usedPaths.add(candidate);
  return candidate;
}

/**
 * The output folder joined with a folder given relative to it, its parts split at "/".
 * Empty, "." and ".." parts are left out, so the result never leaves the output folder.
 */
export function withSubfolder(outputDir: string, relativeFolder: string): string {
  const parts = relativeFolder.split('/').filter((part) => part !== '' && part !== '.' && part !== '..');
  if (parts.length === 0) return outputDir;
  return [outputDir.replace(/\/+$/, ''), ...parts].join('/');
}
