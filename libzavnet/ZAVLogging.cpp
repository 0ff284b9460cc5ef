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

// The open log file. Each entry goes to the operating system in one write, right after it is
// formatted; nothing forces it to disk.
class LogFile {
public:
    explicit LogFile(const std::string& path) {
        // Appending keeps what an earlier run with the same name and id wrote.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            throw ZAVIOException("Could not open the log file '" + path +
                                 "': " + std::strerror(errno));
        }
        entry_.reserve(4096);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { ::close(fd_); }

    void WriteEntry(const std::string& line) {
        entry_.assign(line);
        entry_.push_back('\n');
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
    }

private:
    int fd_ = -1;
    std::string entry_;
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

} // namespace

struct ZAVLogging::LoggerState {
    std::recursive_mutex syncLock;
    std::deque<std::string> pendingLines; // guarded by syncLock
    bool fileChosen = false;              // guarded by syncLock
    std::unique_ptr<LogFile> writer;      // guarded by syncLock
    // False once a failure has ended the writer thread; lines are then dropped, since nothing
    // would ever take them from the queue.
    bool writerRunning = false; // guarded by syncLock
    // Lines queued and lines written since start-up, so that Flush knows when its lines are out.
    unsigned long long queuedCount = 0;  // guarded by syncLock
    unsigned long long writtenCount = 0; // guarded by syncLock
    std::condition_variable_any drained; // waited on with syncLock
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
            s.lineReadyEvent.Set();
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
    s.writer = std::make_unique<LogFile>(path);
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
        while (s.running.load()) {
            s.lineReadyEvent.Wait();
            std::unique_lock<std::recursive_mutex> lock(s.syncLock);
            while (s.writer && !s.pendingLines.empty()) {
                // Taken before it is written: a line whose write fails is lost, not retried.
                std::string line = std::move(s.pendingLines.front());
                s.pendingLines.pop_front();
                s.writer->WriteEntry(line);
                ++s.writtenCount;
                if (const long long delay = s.writeDelayMs.load(std::memory_order_relaxed)) {
                    s.drained.notify_all();
                    lock.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                    lock.lock();
                }
            }
            s.drained.notify_all();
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
