/*
 * Takes paths and names apart purely as text; only entry_exists() asks the file system.
 */
#include "paths.hpp"

#include <sys/stat.h>
#include <vector>

namespace brindlecast {

PathParts split_path(std::string_view path)
{
    bool rooted = path.starts_with('/');
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view component = path.substr(start, end - start);
        // A leading "." of a relative path is kept: "./clip.mp4" lives in ".".
        bool kept_current = component == "." && start == 0;
        // Empty pieces come from leading, doubled or trailing slashes: "/a//b/./" leaves "a" and
        // "b".
        if (!component.empty() && (component != "." || kept_current))
            components.push_back(component);
        start = end + 1;
    }
    if (components.empty())
        return {};

    // "/a/b.mp4" gets the parent "/a", "/b.mp4" gets "/" and "b.mp4" the empty one.
    std::string parent = rooted ? "/" : "";
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        if (i > 0)
            parent += '/';
        parent += components[i];
    }
    std::string_view last = components.back();
    PathParts parts{parent, std::nullopt};
    if (last != "." && last != "..")
        parts.file_name = std::string(last);
    return parts;
}

// Both parts are views into `file_name`, whose characters must outlive them.
NameParts split_extension(std::string_view file_name)
{
    std::size_t dot = file_name.rfind('.');
    // ".profile" is all stem, "a.tar.gz" splits into "a.tar" and "gz", and "clip." has an empty
    // extension rather than none.
    if (dot == std::string_view::npos || dot == 0)
        return {file_name, std::nullopt};
    return {file_name.substr(0, dot), file_name.substr(dot + 1)};
}

bool entry_exists(const std::filesystem::path& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

} // namespace brindlecast
