#include "ZAVLogging.h"

#include "ZAVEvent.h"
#include "ZAVExceptions.h"
#include "ZAVPlatform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace zav {
namespace {

// The open log file. The lines the writer thread takes in one drain go to the operating system
// together, in one write; nothing forces them to disk.
class LogFile {
public:
    explicit LogFile(const std::string& path) {
        // Appending keeps what an earlier run with the same name and id wrote.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            throw ZAVIOException("Could not open the log file '" + path +
                                 "': " + std::strerror(errno));
        }
        entry_.reserve(kKeptBuffer);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { ::close(fd_); }

    /// Writes the lines, each followed by a line feed, in as few system calls as they fit in.
    void WriteEntries(const std::deque<std::string>& lines) {
        entry_.clear();
        for (const auto& line : lines) {
            entry_.append(line);
            entry_.push_back('\n');
        }
        const char* data = entry_.data();
        std::size_t left = entry_.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, data, left);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw ZAVIOException(std::string("Could not write the log file: ") +
                                     std::strerror(errno));
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        // A burst of long lines must not keep its buffer for the rest of the run.
        if (entry_.capacity() > kKeptBuffer) {
            std::string().swap(entry_);
        }
    }

private:
    static constexpr std::size_t kKeptBuffer = 65536;
    int fd_ = -1;
    std::string entry_; // used by the writer thread alone
};

void Put2(std::string& out, int value) {
    out.push_back(static_cast<char>('0' + (value / 10) % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

void CreateFolder(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec || !std::filesystem::is_directory(path)) {
        throw ZAVIOException("Could not create the folder '" + path +
                             "': " + (ec ? ec.message() : std::string("not a folder")));
    }
}

// How long a woken writer lets lines gather before it takes them, unless a Flush waits. A
// busy server logs a line per event; taken one by one, each would cost a wake of the writer and
// a write of its own. Lines reach the operating system this much later at most.
constexpr auto GatherTime = std::chrono::milliseconds(1);

} // namespace

struct ZAVLogging::LoggerState {
    std::recursive_mutex syncLock;
    std::deque<std::string> pendingLines; // guarded by syncLock
    bool fileChosen = false;              // guarded by syncLock
    // Guarded by syncLock; shared so that a drain writes its lines to the file they were queued
    // for without holding syncLock, also when the file is replaced meanwhile.
    std::shared_ptr<LogFile> writer;
    // False once a failure has ended the writer thread; lines are then dropped, since nothing
    // would ever take them from the queue.
    bool writerRunning = false; // guarded by syncLock
    // Lines queued and lines written since start-up, so that Flush knows when its lines are out.
    unsigned long long queuedCount = 0;  // guarded by syncLock
    unsigned long long writtenCount = 0; // guarded by syncLock
    std::condition_variable_any drained; // waited on with syncLock
    // True while the writer thread waits (or is about to wait) for lineReadyEvent; only then does
    // a new line set the event, so a burst of lines costs one wake, not one signal per line.
    bool writerSleeping = false; // guarded by syncLock
    ZAVEvent lineReadyEvent{ZAVEvent::Reset::Auto};
    std::atomic<bool> running{false};
    std::atomic<long long> writeDelayMs{0}; // the test seam of SetWriteDelay
};

ZAVLogging::LoggerState& ZAVLogging::State() {
    // Never destroyed: the detached writer thread may still drain, and late callers may still
    // write, while the process exits and statics are torn down.
    static LoggerState* state = [] {
        auto* s = new LoggerState();
        s->writerRunning = true;
        s->running.store(true);
        // The thread waits on this static's initialisation before it first looks at the state.
        std::thread(&ZAVLogging::ProcessLog).detach();
        return s;
    }();
    return *state;
}

std::string ZAVLogging::FormatLine(const std::tm& localTime, std::string_view source,
                                   std::string_view message) {
    std::string line;
    line.reserve(24 + source.size() + message.size());
    Put2(line, localTime.tm_mon + 1);
    line.push_back('/');
    Put2(line, localTime.tm_mday);
    line.push_back('/');
    int year = localTime.tm_year + 1900;
    Put2(line, (year / 100) % 100);
    Put2(line, year % 100);
    line.push_back(' ');
    Put2(line, localTime.tm_hour);
    line.push_back(':');
    Put2(line, localTime.tm_min);
    line.push_back(':');
    Put2(line, localTime.tm_sec);
    line.append(",[");
    line.append(source);
    line.append("],");
    line.append(message);
    return line;
}

void ZAVLogging::Write(std::string_view message, std::string_view source) noexcept {
    try {
        // The time is read before the lock, so a caller that waits for a drain keeps its moment.
        std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm local{};
        ::localtime_r(&now, &local);
        std::string line = FormatLine(local, source, message);

        LoggerState& s = State();
        std::lock_guard<std::recursive_mutex> lock(s.syncLock);
        if (!s.fileChosen) {
            SetDefaultLogFilename();
        }
        if (s.writer && s.writerRunning) {
            s.pendingLines.push_back(std::move(line));
            ++s.queuedCount;
            if (s.writerSleeping) {
                s.writerSleeping = false;
                s.lineReadyEvent.Set();
            }
        }
    } catch (...) {
        // A log line is never worth a failure of its caller; this one is lost.
    }
}

void ZAVLogging::SetFilename(const std::string& path) {
    LoggerState& s = State();
    std::lock_guard<std::recursive_mutex> lock(s.syncLock);
    s.fileChosen = true;
    s.writer.reset();
    if (path.empty()) {
        return;
    }
    s.writer = std::make_shared<LogFile>(path);
    Write("Log Started", "ZAVLogging");
}

void ZAVLogging::SetDefaultLogFilename() noexcept {
    try {
        LoggerState& s = State();
        std::lock_guard<std::recursive_mutex> lock(s.syncLock);
        // Set before anything can fail, so that a failed choice is never tried again.
        s.fileChosen = true;
        try {
            std::string name = GetProcessNameAndId();
            std::string storage = ZAVPlatform::GetInstance().GetStoragePath();
            CreateFolder(storage);
            std::string logs = storage + "/" + "logs";
            CreateFolder(logs);
            SetFilename(logs + "/" + name + ".log");
        } catch (const std::exception& e) {
            std::cout << DescribeException(e) << std::endl;
        }
    } catch (...) {
        // Nothing is left to tell the failure to; the run has no log file.
    }
}

std::string ZAVLogging::GetProcessNameAndId() {
    std::string pid = std::to_string(::getpid());
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) {
        return pid;
    }
    std::string path(buffer, static_cast<std::size_t>(n));
    return path.substr(path.find_last_of('/') + 1) + pid;
}

bool ZAVLogging::Flush(std::chrono::milliseconds timeout) noexcept {
    try {
        LoggerState& s = State();
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::recursive_mutex> lock(s.syncLock);
        unsigned long long target = s.queuedCount;
        s.lineReadyEvent.Set();
        s.drained.wait_until(lock, deadline, [&] {
            return s.writtenCount >= target || !s.writer || !s.writerRunning;
        });
        return s.writtenCount >= target;
    } catch (...) {
        return false;
    }
}

std::size_t ZAVLogging::PendingLineCount() noexcept {
    try {
        LoggerState& s = State();
        std::lock_guard<std::recursive_mutex> lock(s.syncLock);
        return s.pendingLines.size();
    } catch (...) {
        return 0;
    }
}

void ZAVLogging::SetWriteDelay(std::chrono::milliseconds delay) noexcept {
    State().writeDelayMs.store(std::max<long long>(0, delay.count()), std::memory_order_relaxed);
}

void ZAVLogging::ProcessLog() noexcept {
    LoggerState& s = State();
    try {
        std::deque<std::string> lines;
        while (s.running.load()) {
            bool sleep = false;
            {
                std::lock_guard<std::recursive_mutex> lock(s.syncLock);
                // Lines stay queued while no file is chosen; a new file takes them.
                sleep = s.pendingLines.empty() || !s.writer;
                s.writerSleeping = sleep;
            }
            if (sleep) {
                // A line queued since the check above has set the event: this returns at once.
                s.lineReadyEvent.Wait();
                // Only Flush sets the event while the writer is awake, so this ends early
                // exactly when someone waits for the lines.
                s.lineReadyEvent.WaitFor(GatherTime);
            }
            std::shared_ptr<LogFile> file;
            const long long delay = s.writeDelayMs.load(std::memory_order_relaxed);
            {
                std::lock_guard<std::recursive_mutex> lock(s.syncLock);
                s.writerSleeping = false;
                if (s.writer && delay > 0) {
                    // Slowed for a test: one line per round, so that the rest stay queued.
                    file = s.writer;
                    if (!s.pendingLines.empty()) {
                        lines.push_back(std::move(s.pendingLines.front()));
                        s.pendingLines.pop_front();
                    }
                } else if (s.writer) {
                    file = s.writer;
                    lines.swap(s.pendingLines);
                }
            }
            // Written without syncLock: callers that queue a line meanwhile (the registry under
            // its own lock, among them) never wait for the file. Taken before they are written:
            // lines whose write fails are lost, not retried.
            if (file && !lines.empty()) {
                file->WriteEntries(lines);
            }
            const std::size_t written = lines.size();
            lines.clear();
            {
                std::lock_guard<std::recursive_mutex> lock(s.syncLock);
                s.writtenCount += written;
                s.drained.notify_all();
            }
            if (delay > 0 && written > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            }
        }
    } catch (...) {
        // A failed write ends the thread quietly. Nothing drains the queue any more, so it is
        // emptied and later lines are dropped rather than kept without bound.
        try {
            std::lock_guard<std::recursive_mutex> lock(s.syncLock);
            s.writerRunning = false;
            s.pendingLines.clear();
            s.drained.notify_all();
        } catch (...) {
        }
    }
}

} // namespace zav
