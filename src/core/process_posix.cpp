// Child processes on POSIX: posix_spawn with file actions, every descriptor we create
// marked close-on-exec, and a waiter that never holds the lock that kill() needs.

#include "process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brindlecast {

std::string os_error_text(int error_number)
{
    // strerrordesc_np is the C-locale text: the shell's setlocale() must not translate it.
    const char* description = strerrordesc_np(error_number);
    std::string text = description ? description : "Unknown error " + std::to_string(error_number);
    return text + " (os error " + std::to_string(error_number) + ")";
}

bool is_regular_file(const std::string& path)
{
    // A NUL byte cannot stand in a path: the system would read only what comes before it.
    struct stat status;
    return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &status) == 0
        && S_ISREG(status.st_mode);
}

// FileDescriptor

FileDescriptor::FileDescriptor(int fd)
    : m_fd(fd)
{
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : m_fd(other.m_fd)
{
    other.m_fd = -1;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        reset();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

FileDescriptor::~FileDescriptor() { reset(); }

void FileDescriptor::reset()
{
    if (m_fd >= 0)
        ::close(m_fd); // Not retried on EINTR: on Linux the descriptor is gone either way.
    m_fd = -1;
}

namespace {

// A close-on-exec descriptor numbered 3 or above, so that a file action moving it onto a
// standard stream can never overwrite another one that is still to be moved.
Result<FileDescriptor> above_standard_streams(int fd)
{
    FileDescriptor owned(fd);
    if (fd > STDERR_FILENO)
        return owned;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
        return failure(os_error_text(errno));
    return FileDescriptor(moved);
}

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

Result<Pipe> make_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return failure(os_error_text(errno));
    auto read = above_standard_streams(ends[0]);
    auto write = above_standard_streams(ends[1]);
    if (!read)
        return failure(read.error());
    if (!write)
        return failure(write.error());
    return Pipe { std::move(*read), std::move(*write) };
}

// Owns the spawn attribute objects so that every exit path destroys them.
class SpawnSetup {
public:
    SpawnSetup()
    {
        m_actions_ok = ::posix_spawn_file_actions_init(&m_actions) == 0;
        m_attributes_ok = ::posix_spawnattr_init(&m_attributes) == 0;
    }
    ~SpawnSetup()
    {
        if (m_actions_ok)
            ::posix_spawn_file_actions_destroy(&m_actions);
        if (m_attributes_ok)
            ::posix_spawnattr_destroy(&m_attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ready() const { return m_actions_ok && m_attributes_ok; }
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;

private:
    bool m_actions_ok = false;
    bool m_attributes_ok = false;
};

// The bridge tool blocks SIGTERM/SIGINT in its threads and ignores SIGPIPE; none of that
// may reach FFmpeg, which must stay killable and stoppable as usual.
int reset_child_signals(posix_spawnattr_t& attributes)
{
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    if (int error = ::posix_spawnattr_setsigmask(&attributes, &empty))
        return error;
    if (int error = ::posix_spawnattr_setsigdefault(&attributes, &defaults))
        return error;
    return ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Adds the file action for one standard stream; for a pipe, keeps our end in `ours`.
Result<void> plan_stream(posix_spawn_file_actions_t& actions, Stream stream, int target, FileDescriptor& ours,
                         std::vector<FileDescriptor>& child_ends)
{
    switch (stream) {
    case Stream::Inherit:
        return {};
    case Stream::Null: {
        int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        if (int error = ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0))
            return failure(os_error_text(error));
        return {};
    }
    case Stream::Pipe: {
        auto pipe = make_pipe();
        if (!pipe)
            return failure(pipe.error());
        bool child_reads = target == STDIN_FILENO;
        FileDescriptor& child_end = child_reads ? pipe->read : pipe->write;
        // dup2 onto the standard stream clears close-on-exec on the copy only.
        if (int error = ::posix_spawn_file_actions_adddup2(&actions, child_end.get(), target))
            return failure(os_error_text(error));
        ours = std::move(child_reads ? pipe->write : pipe->read);
        child_ends.push_back(std::move(child_end));
        return {};
    }
    }
    return {};
}

ExitStatus decode_status(int status)
{
    if (WIFEXITED(status))
        return ExitStatus { true, WEXITSTATUS(status) };
    return ExitStatus { false, WIFSIGNALED(status) ? WTERMSIG(status) : 0 };
}

} // namespace

// ChildProcess

ChildProcess::ChildProcess(pid_t pid, FileDescriptor in, FileDescriptor out, FileDescriptor err)
    : m_pid(pid)
    , m_stdin(std::move(in))
    , m_stdout(std::move(out))
    , m_stderr(std::move(err))
{
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ProcessSpec& launch)
{
    // The system reads each item up to its first NUL byte: refuse rather than run another
    // program or pass a shortened argument.
    auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    if (has_nul(launch.program) || std::ranges::any_of(launch.arguments, has_nul))
        return failure(os_error_text(EINVAL));

    SpawnSetup setup;
    if (!setup.ready())
        return failure(os_error_text(ENOMEM));
    if (int error = reset_child_signals(setup.m_attributes))
        return failure(os_error_text(error));

    FileDescriptor in, out, err;
    std::vector<FileDescriptor> child_ends; // closed in the parent once the child has them
    if (auto planned = plan_stream(setup.m_actions, launch.in, STDIN_FILENO, in, child_ends); !planned)
        return failure(planned.error());
    if (auto planned = plan_stream(setup.m_actions, launch.out, STDOUT_FILENO, out, child_ends); !planned)
        return failure(planned.error());
    if (auto planned = plan_stream(setup.m_actions, launch.err, STDERR_FILENO, err, child_ends); !planned)
        return failure(planned.error());

    std::vector<char*> argv;
    argv.reserve(launch.arguments.size() + 2);
    argv.push_back(const_cast<char*>(launch.program.c_str()));
    for (const auto& argument : launch.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // A name without a slash is looked up on PATH; glibc reports exec failures here too.
    pid_t pid = -1;
    bool bare_name = launch.program.find('/') == std::string::npos;
    int error = bare_name
        ? ::posix_spawnp(&pid, launch.program.c_str(), &setup.m_actions, &setup.m_attributes, argv.data(), environ)
        : ::posix_spawn(&pid, launch.program.c_str(), &setup.m_actions, &setup.m_attributes, argv.data(), environ);
    if (error)
        return failure(os_error_text(error));
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(in), std::move(out), std::move(err)));
}

ChildProcess::~ChildProcess()
{
    m_stdin.reset();
    m_stdout.reset();
    m_stderr.reset();
    std::lock_guard lock(m_mutex);
    if (m_reaped)
        return;
    ::kill(m_pid, SIGKILL);
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
}

FileDescriptor ChildProcess::take_stdin() { return std::move(m_stdin); }
FileDescriptor ChildProcess::take_stdout() { return std::move(m_stdout); }
FileDescriptor ChildProcess::take_stderr() { return std::move(m_stderr); }

Result<ExitStatus> ChildProcess::wait()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_reaped)
            return m_status;
    }
    // Wait without reaping, so the pid stays ours (and kill() safe) until we hold the lock.
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR)
            return failure(os_error_text(errno));
    }
    std::lock_guard lock(m_mutex);
    if (m_reaped)
        return m_status;
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) { }
    if (reaped < 0)
        return failure(os_error_text(errno));
    m_reaped = true;
    m_status = decode_status(status);
    return m_status;
}

Result<void> ChildProcess::kill()
{
    std::lock_guard lock(m_mutex);
    if (m_reaped)
        return {};
    if (::kill(m_pid, SIGKILL) != 0)
        return failure(os_error_text(errno));
    return {};
}

// Captured runs

Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& arguments)
{
    auto child = ChildProcess::spawn({ program, arguments, Stream::Null, Stream::Pipe, Stream::Pipe });
    if (!child)
        return failure(child.error());

    CapturedRun run;
    std::array<FileDescriptor, 2> streams { (*child)->take_stdout(), (*child)->take_stderr() };
    std::array<std::string*, 2> sinks { &run.out, &run.err };
    std::array<char, 65536> buffer;
    // Both pipes are drained together: a child that fills one while we block on the
    // other would otherwise never finish.
    while (streams[0].valid() || streams[1].valid()) {
        std::array<pollfd, 2> watched {};
        for (std::size_t i = 0; i < 2; ++i)
            watched[i] = { streams[i].valid() ? streams[i].get() : -1, POLLIN, 0 };
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return failure(os_error_text(errno));
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (!streams[i].valid() || watched[i].revents == 0)
                continue;
            ssize_t count = ::read(streams[i].get(), buffer.data(), buffer.size());
            if (count > 0)
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(count));
            else if (count == 0 || (errno != EINTR && errno != EAGAIN))
                streams[i].reset();
        }
    }
    auto status = (*child)->wait();
    if (!status)
        return failure(status.error());
    run.status = *status;
    return run;
}

// Text

std::string decode_utf8_lossy(std::string_view bytes)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t size = bytes.size();
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    auto continuation = [&](std::size_t at) { return at < size && (byte(at) & 0xC0) == 0x80; };

    while (i < size) {
        unsigned char lead = byte(i);
        if (lead < 0x80) {
            text += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte (Unicode table 3-7).
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        // One U+FFFD per maximal ill-formed subpart, as the Unicode standard recommends.
        std::size_t valid = 1;
        if (length > 0 && i + 1 < size && byte(i + 1) >= low && byte(i + 1) <= high) {
            valid = 2;
            while (valid < length && continuation(i + valid))
                ++valid;
        }
        if (length > 0 && valid == length)
            text.append(bytes.substr(i, length));
        else
            text.append(replacement);
        i += valid;
    }
    return text;
}

} // namespace brindlecast
