#include "ZAVConsole.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>

namespace zav {

namespace {

// The console lock is a leaf: nothing else is taken while it is held, so it may be taken under
// any other lock of the system (the registry writes its lines under the registry lock).
std::mutex& ConsoleLock() {
    static std::mutex lock;
    return lock;
}

ZAVConsole::Sink& CurrentSink() {
    static ZAVConsole::Sink sink; // guarded by ConsoleLock()
    return sink;
}

void WriteAllInternal(const std::string& bytes) noexcept {
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(STDOUT_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // a closed pipe or a full disk: the line is lost, the program goes on
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

} // namespace

void ZAVConsole::WriteLine(std::string_view text) noexcept {
    try {
        std::string line;
        line.reserve(text.size() + 1);
        line.append(text);
        line.push_back('\n');
        std::lock_guard<std::mutex> lock(ConsoleLock());
        if (CurrentSink()) {
            CurrentSink()(text);
            return;
        }
        // Unbuffered: the bytes are with the operating system when this returns.
        WriteAllInternal(line);
    } catch (...) {
        // Out of memory or a failing sink: a console line is not worth a crash.
    }
}

void ZAVConsole::SetSink(Sink sink) {
    std::lock_guard<std::mutex> lock(ConsoleLock());
    CurrentSink() = std::move(sink);
}

} // namespace zav
