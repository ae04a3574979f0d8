// Gathering media files from files and folders, in the order a person reads a folder.

#include "media_files.hpp"

#include "process.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

namespace brindlecast {

namespace {

namespace fs = std::filesystem;

// The extensions the file dialog's "Audio and video" filter offers.
constexpr std::string_view media_extensions[] = { "mp4", "mov", "mkv", "webm", "avi", "m4v", "wmv", "mpg",
                                                  "mpeg", "ts", "m2ts", "mts", "3gp", "flv", "mp3", "wav",
                                                  "flac", "m4a", "aac", "ogg", "opus", "oga", "mka", "wma",
                                                  "aif", "aiff" };

char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool has_media_extension(std::string_view name)
{
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    std::string extension(name.substr(dot + 1));
    std::ranges::transform(extension, extension.begin(), lower_ascii);
    return std::ranges::find(media_extensions, extension) != std::end(media_extensions);
}

// A name reaches the page as JSON text, so only a name that is valid UTF-8 arrives unchanged.
bool is_valid_utf8(std::string_view name)
{
    return decode_utf8_lossy(name) == name;
}

// The digit run at the start of `text`, taken off it.
std::string_view take_digits(std::string_view& text)
{
    auto end = std::ranges::find_if_not(text, is_digit) - text.begin();
    auto digits = text.substr(0, static_cast<std::size_t>(end));
    text.remove_prefix(digits.size());
    return digits;
}

// Compares two digit runs by value, whatever their leading zeros.
int compare_numbers(std::string_view left, std::string_view right)
{
    left.remove_prefix(std::min(left.find_first_not_of('0'), left.size()));
    right.remove_prefix(std::min(right.find_first_not_of('0'), right.size()));
    if (left.size() != right.size())
        return left.size() < right.size() ? -1 : 1;
    return left.compare(right) < 0 ? -1 : (left == right ? 0 : 1);
}

int natural_compare(std::string_view left, std::string_view right)
{
    while (!left.empty() && !right.empty()) {
        if (is_digit(left.front()) && is_digit(right.front())) {
            if (int order = compare_numbers(take_digits(left), take_digits(right)))
                return order;
            continue;
        }
        auto a = static_cast<unsigned char>(lower_ascii(left.front()));
        auto b = static_cast<unsigned char>(lower_ascii(right.front()));
        if (a != b)
            return a < b ? -1 : 1;
        left.remove_prefix(1);
        right.remove_prefix(1);
    }
    return left.empty() ? (right.empty() ? 0 : -1) : 1;
}

// The path made absolute against the working folder, without "." and empty pieces. ".." is
// kept: going up past a link lexically would name another place.
std::string absolute_path(const std::string& given)
{
    std::error_code error;
    auto absolute = fs::absolute(given, error);
    if (error)
        return {};
    fs::path tidy = "/";
    for (const auto& piece : absolute.relative_path()) {
        if (!piece.empty() && piece != ".")
            tidy /= piece;
    }
    return tidy.string();
}

// The name a given folder's files are filed under: its last component as written, or the
// real folder's name where the path ends in ".." (which names no folder of its own). Empty
// for the root.
std::string folder_name(const fs::path& folder)
{
    fs::path name = folder.filename();
    if (name != "..")
        return name.string();
    std::error_code error;
    return fs::canonical(folder, error).filename().string();
}

std::string joined(const std::string& relative, const std::string& name)
{
    return relative.empty() ? name : relative + "/" + name;
}

class Collector {
public:
    Result<void> add(const std::string& given)
    {
        auto path = absolute_path(given);
        std::error_code error;
        auto status = path.empty() ? fs::file_status() : fs::status(path, error);
        if (!error && fs::is_regular_file(status))
            return keep(path, "");
        if (!error && fs::is_directory(status))
            return scan(path, folder_name(path));
        ++m_found.skipped;
        return {};
    }

    MediaCollection take() { return std::move(m_found); }

private:
    Result<void> keep(const std::string& path, const std::string& relative)
    {
        if (m_seen.contains(path))
            return {};
        if (m_found.files.size() == media_collection_limit)
            return failure("More than " + std::to_string(media_collection_limit) + " media files were found.");
        m_seen.insert(path);
        m_found.files.push_back(path);
        m_found.relativeFolders.push_back(relative);
        return {};
    }

    // Reads the folder whole first: a folder that fails half-way counts as unreadable.
    // `relative` is where the folder sits below the given folder's parent.
    Result<void> scan(const fs::path& folder, const std::string& relative)
    {
        std::vector<std::string> files, folders;
        std::error_code error;
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            auto name = entry->path().filename().string();
            if (name.starts_with('.'))
                continue;
            if (!is_valid_utf8(name)) {
                ++m_found.skipped;
                continue;
            }
            std::error_code status_error;
            auto own = entry->symlink_status(status_error);
            if (fs::is_directory(own))
                folders.push_back(std::move(name));
            else if (has_media_extension(name) && fs::is_regular_file(entry->status(status_error)))
                files.push_back(std::move(name));
        }
        if (error) {
            ++m_found.skipped;
            return {};
        }
        std::ranges::sort(files, natural_less);
        std::ranges::sort(folders, natural_less);
        for (const auto& name : files) {
            if (auto kept = keep((folder / name).string(), relative); !kept)
                return kept;
        }
        for (const auto& name : folders) {
            if (auto scanned = scan(folder / name, joined(relative, name)); !scanned)
                return scanned;
        }
        return {};
    }

    MediaCollection m_found;
    std::unordered_set<std::string> m_seen;
};

} // namespace

bool natural_less(std::string_view left, std::string_view right)
{
    int order = natural_compare(left, right);
    return order != 0 ? order < 0 : left < right;
}

Result<MediaCollection> collect_media(const std::vector<std::string>& paths)
{
    Collector collector;
    for (const auto& path : paths) {
        if (auto added = collector.add(path); !added)
            return failure(added.error());
    }
    return collector.take();
}

} // namespace brindlecast
