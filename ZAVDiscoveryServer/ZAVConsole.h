#pragma once

#include <functional>
#include <string_view>

namespace zav {

/// The console lines of the program: each line reaches standard output whole (never interleaved
/// with another thread's line), in the order the lines were written, and at once, so that a
/// collector reading a pipe sees every line when it happens; only lines written inside a Hold
/// wait, for the end of that hold.
class ZAVConsole {
public:
    using Sink = std::function<void(std::string_view line)>;

    /// A scope on one thread whose lines leave in one write when it closes. The registry writes
    /// a line per change it relays, and one wake of it handles dozens of texts: a system call
    /// per line was a large part of its cost per text. A line that another thread writes
    /// meanwhile takes the held lines out with it, ahead of itself, so the order between
    /// threads stays that of the calls; a hold that gathers a lot writes it early. Holds nest.
    class Hold {
    public:
        Hold() noexcept;
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
    };

    /// Writes text followed by a line feed. Never raises; a closed or broken standard output
    /// loses the line.
    static void WriteLine(std::string_view text) noexcept;

    /// Sends every later line to sink instead of standard output (tests capture lines this
    /// way); an empty sink restores standard output. The sink is called under the console's
    /// lock, one line at a time, and must not write console lines itself.
    static void SetSink(Sink sink);
};

} // namespace zav
