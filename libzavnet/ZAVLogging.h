#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zav {

/// The process-wide log. Write() stamps a line with the local time and the caller's source tag,
/// queues it and returns; a background writer thread appends queued lines to the log file, which
/// is chosen on the first Write() under the storage folder ("logs/" + module name + pid + ".log").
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
};

} // namespace zav
