#include "support.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace brindlecast::test {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "brindlecast-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = fs::canonical(pattern);
}

TempDir::~TempDir()
{
    std::error_code ignored;
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_path, ignored);
}

fs::path write_script(const fs::path& path, const std::string& body)
{
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
}

void write_file(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        ADD_FAILURE() << "could not write " << path;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

ScopedEnv::ScopedEnv(std::string name, const char* value)
    : m_name(std::move(name))
{
    const char* old = std::getenv(m_name.c_str());
    m_had_value = old != nullptr;
    if (old)
        m_old = old;
    if (value)
        setenv(m_name.c_str(), value, 1);
    else
        unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (m_had_value)
        setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

static std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void make_media(const fs::path& path, double seconds, int width, int height, bool with_audio)
{
    std::ostringstream command;
    command << "ffmpeg -nostdin -hide_banner -loglevel error -y";
    if (width > 0)
        command << " -f lavfi -i testsrc=size=" << width << "x" << height << ":rate=25:duration=" << seconds;
    if (with_audio)
        command << " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" << seconds;
    if (width > 0)
        command << " -pix_fmt yuv420p";
    command << " " << shell_quote(path.string()) << " </dev/null";
    ASSERT_EQ(std::system(command.str().c_str()), 0) << command.str();
}

} // namespace brindlecast::test
