#pragma once

// The server executable run as a child process: its standard output read line by line with a
// deadline, signals sent to it, its exit status and its log file. Header-only so that the
// end-to-end tests and later benchmarks can share it.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zav {

class ZAVServerProcess {
public:
    ZAVServerProcess() = default;
    ZAVServerProcess(const ZAVServerProcess&) = delete;
    ZAVServerProcess& operator=(const ZAVServerProcess&) = delete;
    ~ZAVServerProcess() { Kill(); }

    /// Starts executable with args, ZAV_STORAGE_PATH=storagePath and the extra environment entries
    /// ("NAME=value"); its standard output goes to
    /// a pipe read by ReadLine, its standard error to ours (sanitizer reports stay visible).
    bool Start(const std::string& executable, const std::vector<std::string>& args,
               const std::string& storagePath,
               const std::vector<std::string>& extraEnvironment = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

        // The child starts with default dispositions and nothing blocked, whatever the test
        // runner set up, so that the server's own handling is what the tests see.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGQUIT);
        sigaddset(&defaults, SIGPIPE);
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &empty);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

        std::vector<std::string> argStrings;
        argStrings.push_back(executable);
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStrings) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        std::vector<std::string> envStrings;
        for (char** e = environ; e && *e; ++e) {
            if (std::strncmp(*e, "ZAV_STORAGE_PATH=", 17) != 0) {
                envStrings.emplace_back(*e);
            }
        }
        envStrings.push_back("ZAV_STORAGE_PATH=" + storagePath);
        envStrings.insert(envStrings.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> envp;
        for (auto& e : envStrings) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        int rc = ::posix_spawn(&pid_, executable.c_str(), &actions, &attributes, argv.data(),
                               envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            pid_ = -1;
            return false;
        }
        out_ = fds[0];
        storagePath_ = storagePath;
        return true;
    }

    pid_t Pid() const noexcept { return pid_; }

    /// Every console line read so far, of this run and the ones before: kept for the evidence of
    /// a failed test. Not to be called while another thread reads lines.
    const std::vector<std::string>& Console() const noexcept { return console_; }

    /// The server's log file.
    std::string LogPath() const {
        return storagePath_ + "/logs/zavdiscoveryserver" + std::to_string(pid_) + ".log";
    }

    /// The next line of standard output without its line feed; nothing when none came within
    /// timeout or the output ended.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                console_.push_back(line);
                return line;
            }
            if (out_ < 0) {
                return std::nullopt;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd p{out_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            ssize_t n = ::read(out_, chunk, sizeof(chunk));
            if (n > 0) {
                pending_.append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(out_);
                out_ = -1;
            }
        }
    }

    /// Every line still to come until the output ends (the process exits) or timeout passes.
    std::vector<std::string> ReadRemainingLines(std::chrono::milliseconds timeout) {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto line = ReadLine(std::max(left, std::chrono::milliseconds(0)));
            if (!line) {
                break;
            }
            lines.push_back(std::move(*line));
        }
        if (!pending_.empty()) {
            console_.push_back(pending_ + "<no line feed>");
            lines.push_back(pending_ + "<no line feed>");
            pending_.clear();
        }
        return lines;
    }

    /// Closes our end of the console pipe, as a console that goes away does: the server's next
    /// console line then meets a pipe without a reader.
    void CloseOutput() noexcept {
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }

    bool Signal(int signalNumber) const { return pid_ > 0 && ::kill(pid_, signalNumber) == 0; }

    /// Waits for the output to end and the process to exit; its wait status, or nothing when it
    /// did not exit within timeout (it is then killed). Lines still unread are appended to
    /// lastLines.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout,
                                   std::vector<std::string>* lastLines = nullptr) {
        if (pid_ <= 0) {
            return std::nullopt;
        }
        auto lines = ReadRemainingLines(timeout);
        if (lastLines) {
            lastLines->insert(lastLines->end(), lines.begin(), lines.end());
        }
        if (out_ >= 0) {
            Kill();
            return std::nullopt;
        }
        // The output has ended, so the process is leaving; its last steps are bounded.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                Kill();
                return std::nullopt;
            }
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 5);
        }
    }

    /// Ends the process at once (a test that failed half-way).
    void Kill() noexcept {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }

    /// A wait status that means a normal exit with status 0.
    static bool ExitedWithZero(const std::optional<int>& status) {
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::string storagePath_;
    std::vector<std::string> console_;
};

/// Starts the server at executable on a port that pickPort finds free, with another one when a
/// race took it first (the server then ends at once with its bind failure); true once it has
/// printed that it runs, with port set to the port it listens on.
template <class PickPort>
bool StartOnFreePort(ZAVServerProcess& server, const std::string& executable,
                     const std::string& storagePath, PickPort pickPort, uint16_t& port,
                     std::chrono::milliseconds startTimeout,
                     const std::vector<std::string>& extraEnvironment = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = pickPort();
        if (!server.Start(executable, {std::to_string(port)}, storagePath, extraEnvironment)) {
            return false;
        }
        const std::string running =
            "Server running on port " + std::to_string(port) + ", press CTRL+C to exit...";
        // The banner's two lines come first.
        for (int i = 0; i < 3; ++i) {
            auto line = server.ReadLine(startTimeout);
            if (!line) {
                break;
            }
            if (*line == running) {
                return true;
            }
        }
        server.Kill();
    }
    return false;
}

} // namespace zav
