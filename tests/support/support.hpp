#pragma once

// Helpers shared by the core's tests: scratch folders, fake tools, generated media.

#include <filesystem>
#include <string>

namespace brindlecast::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Writes a /bin/sh script with the given body and makes it executable.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Sets or clears an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value); // nullptr clears
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    bool m_had_value;
    std::string m_old;
};

// Generates a clip with the real FFmpeg from lavfi sources. Audio is a sine tone, video a
// test pattern; width 0 means audio only. Fails the test on error.
void make_media(const std::filesystem::path& path, double seconds, int width = 320, int height = 240,
                bool with_audio = true);

} // namespace brindlecast::test
