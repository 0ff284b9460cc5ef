#pragma once

#include <functional>
#include <string_view>

namespace zav {

/// The console lines of the program: each line reaches standard output whole (one write, never
/// interleaved with another thread's line) and at once, so that a collector reading a pipe sees
/// every line when it happens.
class ZAVConsole {
public:
    using Sink = std::function<void(std::string_view line)>;

    /// Writes text followed by a line feed. Never raises; a closed or broken standard output
    /// loses the line.
    static void WriteLine(std::string_view text) noexcept;

    /// Sends every later line to sink instead of standard output (tests capture lines this
    /// way); an empty sink restores standard output. The sink is called under the console's
    /// lock, one line at a time, and must not write console lines itself.
    static void SetSink(Sink sink);
};

} // namespace zav
