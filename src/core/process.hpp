#pragma once

// Child processes: an argument vector (never a shell), each standard stream inherited, null
// or piped, no descriptor of ours leaking into the child, and no child outliving us.

#include "result.hpp"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace brindlecast {

enum class Stream { Inherit, Null, Pipe };

struct ProcessLaunch {
    // A path, or a bare name resolved against PATH at launch.
    std::string program;
    std::vector<std::string> arguments; // without argv[0]
    // The child's signal mask is emptied and SIGTERM, SIGINT and SIGPIPE get their default
    // action, whatever the calling thread blocks or ignores.
    Stream in = Stream::Null;
    Stream out = Stream::Null;
    Stream err = Stream::Null;
};

struct ExitStatus {
    bool exited = false; // false: ended by a signal
    int code = 0;        // exit code when exited, signal number otherwise
    bool success() const { return exited && code == 0; }
};

// An owned file descriptor, closed on destruction.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd);
    FileDescriptor(FileDescriptor&&) noexcept;
    FileDescriptor& operator=(FileDescriptor&&) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset();

private:
    int m_fd = -1;
};

// A started child. kill() may be called from any thread; once wait() has reaped the
// child, kill() does nothing, so a recycled pid is never signalled.
class ChildProcess {
public:
    // Launch failures read "<system description> (os error <number>)"; a program or argument
    // holding a NUL byte is refused as "Invalid argument (os error 22)". The child is killed
    // when the calling thread ends, so that no child outlives the program however it ends:
    // spawn from a thread that waits for the child (or lives longer).
    static Result<std::unique_ptr<ChildProcess>> spawn(const ProcessLaunch&);

    ~ChildProcess(); // kills and reaps a child that was never waited for

    pid_t pid() const { return m_pid; }
    // Hands over our end of a piped stream (the write end for standard input, the read end
    // for the outputs); empty when not piped or already taken. Call from the owning thread.
    FileDescriptor take_stdin();
    FileDescriptor take_stdout();
    FileDescriptor take_stderr();

    // Blocks until the child ends and reaps it; later calls give the same status. kill()
    // from another thread is not held up while this waits.
    Result<ExitStatus> wait();
    Result<void> kill(); // SIGKILL; failure reads "<system description> (os error <number>)"
    // SIGSTOP and SIGCONT: the child stops where it is and later goes on. A stopped child
    // still ends on kill(). Same failures and threads as kill().
    Result<void> stop();
    Result<void> resume();

private:
    ChildProcess(pid_t, FileDescriptor in, FileDescriptor out, FileDescriptor err);
    Result<void> send(int signal_number); // nothing once reaped

    std::mutex m_mutex; // guards m_reaped and m_status against kill()
    pid_t m_pid;
    bool m_reaped = false;
    ExitStatus m_status;
    FileDescriptor m_stdin;
    FileDescriptor m_stdout;
    FileDescriptor m_stderr;
};

struct CapturedRun {
    ExitStatus status;
    std::string out; // raw bytes
    std::string err; // raw bytes
};

// Runs to the end with standard input on the null device, both outputs captured
// to their end without deadlock.
Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& arguments);

// Writes every byte to the descriptor, again after an interruption: 0, or the error number
// of the write that failed. Inline, for the probe helper links nothing of the core.
inline int write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        if (written == 0)
            return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// Writes every byte to a pipe, waiting while it is full. A reading end that has closed gives
// "Broken pipe (os error 32)"; SIGPIPE is never raised. Any thread.
Result<void> write_to_pipe(const FileDescriptor& pipe, std::string_view bytes);

// Reads what the pipe holds, waiting until something comes or `deadline` passes: some bytes,
// none at the end of the stream, or an error ("Connection timed out (os error 110)" past the
// deadline). Any thread.
Result<std::string> read_from_pipe(const FileDescriptor& pipe, std::chrono::steady_clock::time_point deadline);

// Where spawning looks for `program`, in order: the program itself when it holds a "/", else
// each PATH entry joined with it (an empty entry is the working folder, "./"; without PATH,
// /bin and /usr/bin).
std::vector<std::string> search_places(const std::string& program);

// "<strerror> (os error <errno>)"
std::string os_error_text(int error_number);

// Whether the path names an existing regular file, symbolic links followed; a directory, a
// missing or empty path, or a status that cannot be read gives false.
bool is_regular_file(const std::string& path);

// The size in bytes of the regular file at `path` as is_regular_file() finds it; nullopt when
// is_regular_file() is false.
std::optional<std::uint64_t> regular_file_size(const std::string& path);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

} // namespace brindlecast
