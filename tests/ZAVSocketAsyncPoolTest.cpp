#include "ZAVSocketAsyncPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zav {
namespace {

using namespace std::chrono_literals;

// Polls the condition on the calling thread, yielding between tries, and gives up with false after
// ten seconds. The condition is tested before the clock, so one that already holds succeeds
// without waiting. It may run while other threads change what it reads, so it must use only
// thread-safe calls.
bool WaitUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(ZAVSocketAsyncPool, CountAndSizeEdges) {
    struct Case {
        int32_t count;
        int32_t size;
        // Expected FreeCount before anything is taken; zero also means that GetEventArgs must give
        // an empty pointer.
        int32_t free;
        int32_t length;
    };
    const Case cases[] = {
        {0, 1024, 0, 0},  // nothing to give from the first call on
        {-3, 1024, 0, 0}, // a negative count makes no objects either
        {2, 0, 2, 0},     // objects without a buffer
        {2, -5, 2, 0},    {3, 16, 3, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " x " << c.size);
        ZAVSocketAsyncPool pool(c.count, c.size);
        EXPECT_EQ(pool.FreeCount(), c.free);
        auto operation = pool.GetEventArgs();
        if (c.free == 0) {
            EXPECT_FALSE(operation);
            continue;
        }
        ASSERT_TRUE(operation);
        EXPECT_EQ(operation->BufferLength(), c.length);
        EXPECT_EQ(operation->Offset(), 0);
        EXPECT_EQ(operation->Count(), c.length);
        // A bufferless object grows on Resize like any other.
        ZAVSocketAsyncPool::Resize(operation, 100);
        // Resize only grows: lengths 0 and 16 both end at 100 here.
        EXPECT_EQ(operation->BufferLength(), std::max(100, c.length));
        ASSERT_NE(operation->Buffer(), nullptr);
        pool.ReturnEventArgs(operation);
    }
}

// Returning b before a tells the orders apart: a queue hands out b first, while a stack would hand
// out a.
TEST(ZAVSocketAsyncPool, ExhaustionReturnAndFifoOrder) {
    ZAVSocketAsyncPool pool(3, 16);
    auto a = pool.GetEventArgs();
    auto b = pool.GetEventArgs();
    auto c = pool.GetEventArgs();
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(pool.GetEventArgs());
    EXPECT_EQ(pool.FreeCount(), 0);

    // The buffers are distinct slots of one block.
    EXPECT_EQ(b->Buffer() - a->Buffer(), 16);
    EXPECT_EQ(c->Buffer() - b->Buffer(), 16);

    pool.ReturnEventArgs(b);
    pool.ReturnEventArgs(a);
    EXPECT_EQ(pool.GetEventArgs(), b);
    EXPECT_EQ(pool.GetEventArgs(), a);
    EXPECT_FALSE(pool.GetEventArgs());
}

TEST(ZAVSocketAsyncPool, ObjectsAreMadeOnlyWhenNoneIsFree) {
    ZAVSocketAsyncPool pool(3, 16);
    // Three are reported free although no object has been requested yet, so the count covers
    // capacity still to be made as well as returned objects.
    EXPECT_EQ(pool.FreeCount(), 3);
    auto a = pool.GetEventArgs();
    ASSERT_TRUE(a);
    EXPECT_EQ(pool.FreeCount(), 2);
    pool.ReturnEventArgs(a);
    // The free object goes out again before a second one is made.
    auto again = pool.GetEventArgs();
    EXPECT_EQ(again, a);
    auto b = pool.GetEventArgs();
    ASSERT_TRUE(b);
    EXPECT_NE(b, a);
    EXPECT_EQ(b->Buffer() - a->Buffer(), 16); // the next slot of the same block
    pool.ReturnEventArgs(b);
    pool.ReturnEventArgs(again);
    EXPECT_EQ(pool.FreeCount(), 3);
}

TEST(ZAVSocketAsyncPool, GrownBufferStaysWithItsObject) {
    ZAVSocketAsyncPool pool(2, 16);
    auto a = pool.GetEventArgs();
    auto b = pool.GetEventArgs();
    ASSERT_TRUE(a && b);
    // Kept only to compare addresses after the resize; it is never read through.
    uint8_t* slot = a->Buffer();
    ZAVSocketAsyncPool::Resize(a, 5000);
    EXPECT_EQ(a->BufferLength(), 5000);
    EXPECT_NE(a->Buffer(), slot);
    std::memset(a->Buffer(), 0xAB, 5000);
    // Narrows the window to 300 bytes so that the later check for a count of 5000 proves the
    // window was reset on the way through the pool.
    a->SetBuffer(0, 300);
    pool.ReturnEventArgs(a);

    // b is still out and the capacity is 2, so a is the only object the pool can give.
    auto again = pool.GetEventArgs();
    ASSERT_EQ(again, a);
    EXPECT_EQ(again->BufferLength(), 5000);
    EXPECT_EQ(again->Offset(), 0);
    EXPECT_EQ(again->Count(), 5000);

    // Resizing to the same or a smaller size leaves buffer and window alone.
    again->SetBuffer(2, 3);
    uint8_t* grown = again->Buffer();
    for (int32_t size : {5000, 10, 0}) {
        ZAVSocketAsyncPool::Resize(again, size);
        EXPECT_EQ(again->Buffer(), grown);
        EXPECT_EQ(again->Offset(), 2);
        EXPECT_EQ(again->Count(), 3);
    }
    ZAVSocketAsyncPool::Resize(nullptr, 10); // no object: nothing happens
    pool.ReturnEventArgs(b);
    pool.ReturnEventArgs(again);
}

TEST(ZAVSocketAsyncPool, ErrorMessageNamesTheErrorAndCount) {
    struct Case {
        ZAVSocketError error;
        int32_t transferred;
        const char* text;
    };
    const Case cases[] = {
        {ZAVSocketError::ConnectionReset, 0, "Socket Pool Error: ConnectionReset,0"},
        {ZAVSocketError::OperationAborted, 1500, "Socket Pool Error: OperationAborted,1500"},
        {ZAVSocketError::Shutdown, 12, "Socket Pool Error: Shutdown,12"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZAVSocketAsyncPool::ErrorMessage(c.error, c.transferred), c.text);
    }
}

// Calls the completion handler directly, with no sender. The result has to be set first, since the
// handler is given nothing but the operation. With a capacity of 1, getting an object again proves
// that this one came back.
TEST(ZAVSocketAsyncPool, FailedCompletionGivesTheObjectBack) {
    ZAVSocketAsyncPool pool(1, 16);
    auto operation = pool.GetEventArgs();
    operation->SetResult(ZAVSocketError::ConnectionReset, ECONNRESET, 0);
    pool.OnCompleted(nullptr, *operation);
    EXPECT_EQ(pool.FreeCount(), 1);
    EXPECT_EQ(pool.GetEventArgs(), operation);
}

TEST(ZAVSocketAsyncPool, ReleaseWithObjectsOut) {
    ZAVSocketAsyncPool pool(4, 16);
    auto out1 = pool.GetEventArgs();
    auto out2 = pool.GetEventArgs();
    auto third = pool.GetEventArgs();
    pool.ReturnEventArgs(third);
    // A weak pointer watches the object without keeping it alive; once third is reset, only the
    // pool's own reference can stop it from expiring.
    std::weak_ptr<ZAVSocketAsyncEventArgs> free1 = third;
    third.reset();
    ASSERT_FALSE(free1.expired()); // held by the free queue
    pool.Dispose();

    EXPECT_TRUE(free1.expired()); // free objects are released at once
    EXPECT_EQ(pool.FreeCount(), 0);
    EXPECT_FALSE(pool.GetEventArgs());

    // Each object out is released when it comes back, by either way back.
    pool.ReturnEventArgs(out1);
    // The test still holds out1, so the object itself lives on; the null buffer shows that its
    // memory was let go.
    EXPECT_EQ(out1->Buffer(), nullptr);
    out2->SetResult(ZAVSocketError::Success, 0, 16);
    out2->InvokeCompleted();
    EXPECT_EQ(out2->Buffer(), nullptr);
    EXPECT_EQ(pool.FreeCount(), 0);
    pool.Dispose(); // a second release does nothing
}

// The pool is destroyed while its operation is still out, so the completion has to clean up
// without reaching back into the pool.
TEST(ZAVSocketAsyncPool, ObjectOutlivingItsPoolReleasesItselfOnCompletion) {
    ZAVSocketAsyncEventArgsPtr operation;
    {
        ZAVSocketAsyncPool pool(2, 4096);
        operation = pool.GetEventArgs();
        pool.Dispose();
    }
    // The pool's block is still kept by the object; writing into it is safe.
    std::memset(operation->Buffer(), 1, 4096);
    operation->SetResult(ZAVSocketError::OperationAborted, 0, 0);
    operation->InvokeCompleted();
    EXPECT_EQ(operation->Buffer(), nullptr);
    EXPECT_EQ(operation->BufferLength(), 0);
}

/// A connected pair: the socket under test and the peer's plain descriptor.
class PoolOnSocket : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, which is then read back from the listener. The
    // blocking connect finishes before accept is called, because the kernel queues the connection
    // in the backlog.
    void SetUp() override {
        auto listener = ZAVSocket::Listen(ZAVEndPoint(ZAVIPAddress::IPv6Loopback(), 0), 1);
        peer = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(listener->LocalEndPoint().Port()));
        in6.sin6_addr = in6addr_loopback;
        ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&in6), sizeof in6), 0);
        auto accept = std::make_shared<ZAVSocketAsyncEventArgs>();
        // False means the accept finished within the call, so AcceptSocket can be read straight
        // away without waiting for a callback.
        ASSERT_FALSE(listener->AcceptAsync(accept));
        socket = accept->AcceptSocket;
        ASSERT_TRUE(socket);
        listener->Close();
    }
    // Runs even when an assertion in SetUp failed, so the socket may still be null. It may also
    // have been closed already by the test itself.
    void TearDown() override {
        if (socket) {
            socket->Close();
        }
        ::close(peer);
    }

    ZAVSocketPtr socket;
    int peer = -1;
};

// Five bytes fit in the socket's send buffer, so the send needs no waiting and the count is
// checked without polling.
TEST_F(PoolOnSocket, SendThatCompletesAtOnceIsBackWhenSendAsyncReturns) {
    ZAVSocketAsyncPool pool(2, 64);
    auto operation = pool.GetEventArgs();
    std::memcpy(operation->Buffer(), "frame", 5);
    operation->SetBuffer(0, 5);
    pool.SendAsync(socket, operation);
    EXPECT_EQ(pool.FreeCount(), 2);
    char got[5];
    // A stream may deliver the bytes in pieces; MSG_WAITALL blocks until all five are there.
    ASSERT_EQ(::recv(peer, got, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::memcmp(got, "frame", 5), 0);
}

TEST_F(PoolOnSocket, LentBytesAreSentAndTheObjectComesBackWithItsOwnBuffer) {
    // One frame's bytes are lent to the sends of many connections; an object that came back
    // with them still in place would send stale bytes later, or have a media frame written into
    // the shared frame, and a frame kept by an idle object would never be freed.
    ZAVSocketAsyncPool pool(1, 64);
    auto operation = pool.GetEventArgs();
    ASSERT_TRUE(operation);
    uint8_t* own = operation->Buffer();
    const auto frame = std::make_shared<const std::string>(300, 'r');
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        operation->LendBuffer(frame, reinterpret_cast<const uint8_t*>(frame->data()),
                              static_cast<int32_t>(frame->size()));
        EXPECT_EQ(operation->Count(), 300);
        pool.SendAsync(socket, operation);
        std::string got(frame->size(), '\0');
        ASSERT_EQ(::recv(peer, got.data(), got.size(), MSG_WAITALL),
                  static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, *frame);
        EXPECT_EQ(frame.use_count(), 1);

        operation = pool.GetEventArgs();
        ASSERT_TRUE(operation);
        EXPECT_EQ(operation->Buffer(), own);
        EXPECT_EQ(operation->BufferLength(), 64);
        EXPECT_EQ(operation->Count(), 64);
    }
    std::memset(operation->Buffer(), 'm', 64);
    EXPECT_EQ(*frame, std::string(300, 'r'));
    pool.ReturnEventArgs(operation);
}

TEST_F(PoolOnSocket, SendWithoutSocketGoesBackAtOnce) {
    ZAVSocketAsyncPool pool(1, 64);
    auto operation = pool.GetEventArgs();
    pool.SendAsync(nullptr, operation);
    EXPECT_EQ(pool.FreeCount(), 1);
}

// The window 0 + 65 exceeds the 64-byte buffer. SetBuffer accepts it and SendAsync throws, yet the
// caller must not return the operation itself, as the pool has already taken it back.
TEST_F(PoolOnSocket, SendThatFailsToStartGoesBackAndRaises) {
    ZAVSocketAsyncPool pool(1, 64);
    auto operation = pool.GetEventArgs();
    operation->SetBuffer(0, 65); // past the end of the buffer: the socket refuses to start it
    EXPECT_THROW(pool.SendAsync(socket, operation), ZAVArgumentException);
    EXPECT_EQ(pool.FreeCount(), 1);
}

TEST_F(PoolOnSocket, PendingSendsComeBackWhenThePeerReadsOrTheSocketCloses) {
    struct Case {
        const char* name;
        bool close;
    };
    // The closing case has to come last, because both cases share the fixture's one socket.
    for (const Case c : {Case{"peer reads", false}, Case{"socket closes", true}}) {
        SCOPED_TRACE(c.name);
        constexpr int32_t kCount = 16;
        constexpr int32_t kSize = 65536;
        socket->SetSendBufferSize(4096);
        ZAVSocketAsyncPool pool(kCount, kSize);
        // Sends that finish at once put their object back and it goes round again, so the loop
        // ends only when the pool has nothing left to give, with the small send buffer holding the
        // rest up.
        while (auto operation = pool.GetEventArgs()) {
            std::memset(operation->Buffer(), 'x', kSize);
            pool.SendAsync(socket, operation);
        }
        // The peer has read nothing: at least one send is still out.
        EXPECT_LT(pool.FreeCount(), kCount);
        if (c.close) {
            socket->Close();
        } else {
            std::vector<uint8_t> sink(1 << 20);
            std::size_t total = 0;
            // Drains 16 x 65536 = 1048576 bytes to make room for the waiting sends. A closed
            // connection gives 0 and an error gives -1, and either fails the assertion instead of
            // looping forever.
            while (total < static_cast<std::size_t>(kCount) * kSize) {
                const ssize_t n = ::recv(peer, sink.data(), sink.size(), 0);
                ASSERT_GT(n, 0);
                total += static_cast<std::size_t>(n);
            }
        }
        // Pending sends complete on another thread, so the count is polled. Both endings must
        // bring back all 16 objects, whether their sends succeeded or were cut off by the close.
        EXPECT_TRUE(WaitUntil([&] { return pool.FreeCount() == kCount; }));
        pool.Dispose();
        if (c.close) {
            break;
        }
    }
}

} // namespace
} // namespace zav
