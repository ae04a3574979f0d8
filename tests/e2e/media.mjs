// Media for the end-to-end tests, made and read by Debian's FFmpeg tools.
import { execFile } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import { dirname } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

/**
 * Writes a clip of FFmpeg's test sources with a tone; `size` adds a test picture
 * at a low frame rate, so that converting it stays quick.
 */
export async function makeClip(path, { seconds = 1, size } = {}) {
  const picture = size ? ['-f', 'lavfi', '-i', `testsrc=size=${size}:rate=10:duration=${seconds}`] : [];
  const tone = ['-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`];
  await mkdir(dirname(path), { recursive: true });
  await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...picture, ...tone, path]);
  return path;
}

/** The container's format names and each stream as [type, codec, width, height]. */
export async function probe(path) {
  const { stdout } = await run('ffprobe', [
    '-v', 'error',
    '-show_entries', 'format=format_name:stream=codec_type,codec_name,width,height',
    '-of', 'json', path,
  ]);
  const { format, streams } = JSON.parse(stdout);
  return {
    format: format.format_name,
    streams: streams.map((stream) => [stream.codec_type, stream.codec_name, stream.width ?? null, stream.height ?? null]),
  };
}
