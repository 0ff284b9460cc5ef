// GCC's ThreadSanitizer build warns about the std::atomic_thread_fence in Asio's handler
// completion, which the engine hold below instantiates; the hand-offs that matter go through
// mutexes.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "ZAVSocket.h"

#include "ZAVConstants.h"
#include "ZAVEngine.h"
#include "ZAVSendBatch.h"

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zav {
namespace {

using namespace std::chrono_literals;
// This bounds waits on something expected to happen soon. The waits return as soon as their
// condition holds, so a passing run does not spend the ten seconds.
constexpr auto kDeadline = 10s;

/// Results of the completions that reached a handler, for waiting on with a deadline. The
/// handlers share the state, so a test that fails early leaves no handler on a dead object.
class Completions {
public:
    // The results are copied when the handler runs, so a record keeps its values even if the
    // operation is started again or released afterwards.
    struct Record {
        ZAVSocketError error;
        int32_t transferred;
        // This is the thread the handler ran on. Comparing it with the caller's id tells a
        // completion run on the starting thread from one run elsewhere.
        std::thread::id thread;
    };

    // The lambda captures a copy of the shared pointer, not this object. Handlers taken from one
    // Completions add to the same list, and a late completion still finds its mutex and vector
    // after the test body has returned.
    ZAVSocketAsyncEventArgs::CompletedHandler Handler() {
        return [state = state_](ZAVSocketAsyncEventArgs& operation) {
            std::lock_guard<std::mutex> guard(state->lock);
            state->records.push_back({operation.SocketError(), operation.BytesTransferred(),
                                      std::this_thread::get_id()});
            state->changed.notify_all();
        };
    }

    // The predicate looks at the whole list, so completions that came before the call count too.
    // It is satisfied by more than count records, so a test that wants "exactly once" must also
    // compare the size of Records(). False means the deadline passed.
    bool WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> guard(state_->lock);
        return state_->changed.wait_for(guard, kDeadline,
                                        [&] { return state_->records.size() >= count; });
    }

    // The copy is taken under the lock, so a caller can walk it while handlers on other threads go
    // on appending. It is a snapshot, and later completions do not show up in it.
    std::vector<Record> Records() {
        std::lock_guard<std::mutex> guard(state_->lock);
        return state_->records;
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<Record> records;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Builds an operation over its own zero-filled buffer. SetBuffer gets the shared owner along with
// the raw start, so callers can let go of their storage at once. The zeros matter to tests that
// sum up first bytes in a handler.
ZAVSocketAsyncEventArgsPtr MakeOperation(int32_t length) {
    auto operation = std::make_shared<ZAVSocketAsyncEventArgs>();
    auto storage = std::shared_ptr<uint8_t[]>(new uint8_t[static_cast<std::size_t>(length)]());
    operation->SetBuffer(storage, storage.get(), length);
    return operation;
}

/// A blocking client descriptor connected to port on address (IPv4 or IPv6 loopback).
int ConnectRaw(bool ipv4, int port) {
    // The peers are plain descriptors, so that nothing of the socket class under test takes part
    // on their side. The caller owns the result and must close it; -1 means that nothing was left
    // open.
    int fd = ::socket(ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int rc;
    if (ipv4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        // An IPv4 client reaches the fixture's IPv6 listener through the dual stack, which is how
        // the tests obtain IPv4-mapped peer addresses.
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    } else {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        in6.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// sockaddr_storage has room for both families, and the family that getsockname fills in decides
// which layout holds the port. The result is in host order, ready to compare with an endpoint's
// Port().
int LocalPort(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    return storage.ss_family == AF_INET
               ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
               : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

/// Reads exactly count bytes from a blocking descriptor, giving up at the deadline.
bool ReadAll(int fd, uint8_t* data, std::size_t count) {
    // One end time covers the whole read. A timeout per chunk would start afresh with every few
    // bytes and let a slow trickle run far past the deadline.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    std::size_t got = 0;
    while (got < count) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // The remaining time is worked out anew on each pass, so the polls together stay within
        // the deadline. Checking for zero or less first also keeps a negative timeout, which means
        // "wait forever", away from poll.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        // After poll reports the descriptor readable, recv returns what is there instead of
        // blocking for the full count. Zero means that the stream ended before count bytes came,
        // which is a failure here.
        const ssize_t n = ::recv(fd, data + got, count - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

/// A listener on the dual-stack loopback, a connection accepted from it (the socket under test)
/// and the peer's plain blocking descriptor.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override { Open(false); }
    // Tests with several cases also call this between them, followed by Open(), so it must cope
    // with a server the test has already closed. A test that closes the peer itself sets it to -1,
    // or this would close a descriptor number that may belong to something else by then.
    void TearDown() override {
        if (server) {
            server->Close();
        }
        if (peer >= 0) {
            ::close(peer);
        }
        listener->Close();
    }

    // Port 0 lets the kernel pick a free port, which is then read back for the client. The client
    // can connect before anyone accepts, because the kernel finishes the handshake and keeps the
    // connection in the listener's queue.
    void Open(bool ipv4) {
        listener = ZAVSocket::Listen(ZAVEndPoint(ZAVIPAddress::IPv6Any(), 0), 5);
        port = listener->LocalEndPoint().Port();
        peer = ConnectRaw(ipv4, port);
        ASSERT_GE(peer, 0);
        server = AcceptOne();
        ASSERT_TRUE(server);
    }

    // AcceptAsync returning false means that the operation is already complete and its handler is
    // not called, so waiting then would run into the deadline. The result is null on a timeout,
    // and also when the accept ended without a socket.
    ZAVSocketPtr AcceptOne() {
        Completions done;
        auto accept = std::make_shared<ZAVSocketAsyncEventArgs>();
        accept->SetCompleted(done.Handler());
        if (listener->AcceptAsync(accept) && !done.WaitFor(1)) {
            return nullptr;
        }
        return accept->AcceptSocket;
    }

    /// Makes sends on the server pend sooner. (A tiny receive buffer on the peer would make
    /// loopback crawl on zero-window probes, so only the sending side shrinks.)
    void ShrinkBuffers() {
        // With little room in the send buffer the kernel stops taking bytes early, so a few sends
        // are enough to reach the pending state.
        server->SetNoDelay(true);
        server->SetSendBufferSize(4096);
    }

    /// Starts sends of size bytes until one is pending; gives the pending ones' count.
    int FillUntilPending(const ZAVSocketAsyncEventArgs::CompletedHandler& handler, int size) {
        // Sends that complete at once are dropped and the loop stops at the first pending one, so
        // the result is 1, or 0 if none ever waited. The limit keeps a peer that somehow drains
        // the stream from turning this into an endless loop.
        for (int i = 0; i < 10000; ++i) {
            auto operation = MakeOperation(size);
            operation->SetCompleted(handler);
            // On true the local reference is dropped on return, and the operation lives on through
            // whatever the socket keeps of it.
            if (server->SendAsync(operation)) {
                return 1;
            }
        }
        return 0;
    }

    ZAVSocketPtr listener;
    ZAVSocketPtr server;
    int peer = -1;
    int port = 0;
};

/// The same pair with the server's sends immediate (false) or deferred to a flush (true).
class SendModes : public SocketPair, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SocketPair::SetUp();
        // A fatal assertion inside Open() returns from Open() alone, so this runs even when no
        // connection was accepted and server is null.
        if (server) {
            server->SetDeferredSends(GetParam());
        }
    }
};

// Supplies the suffix of the parameterised test names, so a failure shows its mode instead of an
// index.
std::string ModeName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Deferred" : "Immediate";
}

/// Occupies every completion thread of the engine until released, so that whatever a socket
/// posts meanwhile (a flush, an aborted completion) waits: a test can act between a post and
/// its run.
class EngineHold {
public:
    // Posts one blocking task per engine thread. A thread stuck in one task cannot pick up a
    // second, so held reaching ThreadCount() proves that all of them are occupied. It must not run
    // on a completion thread, which would then be waiting for itself.
    EngineHold() {
        auto& engine = ZAVEngine::Instance();
        for (std::size_t i = 0; i < engine.ThreadCount(); ++i) {
            // The state is captured by value. A task that gets its turn after the hold is gone
            // still has a mutex to lock, finds released already set and returns at once.
            asio::post(*engine.Context(), [state = state_] {
                std::unique_lock<std::mutex> guard(state->lock);
                ++state->held;
                state->changed.notify_all();
                // The predicate covers a release that came before this wait began; a bare wait
                // would miss that notification and block the engine thread for good.
                state->changed.wait(guard, [&] { return state->released; });
            });
        }
        std::unique_lock<std::mutex> guard(state_->lock);
        // The constructor does not fail when the deadline passes. It records the outcome, and
        // tests assert Holding() before relying on the threads being blocked.
        holding_ = state_->changed.wait_for(guard, kDeadline,
                                            [&] { return state_->held == engine.ThreadCount(); });
    }
    // Leaving the scope frees the engine even when an assertion returns early. Release() sets a
    // flag, so calling it by hand first does no harm.
    ~EngineHold() { Release(); }
    // A copy would share the state, and the first of the two to be destroyed would release the
    // threads while the other still counted on them.
    EngineHold(const EngineHold&) = delete;
    EngineHold& operator=(const EngineHold&) = delete;

    bool Holding() const noexcept { return holding_; }
    void Release() {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::size_t held = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    bool holding_ = false;
};

// --- error names ---

TEST(ZAVSocketError, NamesFollowTheErrnoTable) {
    // The table is checked through both steps, errno to enum and enum to name. Two codes may share
    // a name, as EACCES and EPERM do, and codes without a name of their own, such as EMFILE and
    // -1, end up as "SocketError".
    struct Case {
        int code;
        const char* name;
    };
    const Case cases[] = {
        {0, "Success"},
        {ECONNRESET, "ConnectionReset"},
        {ECONNABORTED, "ConnectionAborted"},
        {ECONNREFUSED, "ConnectionRefused"},
        {EPIPE, "Shutdown"},
        {ESHUTDOWN, "Disconnecting"},
        {ENOTCONN, "NotConnected"},
        {ETIMEDOUT, "TimedOut"},
        {EHOSTUNREACH, "HostUnreachable"},
        {EHOSTDOWN, "HostDown"},
        {ENETUNREACH, "NetworkUnreachable"},
        {ENETDOWN, "NetworkDown"},
        {ENETRESET, "NetworkReset"},
        {EACCES, "AccessDenied"},
        {EPERM, "AccessDenied"},
        {ENOPROTOOPT, "ProtocolOption"},
        {EMSGSIZE, "MessageSize"},
        {ENOBUFS, "NoBufferSpaceAvailable"},
        {EMFILE, "SocketError"},
        {EINVAL, "SocketError"},
        {-1, "SocketError"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(ZAVSocketErrorName(ZAVSocketErrorFromErrno(c.code)), c.name) << c.code;
    }
    // The aborted state is not in the errno table above, so its name is checked from the enum
    // value directly.
    EXPECT_STREQ(ZAVSocketErrorName(ZAVSocketError::OperationAborted), "OperationAborted");
    // 999 stands for a value outside the cases checked above; it must still give a printable name.
    EXPECT_STREQ(ZAVSocketErrorName(static_cast<ZAVSocketError>(999)), "SocketError");
}

// --- receive ---

TEST_F(SocketPair, ReceiveCompletesAtOnceOrLaterExactlyOnce) {
    struct Case {
        const char* name;
        bool dataFirst;
    };
    for (const Case c : {Case{"at once", true}, Case{"later", false}}) {
        SCOPED_TRACE(c.name);
        Completions done;
        auto receive = MakeOperation(64);
        receive->SetCompleted(done.Handler());
        // Moves the window to offset 10 with 54 bytes of room, which ends exactly at the buffer's
        // 64. The received text must therefore appear at Buffer() + 10, not at the start.
        receive->SetBuffer(10, 54);
        const char text[] = "hello";
        if (c.dataFirst) {
            ASSERT_EQ(::send(peer, text, 5, 0), 5);
            // A receive without room completes once the bytes are readable; the real receive
            // then finds them at once.
            Completions readable;
            auto probe = MakeOperation(1);
            probe->SetBuffer(0, 0);
            probe->SetCompleted(readable.Handler());
            // send() on the peer does not by itself prove that the server's side is readable yet.
            // Waiting for the probe removes that race, so the real receive can be required to
            // complete at once.
            if (server->ReceiveAsync(probe)) {
                ASSERT_TRUE(readable.WaitFor(1));
            }
        }
        const bool pending = server->ReceiveAsync(receive);
        EXPECT_EQ(pending, !c.dataFirst);
        if (pending) {
            ASSERT_EQ(::send(peer, text, 5, 0), 5);
            ASSERT_TRUE(done.WaitFor(1));
            // A pending receive completes on another thread. The results are read after WaitFor,
            // whose mutex orders them behind the handler's work.
            EXPECT_NE(done.Records()[0].thread, std::this_thread::get_id());
        }
        EXPECT_EQ(receive->SocketError(), ZAVSocketError::Success);
        EXPECT_EQ(receive->BytesTransferred(), 5);
        EXPECT_EQ(std::memcmp(receive->Buffer() + 10, text, 5), 0);

        // A later close finds nothing pending: no further completion of this operation.
        server->Close();
        // The handler runs for a pending operation alone. A receive that completed at once
        // reported through its return value, so its list must stay empty.
        std::size_t expected = pending ? 1 : 0;
        EXPECT_EQ(done.Records().size(), expected);
        // Each case uses up its connection, so the fixture is rebuilt by hand. The pair opened
        // after the last case is the one the framework's own TearDown closes.
        TearDown();
        Open(false);
    }
}

TEST_F(SocketPair, ZeroCountReceiveWaitsForReadability) {
    struct Case {
        const char* name;
        // The action selects what makes the descriptor readable. All three must end the wait with
        // zero bytes transferred, and the error alone tells the reset from the other two.
        int action; // 0: peer sends, 1: peer closes in order, 2: peer resets
        ZAVSocketError error;
    };
    const Case cases[] = {
        {"peer sends", 0, ZAVSocketError::Success},
        {"orderly close", 1, ZAVSocketError::Success},
        {"reset", 2, ZAVSocketError::ConnectionReset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Completions done;
        auto receive = MakeOperation(16);
        // Offset 16 with count 0 lies at the very end of the 16-byte buffer and is still a valid
        // window.
        receive->SetBuffer(16, 0);
        receive->SetCompleted(done.Handler());
        ASSERT_TRUE(server->ReceiveAsync(receive));
        if (c.action == 0) {
            ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
        } else {
            if (c.action == 2) {
                // Linger switched on with a time of zero makes close() send a reset instead of the
                // orderly end of stream.
                const linger reset{1, 0};
                ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(peer);
            peer = -1;
        }
        ASSERT_TRUE(done.WaitFor(1));
        EXPECT_EQ(done.Records()[0].error, c.error);
        EXPECT_EQ(done.Records()[0].transferred, 0);
        // An orderly close by the peer leaves Connected() true at this point, because a receive
        // without room sees readability but does not read the end of the stream. The reset does
        // clear it.
        EXPECT_EQ(server->Connected(), c.error == ZAVSocketError::Success);
        if (c.action == 0) {
            // Nothing was consumed: the bytes are still there for a receive with room.
            auto next = MakeOperation(16);
            EXPECT_FALSE(server->ReceiveAsync(next));
            EXPECT_EQ(next->BytesTransferred(), 3);
        }
        TearDown();
        Open(false);
    }
}

TEST_F(SocketPair, ReceiveAfterPeerResetReportsConnectionResetAndDisconnects) {
    const linger reset{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Completions done;
    auto receive = MakeOperation(32);
    receive->SetCompleted(done.Handler());
    ASSERT_TRUE(server->ReceiveAsync(receive));
    ::close(peer);
    peer = -1;
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(done.Records()[0].error, ZAVSocketError::ConnectionReset);
    // SocketError() gives the mapped value and ErrorCode() keeps the errno behind it.
    EXPECT_EQ(receive->ErrorCode(), ECONNRESET);
    EXPECT_FALSE(server->Connected());
    // An error on the connection clears Connected() but does not close the socket. The owner still
    // has to call Close(), which TearDown does here.
    EXPECT_FALSE(server->IsClosed());
}

TEST_F(SocketPair, SecondPendingReceiveIsRefused) {
    auto first = MakeOperation(8);
    ASSERT_TRUE(server->ReceiveAsync(first));
    // A second receive is refused with an exception and not queued behind the first. The first
    // stays pending until TearDown closes the socket, and has no handler to call.
    EXPECT_THROW(server->ReceiveAsync(MakeOperation(8)), ZAVException);
}

TEST_F(SocketPair, WindowOutsideTheBufferIsRefused) {
    auto operation = MakeOperation(8);
    // The window would cover bytes 4 to 8, but an 8-byte buffer ends at index 7. Both directions
    // must refuse it before any I/O.
    operation->SetBuffer(4, 5);
    EXPECT_THROW(server->ReceiveAsync(operation), ZAVArgumentException);
    EXPECT_THROW(server->SendAsync(operation), ZAVArgumentException);
}

// --- send ---

TEST_P(SendModes, SendsKeepTheirStartOrderWholeWhileThePeerReadsLate) {
    ShrinkBuffers();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 150;
    constexpr int kTotal = kThreads * kPerThread;
    std::mutex startLock;
    uint32_t nextSequence = 0;
    std::atomic<int> atOnce{0};
    std::atomic<int> failed{0};
    Completions done;
    auto handler = done.Handler();

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Frames of different lengths, so that partial writes end at odd places.
                const int32_t length = 8 + (t * 997 + i * 131) % 3000;
                auto operation = MakeOperation(length);
                operation->SetCompleted(handler);
                // The lock covers taking the number and starting the send. With the number alone
                // under it, two threads could start in the opposite order, and the sequence check
                // on the peer's side would fail without any reordering by the socket.
                std::lock_guard<std::mutex> guard(startLock);
                const uint32_t sequence = nextSequence++;
                // A frame starts with its sequence number and total length, four bytes each, and
                // the rest follows from the sequence. The reader can then find the next frame and
                // spot lost, doubled or interleaved bytes without a shared table.
                std::memcpy(operation->Buffer(), &sequence, 4);
                std::memcpy(operation->Buffer() + 4, &length, 4);
                for (int32_t b = 8; b < length; ++b) {
                    operation->Buffer()[b] = static_cast<uint8_t>(sequence + b);
                }
                // A send that completes at once does not reach the handler, so its result is
                // checked here. A short count would mean that the caller was told "done" while
                // part of the frame was unsent.
                if (!server->SendAsync(operation)) {
                    ++atOnce;
                    if (operation->SocketError() != ZAVSocketError::Success ||
                        operation->BytesTransferred() != length) {
                        ++failed;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The peer has read nothing so far; most sends wait in the queue now.
    EXPECT_LT(atOnce.load(), kTotal);

    // Now the peer reads everything.
    std::size_t totalBytes = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            // Repeats the senders' length formula, header included. For t = 1 and i = 20 that is 8
            // + 3617 % 3000 = 625 bytes.
            totalBytes += static_cast<std::size_t>(8 + (t * 997 + i * 131) % 3000);
        }
    }
    std::vector<uint8_t> stream(totalBytes);
    ASSERT_TRUE(ReadAll(peer, stream.data(), totalBytes));
    std::size_t at = 0;
    for (uint32_t expected = 0; expected < kTotal; ++expected) {
        // The header must lie inside the stream before it is copied out, and the length it gives
        // is checked before it is used to step on. A corrupt frame then fails the test instead of
        // reading past the vector.
        ASSERT_LE(at + 8, totalBytes);
        uint32_t sequence;
        int32_t length;
        std::memcpy(&sequence, stream.data() + at, 4);
        std::memcpy(&length, stream.data() + at + 4, 4);
        ASSERT_EQ(sequence, expected);
        ASSERT_GE(length, 8);
        ASSERT_LE(at + static_cast<std::size_t>(length), totalBytes);
        for (int32_t b = 8; b < length; ++b) {
            ASSERT_EQ(stream[at + b], static_cast<uint8_t>(sequence + b))
                << sequence << " at " << b;
        }
        at += static_cast<std::size_t>(length);
    }
    EXPECT_EQ(at, totalBytes);
    // Sends completed at once never call the handler, so the rest of the 600 must give exactly one
    // completion each. The wait finds missing ones and the final size check finds extra ones.
    const auto pendingCount = static_cast<std::size_t>(kTotal - atOnce.load());
    ASSERT_TRUE(done.WaitFor(pendingCount));
    EXPECT_EQ(failed.load(), 0);
    for (const auto& record : done.Records()) {
        EXPECT_EQ(record.error, ZAVSocketError::Success);
    }
    EXPECT_EQ(done.Records().size(), pendingCount);
}

TEST_P(SendModes, SendToResetPeerFailsAndDisconnects) {
    const bool deferred = GetParam();
    const linger reset{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(peer);
    peer = -1;
    // The reset arrives asynchronously; sends fail once it has. An immediate send reports at
    // once, a deferred one through its completion.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    ZAVSocketError error = ZAVSocketError::Success;
    Completions done;
    std::size_t completions = 0;
    while (error == ZAVSocketError::Success && std::chrono::steady_clock::now() < end) {
        auto operation = MakeOperation(100);
        operation->SetCompleted(done.Handler());
        // In immediate mode SendAsync must return false for success and failure alike. In deferred
        // mode even a send on a broken connection is first accepted as pending.
        ASSERT_EQ(server->SendAsync(operation), deferred);
        if (deferred) {
            // The list keeps growing over the loop, so the wait must ask for one more each time:
            // the third send waits for three records, of which the last is its own.
            ASSERT_TRUE(done.WaitFor(++completions));
            error = done.Records().back().error;
        } else {
            error = operation->SocketError();
        }
    }
    // Either error is correct, depending on what the kernel reports when the send meets the reset:
    // ECONNRESET maps to ConnectionReset and EPIPE to Shutdown.
    EXPECT_TRUE(error == ZAVSocketError::ConnectionReset || error == ZAVSocketError::Shutdown)
        << ZAVSocketErrorName(error);
    EXPECT_FALSE(server->Connected());
}

// --- close ---

TEST_P(SendModes, CloseAbortsPendingOperationsOnceWithBuffersAlive) {
    ShrinkBuffers();
    struct Counts {
        std::atomic<int> aborted{0};
        std::atomic<int> other{0};
        std::atomic<int> touched{0};
    };
    // The handlers hold the counters through a shared pointer, because an assertion that ends the
    // test early leaves operations which complete after its locals are gone.
    auto counts = std::make_shared<Counts>();
    auto& [aborted, other, touched] = *counts;
    auto handler = [counts](ZAVSocketAsyncEventArgs& operation) {
        // The buffer must still be there: the owner dropped every reference of its own.
        counts->touched += operation.Buffer()[0];
        if (operation.SocketError() == ZAVSocketError::OperationAborted) {
            ++counts->aborted;
        } else {
            ++counts->other;
        }
    };
    {
        // The scope ends the test's own reference while the receive is pending. From then on the
        // operation and its buffer live through what the socket holds.
        auto receive = MakeOperation(64);
        receive->Buffer()[0] = 1;
        receive->SetCompleted(handler);
        ASSERT_TRUE(server->ReceiveAsync(receive));
    }
    // The first pending send waits for writability; the deferred mode has it queue behind that
    // wait like the rest.
    server->SetDeferredSends(false);
    // This operation's buffer stays zero-filled, so its abort adds nothing to touched. The sends
    // that completed at once on the way do not call the handler and so do not show up in other.
    ASSERT_EQ(FillUntilPending(handler, 65536), 1);
    server->SetDeferredSends(GetParam());
    int queued = 0;
    for (int i = 0; i < 3; ++i) {
        auto operation = MakeOperation(100);
        operation->Buffer()[0] = 1;
        operation->SetCompleted(handler);
        queued += server->SendAsync(operation) ? 1 : 0;
    }
    EXPECT_EQ(queued, 3);
    server->Close();
    EXPECT_TRUE(server->IsClosed());
    EXPECT_FALSE(server->Connected());
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (aborted.load() < 5 && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    EXPECT_EQ(aborted.load(), 5); // the receive, the first pending send, the three behind it
    EXPECT_EQ(other.load(), 0);
    // The receive and the three small sends carry a 1 in their first byte, and the large send a 0,
    // which makes four. The handler adds to touched before it counts the abort, so five aborts
    // imply that the sum is complete.
    EXPECT_EQ(touched.load(), 4);

    // Operations started after the close complete at once as aborted; Close() is idempotent.
    auto late = MakeOperation(8);
    // The same operation is started twice in a row. That is allowed because the first start
    // completed before returning and left nothing pending.
    EXPECT_FALSE(server->SendAsync(late));
    EXPECT_EQ(late->SocketError(), ZAVSocketError::OperationAborted);
    EXPECT_FALSE(server->ReceiveAsync(late));
    EXPECT_EQ(late->SocketError(), ZAVSocketError::OperationAborted);
    server->Close();
    EXPECT_EQ(aborted.load(), 5);
}

// Runs the suite's tests once with false and once with true. The framework combines tests and
// values when it starts up, so the SendModes batch test further down is covered as well.
INSTANTIATE_TEST_SUITE_P(Sends, SendModes, ::testing::Bool(), ModeName);

// --- deferred sends ---

/// Whether the peer has bytes to read right now.
bool ReadableNow(int fd) {
    // The zero timeout makes this a look at the present state without waiting. The end of a stream
    // also counts as readable, so a true result does not prove that there are bytes.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST_F(SocketPair, DeferredSendsWaitForTheFlushOrTheSenderWritesABacklogItself) {
    struct Case {
        int sends;
        // A backlog is written by the sender: the sends queued before it complete on the flush,
        // the sender's own ones at once.
        bool writtenBeforeFlush;
    };
    // Five sends stay below the backlog at which the sender writes by itself, and sixty go past
    // it.
    const Case cases[] = {{5, false}, {60, true}};
    server->SetDeferredSends(true);
    const std::thread::id caller = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sends);
        Completions done;
        std::vector<uint8_t> expected;
        std::size_t atOnce = 0;
        {
            // With the completion threads blocked, the posted flush cannot run. Bytes that reach
            // the peer inside this scope must have been written by the calling thread.
            EngineHold hold;
            ASSERT_TRUE(hold.Holding());
            for (int i = 0; i < c.sends; ++i) {
                // Lengths run from 1 to 500: i = 14 gives 1 + 518 % 500 = 19. The uneven sizes
                // would expose a joined write that resumes at the wrong offset.
                const int32_t length = 1 + i * 37 % 500;
                auto operation = MakeOperation(length);
                for (int32_t b = 0; b < length; ++b) {
                    operation->Buffer()[b] = static_cast<uint8_t>(i * 7 + b);
                    expected.push_back(operation->Buffer()[b]);
                }
                operation->SetCompleted(done.Handler());
                if (!server->SendAsync(operation)) {
                    ++atOnce;
                    EXPECT_EQ(operation->SocketError(), ZAVSocketError::Success);
                    EXPECT_EQ(operation->BytesTransferred(), length);
                }
            }
            EXPECT_EQ(ReadableNow(peer), c.writtenBeforeFlush);
            EXPECT_EQ(atOnce > 0, c.writtenBeforeFlush);
            // Completions wait for the flush either way.
            EXPECT_TRUE(done.Records().empty());
        }
        std::vector<uint8_t> stream(expected.size());
        ASSERT_TRUE(ReadAll(peer, stream.data(), stream.size()));
        EXPECT_EQ(stream, expected);
        ASSERT_TRUE(done.WaitFor(static_cast<std::size_t>(c.sends) - atOnce));
        for (const auto& record : done.Records()) {
            EXPECT_EQ(record.error, ZAVSocketError::Success);
            // The operations left to the flush complete on an engine thread, also when the sender
            // wrote their bytes itself.
            EXPECT_NE(record.thread, caller);
        }
        EXPECT_EQ(done.Records().size(), static_cast<std::size_t>(c.sends) - atOnce);
        EXPECT_FALSE(ReadableNow(peer)); // nothing written twice
    }
}

TEST_F(SocketPair, CloseBeforeTheFlushRunsAbortsDeferredSendsUnwritten) {
    server->SetDeferredSends(true);
    constexpr int kSends = 5;
    Completions done;
    {
        EngineHold hold;
        ASSERT_TRUE(hold.Holding());
        for (int i = 0; i < kSends; ++i) {
            auto operation = MakeOperation(100);
            operation->SetCompleted(done.Handler());
            ASSERT_TRUE(server->SendAsync(operation));
        }
        // The close happens while the flush is still waiting for a thread. Once the hold is
        // released, the flush runs against a closed socket with aborted operations.
        server->Close();
    }
    ASSERT_TRUE(done.WaitFor(kSends));
    for (const auto& record : done.Records()) {
        EXPECT_EQ(record.error, ZAVSocketError::OperationAborted);
        EXPECT_EQ(record.transferred, 0);
    }
    // The flush that ran after the close wrote nothing: the peer sees the end of the stream.
    pollfd p{peer, POLLIN, 0};
    // The poll waits for the close to reach the peer, as the end of the stream makes the
    // descriptor readable. The recv that follows then tells the two outcomes apart: 0 for the end,
    // 1 for a byte that should not have been written.
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
    uint8_t byte = 0;
    EXPECT_EQ(::recv(peer, &byte, 1, MSG_DONTWAIT), 0);
    EXPECT_EQ(done.Records().size(), static_cast<std::size_t>(kSends));
}

// --- batches ---

/// Starts a send of length bytes whose content follows from seed, adds its bytes to expected,
/// and gives whether it is pending.
bool StartPatternSend(ZAVSocket& socket, int seed, int32_t length, std::vector<uint8_t>& expected,
                      const ZAVSocketAsyncEventArgs::CompletedHandler& handler) {
    // The bytes are added to expected before the send starts, whether it then completes at once or
    // stays pending. The order of calls on one vector is therefore the order in which the peer
    // must read.
    auto operation = MakeOperation(length);
    for (int32_t b = 0; b < length; ++b) {
        operation->Buffer()[b] = static_cast<uint8_t>(seed * 7 + b);
        expected.push_back(operation->Buffer()[b]);
    }
    operation->SetCompleted(handler);
    return socket.SendAsync(operation);
}

TEST_P(SendModes, BatchHoldsSendsUntilItEndsThenWritesThemInOrderOnItsThread) {
    struct Case {
        const char* name;
        int sends;
        bool nested;
        // A queue that reaches the batch's bound is written before the batch ends: the send
        // that reached it completes at once, the ones before it go back to their owner without
        // waiting for the end of the batch.
        bool writtenInside;
    };
    const Case cases[] = {{"few", 5, false, false},
                          {"inner batch ends first", 5, true, false},
                          {"past the bound", 60, false, true}};
    const std::thread::id caller = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Completions done;
        std::vector<uint8_t> expected;
        std::size_t atOnce = 0;
        {
            ZAVSendBatch batch;
            {
                // The optional gives the inner batch a shorter life than the outer one. It ends at
                // the close of this block, before the checks below, so they show that the end of a
                // nested batch writes nothing.
                std::optional<ZAVSendBatch> inner;
                if (c.nested) {
                    inner.emplace();
                }
                for (int i = 0; i < c.sends; ++i) {
                    if (!StartPatternSend(*server, i, 1 + i * 37 % 500, expected,
                                          done.Handler())) {
                        ++atOnce;
                    }
                }
            }
            EXPECT_EQ(ReadableNow(peer), c.writtenInside);
            EXPECT_EQ(atOnce > 0, c.writtenInside);
            if (c.writtenInside) {
                // Before the batch ends: the pool of a connection that gets a whole list in
                // one batch must not run dry.
                EXPECT_TRUE(done.WaitFor(1));
            } else {
                EXPECT_TRUE(done.Records().empty());
            }
        }
        // Loopback hands the bytes over inside the write; the batch completed what was left
        // before it returned.
        EXPECT_TRUE(ReadableNow(peer));
        const std::size_t pending = static_cast<std::size_t>(c.sends) - atOnce;
        // For the small cases the count is checked without waiting, since the batch must have run
        // these completions before its destructor returned.
        if (!c.writtenInside) {
            EXPECT_EQ(done.Records().size(), pending);
        }
        ASSERT_TRUE(done.WaitFor(pending));
        const auto records = done.Records();
        EXPECT_EQ(records.size(), pending);
        for (const auto& record : records) {
            EXPECT_EQ(record.error, ZAVSocketError::Success);
            // Past the bound, completions may run on an engine thread while the batch is still
            // open, so the thread is checked for the small cases alone.
            if (!c.writtenInside) {
                EXPECT_EQ(record.thread, caller);
            }
        }
        std::vector<uint8_t> stream(expected.size());
        ASSERT_TRUE(ReadAll(peer, stream.data(), stream.size()));
        EXPECT_EQ(stream, expected);
        EXPECT_FALSE(ReadableNow(peer)); // nothing written twice
    }
}

TEST_F(SocketPair, ABatchNeverHoldsMoreOperationsThanAConnectionsPool) {
    // A whole list sent to one connection in one batch, while the completion threads are too
    // busy to give written operations back: the socket must not keep more of them than the
    // connection's pool has, or the pool runs dry and entries are refused.
    Completions done;
    std::vector<uint8_t> expected;
    constexpr int kSends = 300;
    int held = 0;
    int mostHeld = 0;
    {
        // The hold is declared before the batch and so is destroyed after it. The batch ends and
        // writes while the engine threads are still blocked, and the completions follow once they
        // are free.
        EngineHold hold;
        ASSERT_TRUE(hold.Holding());
        ZAVSendBatch batch;
        for (int i = 0; i < kSends; ++i) {
            if (StartPatternSend(*server, i, 100, expected, done.Handler())) {
                // Counts the sends the socket has kept. One that completes at once is back with
                // its owner and is left out, and nothing lowers held in the loop because no
                // completion thread is free to give an operation back.
                mostHeld = std::max(mostHeld, ++held);
            }
        }
    }
    EXPECT_LT(mostHeld, ZAVConstants::SmallPoolCount);
    std::vector<uint8_t> stream(expected.size());
    ASSERT_TRUE(ReadAll(peer, stream.data(), stream.size()));
    EXPECT_EQ(stream, expected);
    // The kept operations must still complete after the hold ends; the others reported through
    // their return value.
    ASSERT_TRUE(done.WaitFor(static_cast<std::size_t>(held)));
}

TEST_F(SocketPair, CloseInsideABatchAbortsItsQueuedSendsUnwritten) {
    Completions done;
    std::vector<uint8_t> expected;
    {
        ZAVSendBatch batch;
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(StartPatternSend(*server, i, 100, expected, done.Handler()));
        }
        // The sends are queued with the batch at this point. When the batch ends right after, it
        // must find the socket closed and write none of them.
        server->Close();
    }
    ASSERT_TRUE(done.WaitFor(3));
    for (const auto& record : done.Records()) {
        EXPECT_EQ(record.error, ZAVSocketError::OperationAborted);
    }
    uint8_t byte = 0;
    EXPECT_EQ(::recv(peer, &byte, 1, 0), 0); // the peer sees the close and no byte before it
}

/// count accepted connections on one listener, with the raw peer of each.
struct AcceptedConnections {
    ZAVSocketPtr listener;
    std::vector<ZAVSocketPtr> servers;
    std::vector<int> peers;

    // Stops at the first failure and leaves what it has made so far, so the test must check
    // Complete() before using the connections.
    explicit AcceptedConnections(int count) {
        listener = ZAVSocket::Listen(ZAVEndPoint(ZAVIPAddress::IPv6Any(), 0), 64);
        const int port = listener->LocalEndPoint().Port();
        for (int i = 0; i < count; ++i) {
            const int peer = ConnectRaw(false, port);
            if (peer < 0) {
                return;
            }
            // The descriptor is stored before the accept is tried, so the destructor closes it
            // even when the accept fails. The two vectors may then differ in length, which is why
            // the destructor walks them separately.
            peers.push_back(peer);
            Completions accepted;
            auto accept = std::make_shared<ZAVSocketAsyncEventArgs>();
            accept->SetCompleted(accepted.Handler());
            if (listener->AcceptAsync(accept) && !accepted.WaitFor(1)) {
                return;
            }
            if (!accept->AcceptSocket) {
                return;
            }
            servers.push_back(accept->AcceptSocket);
        }
    }
    ~AcceptedConnections() {
        for (auto& server : servers) {
            server->Close();
        }
        for (int peer : peers) {
            ::close(peer);
        }
        listener->Close();
    }
    bool Complete(int count) const {
        return static_cast<int>(servers.size()) == count && static_cast<int>(peers.size()) == count;
    }
};

TEST(ZAVSendBatch, ASendFromOutsideTheBatchQueuesBehindTheBatchsSendsOnItsSocket) {
    // The batch's thread writes none of two sockets itself, and its sends wait outside the
    // socket's lock: a send that another thread starts meanwhile must still leave after them.
    constexpr int kConnections = 2;
    constexpr int kBatched = 3;
    AcceptedConnections connections(kConnections);
    ASSERT_TRUE(connections.Complete(kConnections));
    Completions done;
    std::vector<std::vector<uint8_t>> expected(kConnections);
    const std::thread::id caller = std::this_thread::get_id();
    {
        ZAVSendBatch batch;
        // The outer loop runs over the sends and the inner one over the sockets, so each socket's
        // sends are spread over the batch and the end of the batch has to put them together again.
        for (int s = 0; s < kBatched; ++s) {
            for (int i = 0; i < kConnections; ++i) {
                EXPECT_TRUE(StartPatternSend(*connections.servers[static_cast<std::size_t>(i)],
                                             i * 10 + s, 40 + s,
                                             expected[static_cast<std::size_t>(i)],
                                             done.Handler()));
            }
        }
        // This thread opened no batch of its own, yet its sends must come back pending: written at
        // once, they would overtake the three that are still waiting on the same socket.
        std::thread outside([&] {
            for (int i = 0; i < kConnections; ++i) {
                EXPECT_TRUE(StartPatternSend(*connections.servers[static_cast<std::size_t>(i)],
                                             i * 10 + 9, 77,
                                             expected[static_cast<std::size_t>(i)],
                                             done.Handler()));
            }
        });
        // The join comes before the batch ends, so the outside sends have surely started while it
        // was open. It also hands the expected vectors back to this thread before they are read.
        outside.join();
        for (int peer : connections.peers) {
            EXPECT_FALSE(ReadableNow(peer));
        }
    }
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        const auto& want = expected[static_cast<std::size_t>(i)];
        std::vector<uint8_t> stream(want.size());
        ASSERT_TRUE(ReadAll(connections.peers[static_cast<std::size_t>(i)], stream.data(),
                            stream.size()));
        // Each peer must read 40 + 41 + 42 batched bytes and then the 77 from outside, 200 in all.
        // Seeds ending in 9 make the outside bytes differ from the batched ones.
        EXPECT_EQ(stream, want);
    }
    ASSERT_TRUE(done.WaitFor(static_cast<std::size_t>(kConnections * (kBatched + 1))));
    for (const auto& record : done.Records()) {
        EXPECT_EQ(record.error, ZAVSocketError::Success);
        EXPECT_NE(record.thread, caller);
    }
}

TEST(ZAVSendBatch, ABatchOverManySocketsWritesEveryOneOfThemOnce) {
    // Enough connections that the batch shares its writes among the completion threads.
    constexpr int kConnections = 300;
    // A connection takes one descriptor at each end, so with the listener this needs 601 at once
    // on top of what the process already has open. A lower limit shows up as Complete() being
    // false.
    AcceptedConnections connections(kConnections);
    ASSERT_TRUE(connections.Complete(kConnections));
    const std::vector<ZAVSocketPtr>& servers = connections.servers;
    const std::vector<int>& peers = connections.peers;
    constexpr int kSendsEach = 3;
    Completions done;
    std::vector<std::vector<uint8_t>> expected(kConnections);
    {
        ZAVSendBatch batch;
        for (int s = 0; s < kSendsEach; ++s) {
            for (int i = 0; i < kConnections; ++i) {
                // A connection gets 50, 51 and 52 bytes, 153 in all. The seed depends on the
                // connection, so bytes written to a neighbouring socket fail the comparison.
                EXPECT_TRUE(StartPatternSend(*servers[static_cast<std::size_t>(i)], i + s, 50 + s,
                                             expected[static_cast<std::size_t>(i)],
                                             done.Handler()));
            }
        }
        for (int peer : peers) {
            ASSERT_FALSE(ReadableNow(peer));
        }
    }
    // The clock starts after the batch's destructor has returned. The time is printed for
    // information and not asserted on; what fails the test is a read or a completion that misses
    // its own deadline.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        const auto& want = expected[static_cast<std::size_t>(i)];
        std::vector<uint8_t> stream(want.size());
        ASSERT_TRUE(ReadAll(peers[static_cast<std::size_t>(i)], stream.data(), stream.size()));
        EXPECT_EQ(stream, want);
        EXPECT_FALSE(ReadableNow(peers[static_cast<std::size_t>(i)]));
    }
    ASSERT_TRUE(done.WaitFor(static_cast<std::size_t>(kConnections * kSendsEach)));
    std::printf("every connection read its batched sends within %.1f ms (bound %lld s)\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                          started)
                    .count(),
                static_cast<long long>(kDeadline.count()));
    for (const auto& record : done.Records()) {
        EXPECT_EQ(record.error, ZAVSocketError::Success);
    }
}

TEST(ZAVSocketAsyncEventArgs, DetachStopsCallsAndAHandlerMayDetachItself) {
    ZAVSocketAsyncEventArgsPtr operation = std::make_shared<ZAVSocketAsyncEventArgs>();
    int calls = 0;
    operation->SetCompleted([&](ZAVSocketAsyncEventArgs&) { ++calls; });
    operation->InvokeCompleted();
    EXPECT_EQ(calls, 1);
    // An empty handler detaches the old one, and invoking an operation without a handler must do
    // nothing.
    operation->SetCompleted({});
    operation->InvokeCompleted();
    EXPECT_EQ(calls, 1);

    // A handler that detaches itself keeps running on a live closure, and drops the owner's
    // last reference to the operation without freeing it under its own feet.
    auto token = std::make_shared<int>(7);
    int seen = 0;
    // operation is captured by reference so that the handler can drop the owner's pointer, and
    // token by value so that it lives inside the closure.
    operation->SetCompleted([&, token](ZAVSocketAsyncEventArgs& self) {
        self.SetCompleted({});
        operation.reset();
        // Reads a captured value after both the stored handler and the owner's reference are gone.
        // It works if InvokeCompleted keeps the closure and the operation alive until the call
        // returns.
        seen = *token;
    });
    auto* raw = operation.get();
    // The raw pointer keeps nothing alive, so the call itself has to hold the operation.
    // Afterwards raw may point to a freed object and must not be used again.
    raw->InvokeCompleted();
    EXPECT_EQ(seen, 7);
    // A count of 1 shows that the closure was destroyed after the call, so the self-detach leaked
    // nothing.
    EXPECT_EQ(token.use_count(), 1);
}

// --- accept, endpoints, options ---

TEST_F(SocketPair, AcceptAtOnceAndLaterWithPeerEndpoints) {
    struct Case {
        const char* name;
        bool ipv4;
        bool waitingFirst;
    };
    const Case cases[] = {
        {"IPv4 peer waiting", true, true},
        {"IPv6 peer later", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Completions done;
        auto accept = std::make_shared<ZAVSocketAsyncEventArgs>();
        accept->SetCompleted(done.Handler());
        int client = -1;
        bool pending;
        if (c.waitingFirst) {
            // The client connects before the accept starts, so the connection is already in the
            // listener's queue and the accept must finish without its handler.
            client = ConnectRaw(c.ipv4, port);
            ASSERT_GE(client, 0);
            // The handshake is complete on loopback before connect returns.
            pending = listener->AcceptAsync(accept);
            EXPECT_FALSE(pending);
        } else {
            pending = listener->AcceptAsync(accept);
            EXPECT_TRUE(pending);
            client = ConnectRaw(c.ipv4, port);
            ASSERT_GE(client, 0);
            ASSERT_TRUE(done.WaitFor(1));
        }
        ASSERT_EQ(accept->SocketError(), ZAVSocketError::Success);
        ASSERT_TRUE(accept->AcceptSocket);
        const ZAVEndPoint remote = accept->AcceptSocket->RemoteEndPoint();
        EXPECT_TRUE(remote.Address().IsIPv6());
        EXPECT_EQ(remote.Port(), LocalPort(client));
        EXPECT_EQ(remote.Address(),
                  c.ipv4 ? ZAVIPAddress::IPv4Loopback().MapToIPv6() : ZAVIPAddress::IPv6Loopback());
        EXPECT_EQ(accept->AcceptSocket->LocalEndPoint().Port(), port);
        EXPECT_TRUE(accept->AcceptSocket->Connected());
        accept->AcceptSocket->Close();
        ::close(client);
    }
}

TEST_F(SocketPair, AcceptFailingAtOnceReportsTheErrorAndListenerGoesOn) {
    // The client has to exist before the limit is lowered, because it needs a descriptor itself.
    // It also keeps a connection waiting, so the accept below has something to fail on.
    int client = ConnectRaw(true, port);
    ASSERT_GE(client, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor: with the limit there no new descriptor can be made.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = saved;
    // The limit is one above the highest number allowed. If dup gave 12, then 0 to 11 are taken
    // and a limit of 12 leaves no number for accepted sockets.
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto accept = std::make_shared<ZAVSocketAsyncEventArgs>();
    // The result is stored and the limit restored before anything is checked, so that no assertion
    // runs, and no early return happens, while the process cannot open descriptors.
    const bool pending = listener->AcceptAsync(accept);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(pending);
    // EMFILE has no name of its own, so SocketError() gives the general value and the exact cause
    // is found in ErrorCode() alone.
    EXPECT_EQ(accept->ErrorCode(), EMFILE);
    EXPECT_EQ(accept->SocketError(), ZAVSocketError::SocketError);
    EXPECT_FALSE(accept->AcceptSocket);

    // The failed accept left the client in the listener's queue, so the same operation, started
    // again with descriptors available, gets it at once.
    EXPECT_FALSE(listener->AcceptAsync(accept));
    EXPECT_EQ(accept->SocketError(), ZAVSocketError::Success);
    ASSERT_TRUE(accept->AcceptSocket);
    accept->AcceptSocket->Close();
    ::close(client);
}

TEST_F(SocketPair, OptionsApplyAndClosedSocketRaises) {
    server->SetNoDelay(true);
    server->SetSendBufferSize(65536);
    server->SetReceiveBufferSize(65536);
    server->SetKeepAlive(30, 5, 3);
    server->SetUserTimeout(10000);
    server->SetLingerReset();
    EXPECT_EQ(server->RemoteEndPoint().Port(), LocalPort(peer));
    server->Close();
    // After the close, options and endpoints raise an exception, whereas sends and receives
    // complete as aborted. Callers that may race with a close have to expect both forms.
    EXPECT_THROW(server->SetNoDelay(true), ZAVSocketException);
    EXPECT_THROW(server->RemoteEndPoint(), ZAVSocketException);
    // The linger option made the close a reset.
    uint8_t byte;
    EXPECT_EQ(::recv(peer, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(ZAVSocketSetUp, ListenAndConnectFailuresRaise) {
    auto first = ZAVSocket::Listen(ZAVEndPoint(ZAVIPAddress::IPv6Any(), 0), 5);
    const int32_t port = first->LocalEndPoint().Port();
    try {
        // first still listens on this port, so the bind must fail. Reaching the statement after it
        // means that no exception came, which is why the failure is recorded there.
        ZAVSocket::Listen(ZAVEndPoint(ZAVIPAddress::IPv6Any(), port), 5);
        ADD_FAILURE() << "a second listener on a port in use";
    } catch (const ZAVSocketException& e) {
        EXPECT_EQ(e.Code, EADDRINUSE);
    }
    // 70000 is above 65535, the largest port that fits, and is refused as an argument error and
    // not as a socket error.
    EXPECT_THROW(ZAVSocket::Listen(ZAVEndPoint(ZAVIPAddress::IPv6Any(), 70000), 5),
                 ZAVArgumentOutOfRangeException);
    // Closing the listener frees the port, so the connect below goes to a port nobody listens on
    // and is refused.
    first->Close();
    try {
        ZAVSocket::Connect(ZAVEndPoint(ZAVIPAddress::IPv4Loopback(), port));
        ADD_FAILURE() << "connected to a closed port";
    } catch (const ZAVSocketException& e) {
        EXPECT_EQ(e.Error, ZAVSocketError::ConnectionRefused);
    }
    EXPECT_THROW(ZAVSocket::Adopt(-1), ZAVSocketException);
}

TEST(ZAVSocketSetUp, ConnectAndAdoptedSocketPairExchangeBytes) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The descriptors are handed over here, and the test does not close them itself afterwards.
    auto a = ZAVSocket::Adopt(pair[0]);
    auto b = ZAVSocket::Adopt(pair[1]);
    Completions done;
    auto receive = MakeOperation(4);
    receive->SetCompleted(done.Handler());
    // The receive starts before anything is sent, so it must be pending. The four bytes then fit
    // into the empty socket and the send completes at once.
    ASSERT_TRUE(b->ReceiveAsync(receive));
    auto send = MakeOperation(4);
    std::memcpy(send->Buffer(), "ping", 4);
    EXPECT_FALSE(a->SendAsync(send));
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(std::memcmp(receive->Buffer(), "ping", 4), 0);

    auto listener = ZAVSocket::Listen(ZAVEndPoint(ZAVIPAddress::IPv4Loopback(), 0), 1);
    // Connect returns a connected socket with no accept on the listener, because the kernel
    // completes the handshake for a connection still in the queue.
    auto client = ZAVSocket::Connect(
        ZAVEndPoint(ZAVIPAddress::IPv4Loopback(), listener->LocalEndPoint().Port()));
    EXPECT_TRUE(client->RemoteEndPoint().Address().IsIPv4());
    // A listener made from an IPv4 address reports it in mapped form, while the client connected
    // to the same address reports plain IPv4. Code that compares the two has to convert one of
    // them first.
    EXPECT_TRUE(listener->LocalEndPoint().Address().IsIPv4MappedToIPv6());
}

// --- stress ---

class ZAVSocketStress : public ::testing::TestWithParam<bool> {};

TEST_P(ZAVSocketStress, SendsFromManyThreadsWhileAnotherCloses) {
    constexpr int kRounds = 150;
    constexpr int kSenders = 8;
    constexpr int kPerSender = 40;
    auto listener = ZAVSocket::Listen(ZAVEndPoint(ZAVIPAddress::IPv6Loopback(), 0), 16);
    const int port = listener->LocalEndPoint().Port();
    for (int round = 0; round < kRounds; ++round) {
        int peer = ConnectRaw(false, port);
        ASSERT_GE(peer, 0);
        auto accept = std::make_shared<ZAVSocketAsyncEventArgs>();
        // ConnectRaw has returned, so the connection is already queued and the accept completes at
        // once. No handler is set, because none would be called.
        ASSERT_FALSE(listener->AcceptAsync(accept));
        ZAVSocketPtr socket = accept->AcceptSocket;
        ASSERT_TRUE(socket);
        socket->SetSendBufferSize(4096);
        socket->SetDeferredSends(GetParam());

        struct Counters {
            // Counts the sends that returned true. The sender adds to it after SendAsync returns,
            // so a quick completion can be counted first, and the two numbers are comparable only
            // after the senders have ended.
            std::atomic<int> pending{0};
            std::atomic<int> completions{0};
            std::atomic<int> wrong{0};
        };
        auto shared = std::make_shared<Counters>();
        Counters& counters = *shared;
        auto handler = [shared](ZAVSocketAsyncEventArgs& operation) {
            if (operation.SocketError() != ZAVSocketError::Success &&
                operation.SocketError() != ZAVSocketError::OperationAborted) {
                ++shared->wrong;
            }
            ++shared->completions;
        };
        // Counts the sends that have returned, pending or not. The closing thread uses it to
        // choose its moment.
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int s = 0; s < kSenders; ++s) {
            threads.emplace_back([&] {
                for (int i = 0; i < kPerSender; ++i) {
                    auto operation = MakeOperation(2048);
                    operation->SetCompleted(handler);
                    if (socket->SendAsync(operation)) {
                        ++counters.pending;
                    }
                    ++started;
                }
            });
        }
        threads.emplace_back([&] {
            // Moves the close through the run from round to round: round 0 closes at once, round
            // 10 after 70 sends, round 46 after 322 % 320 = 2. The value stays below the 320 sends
            // made, so the wait always ends.
            const int after = round * 7 % (kSenders * kPerSender);
            while (started.load() < after) {
                std::this_thread::yield();
            }
            socket->Close();
        });
        if (round % 2 == 1) {
            // Half the rounds the peer drains what it can meanwhile.
            uint8_t sink[16384];
            // Reads until nothing is there or the stream ends, without blocking. Making room lets
            // queued sends go on, so in these rounds the close can meet a write in progress as
            // well as a full buffer.
            while (::recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        }
        // The threads use this round's locals by reference and have to end before those go. After
        // the joins pending no longer changes, which the comparison below needs.
        for (auto& thread : threads) {
            thread.join();
        }
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (counters.completions.load() < counters.pending.load() &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
        }
        // Fewer completions than pending sends means that an operation was lost in the race with
        // the close, and more means that one completed twice or that a send finished at once also
        // called its handler.
        ASSERT_EQ(counters.completions.load(), counters.pending.load()) << "round " << round;
        EXPECT_EQ(counters.wrong.load(), 0);
        socket.reset();
        ::close(peer);
    }
}

INSTANTIATE_TEST_SUITE_P(Sends, ZAVSocketStress, ::testing::Bool(), ModeName);

} // namespace
} // namespace zav
