#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace zav {

/// The process-wide log. Write() stamps a line with the local time and the caller's source tag,
/// queues it and returns; a background writer thread appends queued lines to the log file, which
/// is chosen on the first Write() under the storage folder ("logs/" + module name + pid + ".log").
///
/// Locking: one re-entrant lock (SyncLock) guards the pending lines, the chosen-file flag, the
/// open file, whether the writer thread still runs and whether it sleeps. Write() holds it while
/// it makes the default choice and while it queues, and wakes the writer only when it sleeps; the
/// writer thread holds it to take every queued line at once and to count them written, never
/// while it writes them to the file.
/// The only lock taken under it is the platform lock (during the default choice); the logging lock
/// comes after every other lock of the system in the lock order.
///
/// The state lives for the whole process and is never destroyed, so the writer thread and late
/// Write() calls stay safe while statics are torn down at exit.
class ZAVLogging {
public:
    /// Queues one entry. Never raises, never touches the file; safe from any thread, also while
    /// the caller holds locks of its own.
    static void Write(std::string_view message, std::string_view source) noexcept;

    /// Chooses the log file explicitly: closes the current one and opens path (appending). An
    /// empty path leaves the logger without a file. Raises when the file cannot be opened.
    static void SetFilename(const std::string& path);

    /// Chooses the default log file; called by Write() while no file has been chosen.
    static void SetDefaultLogFilename() noexcept;

    /// The main module's file name followed directly by the process id.
    static std::string GetProcessNameAndId();

    /// Writes every line queued so far and waits at most timeout for the writer to finish them.
    /// Gives true when everything queued before the call reached the file.
    static bool Flush(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) noexcept;

    /// One log line: "MM/DD/YYYY HH:MM:SS,[source],message", whatever the locale.
    static std::string FormatLine(const std::tm& localTime, std::string_view source,
                                  std::string_view message);

    /// Lines queued and not yet taken by the writer thread.
    static std::size_t PendingLineCount() noexcept;

    /// A test seam, zero (off) unless a test asks: the writer waits this long after each line,
    /// outside the lock, so that a test of the host's stop finds lines still queued while the
    /// stop runs. The host sets it from ZAV_TEST_LOG_WRITE_DELAY_MS; nothing else does.
    static void SetWriteDelay(std::chrono::milliseconds delay) noexcept;

private:
    struct LoggerState;
    /// The logger's state, created with its writer thread on first use.
    static LoggerState& State();
    /// The body of the writer thread.
    static void ProcessLog() noexcept;
};

} // namespace zav
