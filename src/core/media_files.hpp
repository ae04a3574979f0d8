#pragma once

// Gathering media files from what the user hands over: files, folders, or both. Folders are
// scanned for the extensions the file dialog offers; the probe later tells what each file is.

#include "records.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecast {

inline constexpr std::size_t media_collection_limit = 10000;

// A given regular file (or link to one) is kept whatever its name; a given folder is replaced
// by the media files under it: files before sub-folders, in natural name order. Hidden entries
// are passed over and links to folders never followed. Missing paths, unreadable folders and
// names that are not UTF-8 each count once in `skipped`. Fails with "More than 10000 media
// files were found." when there are more, without scanning further. Relative paths are taken
// from the working folder. Each file is filed under the folder it was found in, relative to
// the given folder's parent (see MediaCollection); a file found twice keeps its first.
Result<MediaCollection> collect_media(const std::vector<std::string>& paths);

// The order of names in a folder: case-insensitive, runs of digits by value ("clip-2" before
// "clip-10"), ties broken byte-wise. True when `left` comes first.
bool natural_less(std::string_view left, std::string_view right);

} // namespace brindlecast
