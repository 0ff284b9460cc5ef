// The console host: banner, port argument, the registry on the IPv6 any-address, and an orderly
// stop on Ctrl+C or Ctrl+\.

#include "ZAVConsole.h"
#include "ZAVConstants.h"
#include "ZAVDescriptorLimit.h"
#include "ZAVDiscoveryServer.h"
#include "ZAVEvent.h"
#include "ZAVExceptions.h"
#include "ZAVIPAddress.h"
#include "ZAVLogging.h"
#include "ZAVSocketError.h"
#include "ZAVText.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zav {

/// What the console's interrupt notification carries: the signal, and the flag that keeps the
/// process alive when the handler sets it.
struct ZAVConsoleCancelEventArgs {
    int Signal = 0;
    bool Cancel = false;
};

namespace {

// Written by the main thread before the handlers are installed, read by the signal handler.
std::atomic<int> interruptPipeWrite{-1};

extern "C" void OnInterruptSignal(int signalNumber) {
    // Only async-signal-safe work here: hand the signal number to the watcher thread.
    const int savedErrno = errno;
    const int fd = interruptPipeWrite.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

/// Turns Ctrl+C (SIGINT) and Ctrl+\ (SIGQUIT) into calls of a handler on a thread of its own.
/// Until Register runs, the system's default action applies to both.
///
/// The signal handler writes one byte to a pipe; the watcher thread reads it and runs the
/// handler. The handler and the pipe stay in place until the process ends, so an interrupt that
/// comes after the watcher has stopped is swallowed (its byte is never read) instead of killing
/// the process during its last steps.
class ZAVInterruptWatcher {
public:
    using Handler = std::function<void(ZAVConsoleCancelEventArgs&)>;

    ZAVInterruptWatcher() = default;
    ZAVInterruptWatcher(const ZAVInterruptWatcher&) = delete;
    ZAVInterruptWatcher& operator=(const ZAVInterruptWatcher&) = delete;
    ~ZAVInterruptWatcher() { Stop(); }

    void Register(Handler handler) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw ZAVInvalidOperationException(
                "cannot create the pipe for the interrupt notification");
        }
        // The signal handler must never block on a full pipe.
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        readFd_ = fds[0];
        writeFd_ = fds[1];
        handler_ = std::move(handler);
        thread_ = std::thread([this] { WatchInternal(); });
        interruptPipeWrite.store(writeFd_);

        struct sigaction action {};
        action.sa_handler = OnInterruptSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(SIGINT, &action, nullptr) != 0 ||
            ::sigaction(SIGQUIT, &action, nullptr) != 0) {
            throw ZAVInvalidOperationException("cannot register the interrupt handler");
        }
    }

    /// Ends the watcher thread; a handler already running finishes first.
    void Stop() noexcept {
        if (!thread_.joinable()) {
            return;
        }
        stopping_.store(true);
        const unsigned char wake = 0;
        [[maybe_unused]] ssize_t ignored = ::write(writeFd_, &wake, 1);
        thread_.join();
    }

private:
    void WatchInternal() noexcept {
        while (!stopping_.load()) {
            unsigned char byte = 0;
            ssize_t got = ::read(readFd_, &byte, 1);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0 || stopping_.load()) {
                return;
            }
            ZAVConsoleCancelEventArgs args;
            args.Signal = byte;
            handler_(args);
            if (!args.Cancel) {
                // Not cancelled: the default termination, as if no handler had been registered.
                ::signal(args.Signal, SIG_DFL);
                ::raise(args.Signal);
            }
        }
    }

    int readFd_ = -1;
    int writeFd_ = -1;
    Handler handler_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

/// A failure as the console shows it: what went wrong and the failure's own message.
std::string DescribeFailure(const std::exception& e) {
    if (dynamic_cast<const ZAVFormatException*>(&e)) {
        return std::string("Format error: ") + e.what();
    }
    if (dynamic_cast<const ZAVOverflowException*>(&e)) {
        return std::string("Overflow error: ") + e.what();
    }
    if (dynamic_cast<const ZAVArgumentOutOfRangeException*>(&e)) {
        return std::string("Out-of-range error: ") + e.what();
    }
    if (dynamic_cast<const ZAVSocketException*>(&e)) {
        return std::string("Socket error: ") + e.what();
    }
    return DescribeException(e);
}

int32_t ReadPort(const std::string& text) {
    try {
        return ZAVText::ParseInt32(text);
    } catch (const ZAVFormatException&) {
        throw ZAVFormatException("the port \"" + text + "\" is not a decimal number.");
    } catch (const ZAVOverflowException&) {
        throw ZAVOverflowException("the port \"" + text +
                                   "\" lies beyond the range of a 32-bit number.");
    }
}

ZAVEndPoint MakeEndPoint(int32_t port) {
    if (port < 0 || port > 65535) {
        throw ZAVArgumentOutOfRangeException("the port " + std::to_string(port) +
                                             " is outside 0 to 65535.");
    }
    return ZAVEndPoint(ZAVIPAddress::IPv6Any(), port);
}

// Every connection holds a descriptor, so the limit is how many peers the server can hold; the
// operator finds it in the log, where a limit that is too low is what to look for first when
// connections are refused.
void RaiseDescriptorLimit() {
    const ZAVDescriptorLimit::Result limit = ZAVDescriptorLimit::RaiseToHard();
    std::string line = "Descriptor limit: " + std::to_string(limit.After);
    if (limit.After != limit.Before) {
        line += " (raised from " + std::to_string(limit.Before) + ")";
    }
    line += ", each connection holds one";
    ZAVLogging::Write(line, "Program.Main");
}

ZAVDiscoveryServerPtr CreateServer(const ZAVEndPoint& endPoint) {
    try {
        return ZAVDiscoveryServer::Create(endPoint);
    } catch (const ZAVSocketException& e) {
        std::string message = "cannot listen on port " + std::to_string(endPoint.Port()) + ": ";
        message += e.Code == EADDRINUSE ? std::string("the address is already in use.")
                                        : std::string(e.what());
        throw ZAVSocketException(message, e.Code);
    }
}

} // namespace

class Program {
public:
    /// The entry point, given the arguments after the program name. Every failure ends here, on
    /// the console; the caller exits with status 0 in every case.
    static void Main(const std::vector<std::string>& args) noexcept;

    /// Keeps the process alive and lets the main thread stop in order.
    static void Console_CancelKeyPress(void* sender, ZAVConsoleCancelEventArgs& args);

private:
    // Created before the handler is registered and never replaced, so the watcher thread (started
    // after it was set) reads it without a lock.
    static ZAVEventPtr ExitEvent;
};

ZAVEventPtr Program::ExitEvent;

void Program::Console_CancelKeyPress(void*, ZAVConsoleCancelEventArgs& args) {
    args.Cancel = true;
    if (ExitEvent) {
        ExitEvent->Set();
    }
}

namespace {

/// The tests of the stop need log lines still queued while it runs; they slow the log writer
/// through this variable. Unset, as everywhere but in those tests, it changes nothing.
void ApplyTestSeams() noexcept {
    const char* delay = std::getenv("ZAV_TEST_LOG_WRITE_DELAY_MS");
    if (delay && *delay) {
        ZAVLogging::SetWriteDelay(std::chrono::milliseconds(std::strtol(delay, nullptr, 10)));
    }
}

} // namespace

void Program::Main(const std::vector<std::string>& args) noexcept {
    ApplyTestSeams();
    ZAVInterruptWatcher interrupts;
    ZAVDiscoveryServerPtr server;
    try {
        ZAVConsole::WriteLine("ZAVDiscoveryServer");
        ZAVConsole::WriteLine("Command Line: zavdiscoveryserver port");
        RaiseDescriptorLimit();
        const int32_t port = args.empty() ? ZAVConstants::DefaultPort : ReadPort(args[0]);
        const ZAVEndPoint endPoint = MakeEndPoint(port);
        server = CreateServer(endPoint);
        server->StartServer();
        ExitEvent = std::make_shared<ZAVEvent>(ZAVEvent::Reset::Manual);
        interrupts.Register(
            [](ZAVConsoleCancelEventArgs& e) { Console_CancelKeyPress(nullptr, e); });
        ZAVConsole::WriteLine("Server running on port " + std::to_string(port) +
                              ", press CTRL+C to exit...");
        ExitEvent->Wait();
        server->StopServer();
        server->Dispose();
    } catch (const std::exception& e) {
        ZAVConsole::WriteLine(DescribeFailure(e));
    } catch (...) {
        ZAVConsole::WriteLine("Failure: an unknown failure.");
    }
    // A registry left undisposed by a failure is stopped and closed here rather than left
    // running while the process tears down its statics.
    server.reset();
    interrupts.Stop();
    ZAVLogging::Flush();
}

} // namespace zav

int main(int argc, char** argv) {
    // A peer that resets, or a console pipe that closes, must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    zav::Program::Main(args);
    return 0;
}
