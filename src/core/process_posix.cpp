// Child processes on POSIX: vfork and exec with the parent-death signal set in between, every
// descriptor we create marked close-on-exec, and a waiter that never holds the lock that
// kill() needs.

#include "process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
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

std::optional<std::uint64_t> regular_file_size(const std::string& path)
{
    // A NUL byte cannot stand in a path: the system would read only what comes before it.
    struct stat status;
    if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &status) != 0
        || !S_ISREG(status.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

bool is_regular_file(const std::string& path) { return regular_file_size(path).has_value(); }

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

// Everything the child does between vfork and exec, prepared by the parent: the child of a
// threaded process may only make async-signal-safe calls, so it allocates nothing.
struct ChildPlan {
    std::vector<char*> argv;
    std::vector<std::string> candidates; // the program, or each place on PATH for a bare name
    std::array<Stream, 3> streams {};
    std::array<int, 3> pipe_ends { -1, -1, -1 }; // the child's end of each piped stream
    pid_t parent = 0;
    int error_report = -1; // written with errno when no exec succeeds
};

[[noreturn]] void report_and_exit(int report, int error)
{
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) { }
    ::_exit(127);
}

// The child's standard stream `target` from the plan; an errno on failure.
int connect_stream(const ChildPlan& plan, int target)
{
    switch (plan.streams[target]) {
    case Stream::Inherit:
        return 0;
    case Stream::Pipe:
        // The copy loses close-on-exec; the pipe end itself is above 2, so never a target.
        return ::dup2(plan.pipe_ends[target], target) < 0 ? errno : 0;
    case Stream::Null: {
        int fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (fd < 0)
            return errno;
        if (fd != target) {
            int copied = ::dup2(fd, target);
            int error = errno;
            ::close(fd);
            if (copied < 0)
                return error;
        }
        return 0;
    }
    }
    return 0;
}

// Runs in the child. Handlers of the parent's (and SIGTERM, SIGINT, SIGPIPE, which the bridge
// tool blocks or ignores) go back to their default actions before the signal mask, blocked
// across vfork, is emptied.
[[noreturn]] void become_program(const ChildPlan& plan)
{
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction action {};
        if (::sigaction(signal_number, nullptr, &action) != 0)
            continue;
        bool handled = (action.sa_flags & SA_SIGINFO) || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
        bool reset = signal_number == SIGTERM || signal_number == SIGINT || signal_number == SIGPIPE;
        if (handled || reset) {
            struct sigaction defaults {};
            defaults.sa_handler = SIG_DFL;
            ::sigaction(signal_number, &defaults, nullptr);
        }
    }
    // The engine dies with the thread that started it, however the program ends; a parent
    // that died before this line would never send the signal, so look.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        report_and_exit(plan.error_report, errno);
    if (::getppid() != plan.parent)
        ::_exit(127);
    for (int target : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO }) {
        if (int error = connect_stream(plan, target))
            report_and_exit(plan.error_report, error);
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    // As a PATH search does: a place where the name is missing or not permitted is passed over.
    int error = ENOENT;
    bool denied = false;
    for (const std::string& candidate : plan.candidates) {
        ::execve(candidate.c_str(), plan.argv.data(), environ);
        error = errno;
        denied = denied || error == EACCES;
        if (error != ENOENT && error != ENOTDIR && error != EACCES)
            break;
    }
    report_and_exit(plan.error_report, denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

// Reads the errno that a child which could not exec sends; 0 once the report pipe closes
// without one (exec closed it).
int launch_error(int report)
{
    int error = 0;
    ssize_t count;
    while ((count = ::read(report, &error, sizeof error)) < 0 && errno == EINTR) { }
    return count == static_cast<ssize_t>(sizeof error) ? error : 0;
}

ExitStatus decode_status(int status)
{
    if (WIFEXITED(status))
        return ExitStatus { true, WEXITSTATUS(status) };
    return ExitStatus { false, WIFSIGNALED(status) ? WTERMSIG(status) : 0 };
}

} // namespace

std::vector<std::string> search_places(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return { program };
    const char* path = std::getenv("PATH");
    std::string_view places = path ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    for (std::size_t start = 0; start <= places.size();) {
        std::size_t end = std::min(places.find(':', start), places.size());
        std::string_view folder = places.substr(start, end - start);
        candidates.push_back(folder.empty() ? "./" + program : std::string(folder) + "/" + program);
        start = end + 1;
    }
    return candidates;
}

// ChildProcess

ChildProcess::ChildProcess(pid_t pid, FileDescriptor in, FileDescriptor out, FileDescriptor err)
    : m_pid(pid)
    , m_stdin(std::move(in))
    , m_stdout(std::move(out))
    , m_stderr(std::move(err))
{
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ProcessLaunch& launch)
{
    // The system reads each item up to its first NUL byte: refuse rather than run another
    // program or pass a shortened argument.
    auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    if (has_nul(launch.program) || std::ranges::any_of(launch.arguments, has_nul))
        return failure(os_error_text(EINVAL));
    if (launch.program.empty())
        return failure(os_error_text(ENOENT));

    ChildPlan plan;
    plan.candidates = search_places(launch.program);
    plan.streams = { launch.in, launch.out, launch.err };
    plan.parent = ::getpid();
    std::array<FileDescriptor, 3> ours;
    std::vector<FileDescriptor> child_ends; // closed in the parent once the child has them
    for (int target : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO }) {
        if (plan.streams[target] != Stream::Pipe)
            continue;
        auto pipe = make_pipe();
        if (!pipe)
            return failure(pipe.error());
        bool child_reads = target == STDIN_FILENO;
        plan.pipe_ends[target] = (child_reads ? pipe->read : pipe->write).get();
        ours[target] = std::move(child_reads ? pipe->write : pipe->read);
        child_ends.push_back(std::move(child_reads ? pipe->read : pipe->write));
    }
    auto report = make_pipe();
    if (!report)
        return failure(report.error());
    plan.error_report = report->write.get();

    plan.argv.reserve(launch.arguments.size() + 2);
    plan.argv.push_back(const_cast<char*>(launch.program.c_str()));
    for (const auto& argument : launch.arguments)
        plan.argv.push_back(const_cast<char*>(argument.c_str()));
    plan.argv.push_back(nullptr);

    // No handler of ours may run in the child before it has reset them. vfork, not fork: a
    // copy of a large parent's page tables costs milliseconds per launch and holds up every
    // other thread of ours meanwhile (the window's main loop among them); the child only
    // makes the plan's async-signal-safe calls and never returns, while this thread waits
    // for its exec.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::vfork();
    if (pid == 0)
        become_program(plan);
    int spawn_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        return failure(os_error_text(spawn_error));

    report->write.reset();
    child_ends.clear();
    if (int error = launch_error(report->read.get())) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        return failure(os_error_text(error));
    }
    return std::unique_ptr<ChildProcess>(
        new ChildProcess(pid, std::move(ours[STDIN_FILENO]), std::move(ours[STDOUT_FILENO]), std::move(ours[STDERR_FILENO])));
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

Result<void> ChildProcess::send(int signal_number)
{
    std::lock_guard lock(m_mutex);
    if (m_reaped)
        return {};
    if (::kill(m_pid, signal_number) != 0)
        return failure(os_error_text(errno));
    return {};
}

Result<void> ChildProcess::kill() { return send(SIGKILL); }
Result<void> ChildProcess::stop() { return send(SIGSTOP); }
Result<void> ChildProcess::resume() { return send(SIGCONT); }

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

// Pipes

Result<void> write_to_pipe(const FileDescriptor& pipe, std::string_view bytes)
{
    // SIGPIPE goes to the writing thread: blocked around the write, and taken back if raised,
    // it ends neither the program nor the thread.
    sigset_t broken_pipe, previous;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &broken_pipe, &previous);
    int error = write_all(pipe.get(), bytes);
    if (error == EPIPE && !sigismember(&previous, SIGPIPE)) {
        timespec no_wait {};
        while (::sigtimedwait(&broken_pipe, nullptr, &no_wait) < 0 && errno == EINTR) { }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0)
        return failure(os_error_text(error));
    return {};
}

Result<std::string> read_from_pipe(const FileDescriptor& pipe, std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    for (;;) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        pollfd watched { pipe.get(), POLLIN, 0 };
        int ready = ::poll(&watched, 1, static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 60000)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return failure(os_error_text(errno));
        }
        if (ready == 0) {
            if (steady_clock::now() >= deadline)
                return failure(os_error_text(ETIMEDOUT));
            continue;
        }
        std::array<char, 65536> buffer;
        ssize_t count = ::read(pipe.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return failure(os_error_text(errno));
        }
        return std::string(buffer.data(), static_cast<std::size_t>(count));
    }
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
