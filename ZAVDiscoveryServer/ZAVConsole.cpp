#include "ZAVConsole.h"

#include <algorithm>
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

// Lines written and not yet with the operating system: those of an open hold.
std::string& Pending() {
    static std::string pending; // guarded by ConsoleLock()
    return pending;
}

// The holds open on this thread.
thread_local int holdDepth = 0;

// What a hold gathers before it writes without waiting for its end.
constexpr std::size_t HeldBytesBound = 64 * 1024;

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

// Under ConsoleLock(). The buffer's room is kept for the next lines.
void WritePendingInternal() noexcept {
    WriteAllInternal(Pending());
    Pending().clear();
}

} // namespace

void ZAVConsole::WriteLine(std::string_view text) noexcept {
    try {
        std::lock_guard<std::mutex> lock(ConsoleLock());
        if (CurrentSink()) {
            CurrentSink()(text);
            return;
        }
        std::string& pending = Pending();
        // Room first, so that a line goes in whole or not at all; grown by doubling, as the
        // buffer keeps its room from one hold to the next.
        const std::size_t needed = pending.size() + text.size() + 1;
        if (needed > pending.capacity()) {
            pending.reserve(std::max(needed, pending.capacity() * 2));
        }
        pending.append(text);
        pending.push_back('\n');
        // Outside a hold the bytes are with the operating system when this returns.
        if (holdDepth == 0 || pending.size() >= HeldBytesBound) {
            WritePendingInternal();
        }
    } catch (...) {
        // Out of memory or a failing sink: a console line is not worth a crash.
    }
}

void ZAVConsole::SetSink(Sink sink) {
    std::lock_guard<std::mutex> lock(ConsoleLock());
    WritePendingInternal();
    CurrentSink() = std::move(sink);
}

ZAVConsole::Hold::Hold() noexcept {
    ++holdDepth;
}

ZAVConsole::Hold::~Hold() {
    if (--holdDepth == 0) {
        std::lock_guard<std::mutex> lock(ConsoleLock());
        WritePendingInternal();
    }
}

} // namespace zav
