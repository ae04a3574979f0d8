#pragma once

// How a job reads a path as written: its parent, its file name, and the name's stem and
// extension. A trailing separator or an inner "." does not make a component.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindlecast {

struct PathParts {
    // Everything before the last component; none for an empty path or the root itself.
    // A bare name has the empty parent.
    std::optional<std::string> parent;
    // The last component, unless it is "." or "..".
    std::optional<std::string> file_name;
};

PathParts split_path(std::string_view path);

struct NameParts {
    std::string_view stem;
    // After the last dot; a name whose only dot is its first character has none.
    std::optional<std::string_view> extension;
};

NameParts split_extension(std::string_view file_name);

// Whether any directory entry stands at the path, without following a final symbolic link:
// a dangling link counts.
bool entry_exists(const std::filesystem::path& path);

} // namespace brindlecast
