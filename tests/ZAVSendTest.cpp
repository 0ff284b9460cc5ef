/*
 * Drives a real listener over loopback TCP and checks what its peers, its owner and its log see. A
 * TestClient speaks the wire format from the peer's side, a FakeOwner records the listener's
 * callbacks, and the fixture ties both to one ZAVSend and one log file. Callbacks can arrive on
 * other threads, so the tests wait for a condition with Eventually, or send a probe whose arrival
 * proves that what went before it was handled. An interposed accept4 lets a test make accepts fail
 * on one port.
 */
#include "ZAVSend.h"

#include "ZAVConstants.h"
#include "ZAVLogging.h"
#include "ZAVSendBatch.h"
#include "ZAVSocketError.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The listening port whose accepts fail, and how many more times.
std::atomic<int> failAcceptPort{0};
// Counts down to zero, after which accepts on that port succeed again. Atomic, because the
// accepting thread reads it while the test thread sets it.
std::atomic<int> failAcceptsLeft{0};

// Gives the port in host byte order, or -1 when the descriptor has no socket address to ask for.
// As -1 equals no real port, callers can compare the result without a check of their own.
int LocalPortOf(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return -1;
    }
    if (a.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

} // namespace

// Every other accept4 of the process goes on to the next definition (libc's, or a sanitizer's
// that wraps it).
extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
    // Looked up once, on the first call. RTLD_NEXT searches the libraries after this one; asking
    // for the plain symbol could find this very function and recurse without end.
    static const auto next = reinterpret_cast<Accept4>(::dlsym(RTLD_NEXT, "accept4"));
    const int port = failAcceptPort.load();
    if (port != 0 && LocalPortOf(fd) == port) {
        int left = failAcceptsLeft.load();
        // Takes one failure from the counter without going below zero. A failed exchange reloads
        // left, so with one failure remaining and two threads here, one gets it and the other sees
        // 0 and goes on to the real call.
        while (left > 0 && !failAcceptsLeft.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0) {
            // The real accept4 is not called, so the waiting connection stays in the kernel's
            // queue and a later accept can still pick it up.
            errno = EMFILE;
            return -1;
        }
    }
    return next(fd, address, length, flags);
}

namespace zav {
namespace {

using namespace std::chrono_literals;

// The count is stored before the port: an accept that already sees the port then also finds the
// count that belongs to it. Passing 0, 0 switches the failures off again.
void FailAccepts(int32_t port, int times) {
    failAcceptsLeft = times;
    failAcceptPort = port;
}

int AcceptFailuresLeft() {
    return failAcceptsLeft.load();
}
using Clock = std::chrono::steady_clock;

// The most a wait may take before its test fails. Waits end as soon as their condition holds, so a
// generous value costs nothing when a test passes and leaves room on a slow machine.
constexpr auto Deadline = 10s;

// The four tally texts as strings with a fixed address, because the tally tables below point at
// them and use null for "nothing". Row4 has both flags on, Row5 program only, Row6 preview only
// and Row7 neither.
const std::string Row4(ZAVCommands::TallyPreviewProgram);
const std::string Row5(ZAVCommands::TallyProgram);
const std::string Row6(ZAVCommands::TallyPreview);
const std::string Row7(ZAVCommands::TallyNone);
const std::string Subscribe(ZAVCommands::SubscribeMetadata);

/// Polls pred until it holds or the time is up.
template <class Pred> bool Eventually(Pred pred, std::chrono::milliseconds within = Deadline) {
    const auto end = Clock::now() + within;
    while (!pred()) {
        if (Clock::now() >= end) {
            // One last look after the time is up: the thread may have slept past the end while the
            // condition came true.
            return pred();
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

enum class Family { IPv4, IPv6 };

/// The loopback listening endpoint for a family: the IPv4 loopback in its mapped form needs the
/// dual-stack socket (IPv6-only off); port 0 lets the system choose.
ZAVEndPoint LoopbackEndPoint(Family family) {
    if (family == Family::IPv6) {
        return ZAVEndPoint(ZAVIPAddress::IPv6Loopback(), 0);
    }
    return ZAVEndPoint(ZAVIPAddress::IPv4Loopback().MapToIPv6(), 0);
}

struct WireFrame {
    uint8_t type = 0;
    int64_t timestamp = 0;
    std::string text;
};

enum class ReadStatus { Frame, Closed, TimedOut };

/// A blocking loopback peer that writes and reads frames of the wire format.
class TestClient {
public:
    static std::unique_ptr<TestClient> Connect(int32_t port, Family family) {
        auto client = std::unique_ptr<TestClient>(new TestClient(family));
        client->ConnectTo(port);
        return client;
    }
    /// A socket that is created now and connected later (to hold its descriptor early).
    static std::unique_ptr<TestClient> Unconnected(Family family) {
        // Placeholder
        return std::unique_ptr<TestClient>(new TestClient(family));
    }

    ~TestClient() { Close(); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Throws on failure rather than reporting it, so a refused connection ends the calling test,
    // or can be expected, as the disposal test does.
    void ConnectTo(int32_t port) {
        int rc;
        if (family_ == Family::IPv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            a.sin6_addr = in6addr_loopback;
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0) {
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        }
        // Without this, the system may hold a small frame back until earlier data is acknowledged,
        // which would slow down tests that send many short frames in a row.
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    // Builds the 16-byte header and the payload. Byte 1 is the type, bytes 2 to 9 the timestamp,
    // left at zero, and bytes 12 to 15 the payload length, lowest byte first: 300 becomes 2C 01 00
    // 00. A length passed in replaces the text's own size in the header only.
    static std::vector<uint8_t> Frame(std::string_view text, uint8_t type = 1,
                                      std::optional<int32_t> length = std::nullopt) {
        std::vector<uint8_t> bytes(16, 0);
        bytes[0] = 1;
        bytes[1] = type;
        const int32_t n = length.value_or(static_cast<int32_t>(text.size()));
        for (int i = 0; i < 4; ++i) {
            bytes[12 + i] = static_cast<uint8_t>((static_cast<uint32_t>(n) >> (8 * i)) & 0xFF);
        }
        bytes.insert(bytes.end(), text.begin(), text.end());
        return bytes;
    }

    void Send(std::string_view text) { SendRaw(Frame(text)); }

    // One send may take only part of the bytes, so it goes on from where the last one stopped.
    // MSG_NOSIGNAL turns writing to a closed connection into an error, thrown here, instead of a
    // signal that would end the whole test process.
    void SendRaw(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("send failed");
            }
            done += static_cast<size_t>(n);
        }
    }

    // Gives one frame per call and keeps the bytes after it for the next. The time limit covers
    // the whole call, however many reads it takes.
    ReadStatus Read(WireFrame& frame, std::chrono::milliseconds within = Deadline) {
        const auto end = Clock::now() + within;
        for (;;) {
            // The buffer comes before the socket: one recv can bring several frames, and those
            // already here must be handed out even if the peer has closed since.
            if (TakeFrame(frame)) {
                return ReadStatus::Frame;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) {
                return ReadStatus::TimedOut;
            }
            pollfd p{fd_, POLLIN, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
            if (rc == 0) {
                return ReadStatus::TimedOut;
            }
            if (rc < 0) {
                // A poll cut short, by a signal for instance, is tried again with the time that is
                // left.
                continue;
            }
            uint8_t chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // An orderly end (0) and an error such as a reset (-1) both count as closed. Bytes of
            // an unfinished frame are not reported.
            if (n <= 0) {
                return ReadStatus::Closed;
            }
            buffer_.insert(buffer_.end(), chunk, chunk + n);
        }
    }

    /// The next frame's text, or a description of why there was none.
    std::string ReadText(std::chrono::milliseconds within = Deadline) {
        WireFrame f;
        switch (Read(f, within)) {
        case ReadStatus::Frame:
            return f.text;
        case ReadStatus::Closed:
            return "<closed>";
        case ReadStatus::TimedOut:
            break;
        }
        return "<timed out>";
    }

    /// Reads to the end of the stream and gives the texts read before it.
    std::vector<std::string> ReadToEnd(std::chrono::milliseconds within = Deadline) {
        std::vector<std::string> texts;
        WireFrame f;
        for (;;) {
            const ReadStatus s = Read(f, within);
            if (s != ReadStatus::Frame) {
                if (s == ReadStatus::TimedOut) {
                    texts.push_back("<timed out>");
                }
                return texts;
            }
            texts.push_back(f.text);
        }
    }

    // This port is how the tests tell peers apart: the listener sees it as the remote port of the
    // channel. It has to be read before Close, since without a socket the result is 0.
    int32_t LocalPort() const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        if (a.ss_family == AF_INET6) {
            return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
        }
        return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }

    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            // Marks the socket as closed, so that the destructor or a second Close does not close
            // a descriptor number that has been given to something else in the meantime.
            fd_ = -1;
        }
    }

    /// Closes with a reset instead of an orderly close.
    void Reset() {
        if (fd_ >= 0) {
            // Lingering switched on with a time of zero makes close drop the connection with a
            // reset, so the other side sees an error instead of an end of stream.
            linger l{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            Close();
        }
    }

private:
    explicit TestClient(Family family) : family_(family) {
        fd_ = ::socket(family == Family::IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) {
            throw std::runtime_error("socket failed");
        }
    }

    // Takes one whole frame off the front of the buffer, or changes nothing and gives false while
    // header or payload is incomplete. A frame with the text "<x/>" needs 16 + 4 bytes, and
    // exactly those 20 are removed.
    bool TakeFrame(WireFrame& frame) {
        if (buffer_.size() < 16) {
            return false;
        }
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) {
            n |= static_cast<uint32_t>(buffer_[12 + i]) << (8 * i);
        }
        if (buffer_.size() < 16 + static_cast<size_t>(n)) {
            return false;
        }
        frame.type = buffer_[1];
        // Put together unsigned and converted at the end, so that a negative timestamp comes
        // through the shifts unharmed.
        uint64_t ts = 0;
        for (int i = 0; i < 8; ++i) {
            ts |= static_cast<uint64_t>(buffer_[2 + i]) << (8 * i);
        }
        frame.timestamp = static_cast<int64_t>(ts);
        frame.text.assign(buffer_.begin() + 16, buffer_.begin() + 16 + n);
        buffer_.erase(buffer_.begin(), buffer_.begin() + 16 + n);
        return true;
    }

    Family family_;
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
};

/// Records what the listener tells its owner; Connected can be held at a gate.
class FakeOwner : public IZAVSendOwner {
public:
    enum class Kind { Connected, Disconnected, MetadataSubscribed };
    struct Call {
        Kind kind;
        ZAVEndPointPtr endPoint;
        std::thread::id thread;
    };

    // The call is recorded before the gate, so WaitFor can see a Connected that is still being
    // held. Until it returns, the listener's thread stays in here.
    void Connected(const ZAVEndPointPtr& endPoint) override {
        Record(Kind::Connected, endPoint);
        if (onConnected) {
            onConnected(endPoint);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait gives up the mutex, so Calls can be read and further calls recorded while a
        // Connected is held. With the gate open, as it is at first, it returns at once.
        gateCv_.wait(lock, [this] { return gateOpen_; });
    }
    void Disconnected(const ZAVEndPointPtr& endPoint) override {
        Record(Kind::Disconnected, endPoint);
    }
    void MetadataSubscribed(const ZAVEndPointPtr& endPoint) override {
        Record(Kind::MetadataSubscribed, endPoint);
        if (onSubscribed) {
            onSubscribed(endPoint);
        }
    }

    // To be called before the peer connects; a Connected that has already passed the gate is not
    // stopped.
    void HoldConnected() {
        std::lock_guard<std::mutex> lock(mutex_);
        gateOpen_ = false;
    }
    void ReleaseConnected() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            gateOpen_ = true;
        }
        gateCv_.notify_all();
    }

    // Gives a copy, so the caller can go through it while other threads add calls.
    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<Call> CallsFor(int32_t port) const {
        std::vector<Call> out;
        for (const auto& c : Calls()) {
            if (c.endPoint && c.endPoint->Port() == port) {
                out.push_back(c);
            }
        }
        return out;
    }
    size_t Count(Kind kind) const {
        auto calls = Calls();
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                                 [kind](const Call& c) { return c.kind == kind; }));
    }
    /// The endpoint of the first call of that kind for the peer's port, once it came.
    ZAVEndPointPtr WaitFor(Kind kind, int32_t port) const {
        ZAVEndPointPtr found;
        Eventually([&] {
            for (const auto& c : CallsFor(port)) {
                if (c.kind == kind) {
                    found = c.endPoint;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::function<void(const ZAVEndPointPtr&)> onConnected;
    std::function<void(const ZAVEndPointPtr&)> onSubscribed;

private:
    void Record(Kind kind, const ZAVEndPointPtr& endPoint) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread is kept too, so that tests can check on which thread the listener called its
        // owner.
        calls_.push_back({kind, endPoint, std::this_thread::get_id()});
    }

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::condition_variable gateCv_;
    bool gateOpen_ = true;
};

/// A listener on loopback with a fake owner and a log file of its own.
class ZAVSendTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Parameterized tests have slashes in their names, which would read as directories. With
        // the process id in the name, test processes running side by side do not share a log.
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        logPath_ =
            ::testing::TempDir() + "zavsend_" + std::to_string(::getpid()) + "_" + name + ".log";
        std::remove(logPath_.c_str());
        ZAVLogging::SetFilename(logPath_);
        owner_ = std::make_shared<FakeOwner>();
    }

    void TearDown() override {
        if (send_) {
            // Some tests have disposed of the listener themselves, so Dispose has to bear a second
            // call.
            send_->Dispose();
        }
        // The peers go only after the listener, which therefore does not see their closing as lost
        // connections.
        clients_.clear();
        ZAVLogging::Flush();
        ZAVLogging::SetFilename("");
        std::remove(logPath_.c_str());
    }

    // Hooks may run while Create is still at work, when send_ is not set yet. That is why the
    // Listening hook uses the endpoint handed to it instead of Port.
    void Start(Family family = Family::IPv6, ZAVSendHooks hooks = {}) {
        send_ = ZAVSend::Create(LoopbackEndPoint(family), owner_, std::move(hooks));
        family_ = family;
    }

    // The listener is bound to port 0, so the real number is known only after Start. It is still
    // asked for after disposal.
    int32_t Port() const { return send_->LocalEndPoint().Port(); }

    /// A connected client whose greeting has been read and checked, listed by the listener.
    TestClient& Connect(bool subscribe = false, const std::string& greeting = Row7) {
        clients_.push_back(TestClient::Connect(Port(), family_));
        // The list holds pointers, so this reference stays valid when later connections make the
        // vector grow.
        TestClient& c = *clients_.back();
        EXPECT_EQ(c.ReadText(), greeting);
        EXPECT_TRUE(owner_->WaitFor(FakeOwner::Kind::Connected, c.LocalPort()));
        // Its texts are taken once the owner's Connected has returned.
        EXPECT_TRUE(Eventually([&] {
            auto ch = ChannelOf(c);
            return ch && ch->Announced();
        }));
        if (subscribe) {
            c.Send(Subscribe);
            EXPECT_TRUE(Eventually([&] {
                auto ch = ChannelOf(c);
                return ch && ch->IsMetadata();
            }));
        }
        return c;
    }

    // Finds the listener's side of a client by its port. Null means that the connection is not
    // listed (yet, or any longer) or that the listener is disposed of, so callers that poll check
    // it first.
    ZAVChannelPtr ChannelOf(const TestClient& c) const {
        auto channels = send_->Channels();
        if (!channels) {
            return nullptr;
        }
        for (const auto& ch : *channels) {
            if (ch->RemoteEndPoint()->Port() == c.LocalPort()) {
                return ch;
            }
        }
        return nullptr;
    }

    /// Receives until a record with this text comes (records in between are kept).
    bool ReceiveText(const std::string& text, std::vector<ZAVMetadataPtr>* before = nullptr) {
        const auto end = Clock::now() + Deadline;
        while (Clock::now() < end) {
            ZAVMetadataPtr record;
            // Short waits of 100 ms let the loop look at its own deadline between them.
            if (send_->Receive(100, record) && record) {
                if (record->XML == text) {
                    return true;
                }
                // Without a vector to keep them, records with other texts are taken from the queue
                // and dropped.
                if (before) {
                    before->push_back(record);
                }
            }
        }
        return false;
    }

    std::vector<std::string> LogLines() const {
        // Lines still buffered have to reach the file before it is read, or counts would come out
        // too low.
        ZAVLogging::Flush();
        std::vector<std::string> lines;
        std::ifstream in(logPath_);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    size_t LogCount(const std::string& part) const {
        auto lines = LogLines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(part) != std::string::npos;
        }));
    }

    // An IPv4 peer appears in its mapped form, because the listening socket is a dual-stack IPv6
    // one.
    std::string EndPointText(const TestClient& c) const {
        return (family_ == Family::IPv6 ? "[::1]:" : "[::ffff:127.0.0.1]:") +
               std::to_string(c.LocalPort());
    }

    std::string logPath_;
    std::shared_ptr<FakeOwner> owner_;
    std::shared_ptr<ZAVSend> send_;
    Family family_ = Family::IPv6;
    std::vector<std::unique_ptr<TestClient>> clients_;
};

// ---------------------------------------------------------------------------------------------
// Construction and accepting

class ZAVSendFamilyTest : public ZAVSendTest, public ::testing::WithParamInterface<Family> {};

// Runs once for each address family. The channel list is in order of arrival, which the last check
// relies on when it takes the first entry for the first client.
TEST_P(ZAVSendFamilyTest, EveryConnectionIsGreetedLoggedListedAndToldToTheOwner) {
    Start(GetParam());
    EXPECT_NE(Port(), 0);
    // One peer subscribes first and one never does: both get the tally text as frame one.
    for (bool subscribe : {false, true}) {
        clients_.push_back(TestClient::Connect(Port(), GetParam()));
        TestClient& c = *clients_.back();
        if (subscribe) {
            c.Send(Subscribe);
        }
        WireFrame first;
        ASSERT_EQ(c.Read(first), ReadStatus::Frame);
        EXPECT_EQ(first.type, 1);
        EXPECT_EQ(first.timestamp, 0);
        EXPECT_EQ(first.text, Row7);

        const ZAVEndPointPtr ep = owner_->WaitFor(FakeOwner::Kind::Connected, c.LocalPort());
        ASSERT_TRUE(ep);
        EXPECT_EQ(ep->ToString(), EndPointText(c));
        auto channel = ChannelOf(c);
        ASSERT_TRUE(channel);
        EXPECT_EQ(channel->RemoteEndPoint(), ep) << "the owner gets the channel's own object";
        EXPECT_TRUE(send_->IsListed(ep));
        // An endpoint with equal address and port is not enough: a connection is recognised by the
        // endpoint object itself. That keeps a later connection with the same address and port
        // from being taken for an earlier one.
        EXPECT_FALSE(send_->IsListed(std::make_shared<const ZAVEndPoint>(*ep)));
        EXPECT_EQ(LogCount(",[ZAVSend.BeginAccept],AddConnection: " + EndPointText(c)), 1u);
    }
    auto channels = send_->Channels();
    ASSERT_EQ(channels->size(), 2u);
    EXPECT_EQ((*channels)[0]->RemoteEndPoint()->Port(), clients_[0]->LocalPort());
}

INSTANTIATE_TEST_SUITE_P(Loopback, ZAVSendFamilyTest, ::testing::Values(Family::IPv4, Family::IPv6),
                         [](const auto& info) {
                             return info.param == Family::IPv4 ? "IPv4" : "IPv6";
                         });

// The port is in use because the fixture's own listener holds it. The exception must carry the
// system's error code and name the port in its text.
TEST_F(ZAVSendTest, BindFailureIsRaisedToTheCallerWithItsText) {
    Start();
    try {
        auto second = ZAVSend::Create(send_->LocalEndPoint(), owner_);
        // Reached only if the creation wrongly succeeded; the extra listener is shut down before
        // the test is failed.
        second->Dispose();
        FAIL() << "a second listener on a port in use was created";
    } catch (const ZAVSocketException& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(Port())), std::string::npos)
            << e.what();
        EXPECT_EQ(e.Code, EADDRINUSE);
    }
}

// The listening socket of this process on port, found among its open descriptors.
int ListeningDescriptorOn(int32_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            // Entries whose name is not a number are passed over.
            continue;
        }
        int listening = 0;
        socklen_t length = sizeof listening;
        // Accepted connections have the same local port as the listener, so the port alone would
        // not do; SO_ACCEPTCONN is set only on the listening socket. For descriptors that are no
        // sockets the call fails and they are skipped.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
            listening != 0 && LocalPortOf(fd) == port) {
            return fd;
        }
    }
    return -1;
}

// When every peer of a site reconnects at once, a short accept queue drops most of their
// connection attempts, and the system retries them only seconds later.
TEST_F(ZAVSendTest, ListensWithTheLongestAcceptQueueTheSystemAllows) {
    Start();
    // The system silently cuts a longer queue down to this value, so it is the most a listener can
    // get, whatever it asks for.
    std::ifstream in("/proc/sys/net/core/somaxconn");
    uint32_t systemMost = 0;
    ASSERT_TRUE(in >> systemMost);
    const int fd = ListeningDescriptorOn(Port());
    ASSERT_GE(fd, 0) << "no listening socket on port " << Port();
    tcp_info info{};
    socklen_t length = sizeof info;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0) << std::strerror(errno);
    // On a listening socket the kernel reports the accept queue's length in this field.
    EXPECT_EQ(info.tcpi_sacked, systemMost);
}

TEST_F(ZAVSendTest, AConnectionWaitingAtConstructionIsAcceptedBeforeCreateReturns) {
    std::unique_ptr<TestClient> early;
    ZAVSendHooks hooks;
    // The hook runs once the socket listens but before the first accept, which is the only moment
    // at which a connection can be made to wait for it.
    hooks.Listening = [&](const ZAVEndPoint& local) {
        // The connection completes in the listening socket's backlog: it waits for the accept.
        early = TestClient::Connect(local.Port(), Family::IPv6);
    };
    Start(Family::IPv6, std::move(hooks));
    auto calls = owner_->Calls();
    // Checked without waiting: the call must already be there. The thread comparison below shows
    // that it was made on the thread that called Create.
    ASSERT_EQ(calls.size(), 1u) << "Connected ran before Create returned";
    EXPECT_EQ(calls[0].kind, FakeOwner::Kind::Connected);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[0].endPoint->Port(), early->LocalPort());
    EXPECT_EQ(early->ReadText(), Row7);
}

// Accepts that complete at once have to be handled one after another on the thread that posted
// them. One connection is held in the owner's Connected, three more pile up behind it, and after
// the release all four must show the same thread.
TEST_F(ZAVSendTest, ConnectionsWaitingInTheBacklogAreAcceptedInALoopOnThePostingThread) {
    Start();
    owner_->HoldConnected();
    clients_.push_back(TestClient::Connect(Port(), Family::IPv6));
    ASSERT_TRUE(owner_->WaitFor(FakeOwner::Kind::Connected, clients_[0]->LocalPort()));
    // While the owner holds the first Connected no further accept is posted: these wait.
    for (int i = 0; i < 3; ++i) {
        clients_.push_back(TestClient::Connect(Port(), Family::IPv6));
    }
    // Only the held connection has been told to the owner; the other three are complete for the
    // system but not accepted yet.
    EXPECT_EQ(owner_->Count(FakeOwner::Kind::Connected), 1u);
    owner_->ReleaseConnected();
    ASSERT_TRUE(Eventually([&] { return owner_->Count(FakeOwner::Kind::Connected) == 4; }));
    auto calls = owner_->Calls();
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].thread, calls[0].thread) << "accept " << i;
        EXPECT_EQ(calls[i].endPoint->Port(), clients_[i]->LocalPort()) << "in arrival order";
    }
    for (auto& c : clients_) {
        EXPECT_EQ(c->ReadText(), Row7);
    }
}

// Accepts on the listener fail as they do when the process has no free descriptor, a given
// number of times; an interposed accept4 does it, so that nothing else of the process (the
// sanitizers' runtimes included) runs short of descriptors.
TEST_F(ZAVSendTest, AcceptsFailingAtOnceAreSkippedUnloggedWithAPauseAndAcceptingGoesOn) {
    constexpr int Failures = 4;
    std::atomic<int> pausedAfter{0};
    ZAVSendHooks hooks;
    // Counts the pauses, one for each accept that failed without waiting.
    hooks.AcceptFailedAtOnce = [&](ZAVSocketError) { ++pausedAfter; };
    Start(Family::IPv6, std::move(hooks));
    // Only possible after Start, because the port is not known before.
    FailAccepts(Port(), Failures);
    const auto since = Clock::now();
    auto client = TestClient::Connect(Port(), Family::IPv6);
    const ZAVEndPointPtr ep = owner_->WaitFor(FakeOwner::Kind::Connected, client->LocalPort());
    const auto took = Clock::now() - since;
    // Switched off before the first assertion, since a failing ASSERT leaves the test and would
    // leave the failures on for those that follow.
    FailAccepts(0, 0);

    ASSERT_TRUE(ep) << "the connection was accepted after the failures";
    EXPECT_EQ(AcceptFailuresLeft(), 0);
    EXPECT_EQ(client->ReadText(), Row7);
    // The first failure may come on a pending accept's completion; every later one is at once
    // and is followed by a pause before the next post.
    EXPECT_GE(pausedAfter.load(), Failures - 1);
    EXPECT_LE(pausedAfter.load(), Failures);
    // Each pause is to last at least 50 ms: three of them make 150 ms and four 200 ms. Without
    // pauses, a process short of descriptors would spin through failing accepts.
    EXPECT_GE(took, pausedAfter.load() * 50ms) << "failed accepts were posted again at once";
    // The only lines the listener may have written are those of added connections, so the failures
    // left no trace in the log.
    for (const auto& l : LogLines()) {
        if (l.find("ZAVSend") != std::string::npos) {
            EXPECT_NE(l.find("AddConnection: "), std::string::npos) << l;
        }
    }
}

enum class Loss { Close, Reset };

class ZAVSendLossTest : public ZAVSendTest, public ::testing::WithParamInterface<Loss> {
protected:
    static void Lose(TestClient& c) {
        if (GetParam() == Loss::Close) {
            c.Close();
        } else {
            c.Reset();
        }
    }
};

// The first connection blocks the accept loop, so the second is lost while it still waits in the
// queue. Such a connection must neither reach the owner nor be logged as added, and it must not
// stop the accepts behind it.
TEST_P(ZAVSendLossTest, ALossFoundBeforeTheAddConnectionLineIsNeverAdded) {
    Start();
    owner_->HoldConnected();
    TestClient& first = *clients_.emplace_back(TestClient::Connect(Port(), Family::IPv6));
    ASSERT_TRUE(owner_->WaitFor(FakeOwner::Kind::Connected, first.LocalPort()));
    // Accepted only after the owner lets go of the first Connected: by then it is gone.
    auto gone = TestClient::Connect(Port(), Family::IPv6);
    const int32_t gonePort = gone->LocalPort();
    Lose(*gone);
    owner_->ReleaseConnected();
    // Connections are accepted in order of arrival, so once this one reaches the owner, the lost
    // one before it has been dealt with and the checks below need no wait.
    TestClient& after = *clients_.emplace_back(TestClient::Connect(Port(), Family::IPv6));
    ASSERT_TRUE(owner_->WaitFor(FakeOwner::Kind::Connected, after.LocalPort()));

    EXPECT_TRUE(owner_->CallsFor(gonePort).empty());
    EXPECT_EQ(LogCount("AddConnection: [::1]:" + std::to_string(gonePort)), 0u);
    EXPECT_EQ(LogCount(",[ZAVSend.BeginAccept],"), 3u) << "two additions and one failure";
    EXPECT_EQ(LogCount("RemoveConnection"), 0u);
    EXPECT_EQ(send_->Channels()->size(), 2u);
}

// The loss comes while the accepting thread is between the "AddConnection: " line and the
// subscription, so the channel raises its disconnect event to nobody.
TEST_P(ZAVSendLossTest, ALossReportedBeforeTheSubscriptionDoesNotLeaveADeadChannelListed) {
    std::unique_ptr<TestClient> client;
    ZAVSendHooks hooks;
    hooks.Listening = [&](const ZAVEndPoint& local) {
        client = TestClient::Connect(local.Port(), Family::IPv6);
    };
    hooks.BeforeAddChannel = [&](ZAVChannel& channel) {
        Lose(*client);
        // Holds the accepting thread until the channel knows of the loss, which pins the order
        // under test: first the loss, then the subscription.
        EXPECT_TRUE(Eventually([&] { return channel.SocketClosed(); }));
    };
    Start(Family::IPv6, std::move(hooks));

    // Everything happened inside Create on this thread, so there is nothing to wait for. The owner
    // still hears of the connection and then of its end, in that order and with the same endpoint
    // object.
    EXPECT_TRUE(send_->Channels()->empty());
    auto calls = owner_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, FakeOwner::Kind::Connected);
    EXPECT_EQ(calls[1].kind, FakeOwner::Kind::Disconnected);
    EXPECT_EQ(calls[1].endPoint, calls[0].endPoint);
    EXPECT_EQ(LogCount("AddConnection: "), 1u);
    EXPECT_EQ(LogCount(",[ZAVSend.RemoveChannel],RemoveConnection"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Peer, ZAVSendLossTest, ::testing::Values(Loss::Close, Loss::Reset),
                         [](const auto& info) {
                             return info.param == Loss::Close ? "OrderlyClose" : "Reset";
                         });

// ---------------------------------------------------------------------------------------------
// Lost connections and bad input

struct BadPeer {
    const char* name;
    std::function<void(TestClient&)> act;
};

// GoogleTest finds this overload through the parameter's type and prints the name in its messages,
// where it would otherwise dump raw bytes.
void PrintTo(const BadPeer& p, std::ostream* os) {
    *os << p.name;
}

class ZAVSendBadPeerTest : public ZAVSendTest, public ::testing::WithParamInterface<BadPeer> {};

// Whatever way a peer is lost, by closing, by a reset or by sending a frame the listener refuses,
// the outcome must be the same: one removal, one log line, one Disconnected, and no effect on the
// other peer.
TEST_P(ZAVSendBadPeerTest, ALostConnectionIsRemovedOnceAndTheOthersGoOn) {
    Start();
    TestClient& bad = Connect(true);
    TestClient& good = Connect(true);
    const ZAVEndPointPtr badEp = ChannelOf(bad)->RemoteEndPoint();
    // Read before the peer acts, because a closed client no longer has a port to report.
    const int32_t badPort = bad.LocalPort();
    GetParam().act(bad);

    const ZAVEndPointPtr lost = owner_->WaitFor(FakeOwner::Kind::Disconnected, badPort);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost, badEp) << "Disconnected gets the channel's own endpoint object";
    // Not waited for: by the time the owner is told, the channel has to be off the list and the
    // log line written.
    EXPECT_FALSE(send_->IsListed(badEp));
    EXPECT_EQ(send_->Channels()->size(), 1u);
    EXPECT_EQ(LogCount(",[ZAVSend.RemoveChannel],RemoveConnection"), 1u);

    const ZAVMetadata relay(0, "<Relay />", nullptr);
    // The result counts bytes over the peers reached: a header of 16 and a text of 9, for the one
    // subscriber left.
    EXPECT_EQ(send_->SendMetadata(relay), 16 + 9);
    EXPECT_EQ(good.ReadText(), "<Relay />");
    good.Send("<After />");
    EXPECT_TRUE(ReceiveText("<After />"));
    // Counted after the exchange with the other peer, which gives a second Disconnected time to
    // show up.
    auto calls = owner_->CallsFor(badPort);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const auto& c) { return c.kind == FakeOwner::Kind::Disconnected; }),
              1);
}

INSTANTIATE_TEST_SUITE_P(
    Peer, ZAVSendBadPeerTest,
    ::testing::Values(BadPeer{"OrderlyClose", [](TestClient& c) { c.Close(); }},
                      BadPeer{"Reset", [](TestClient& c) { c.Reset(); }},
                      BadPeer{"UnsupportedFrameType",
                              [](TestClient& c) { c.SendRaw(TestClient::Frame("<x/>", 3)); }},
                      BadPeer{"FrameTypeZero",
                              [](TestClient& c) { c.SendRaw(TestClient::Frame("", 0)); }},
                      BadPeer{"HalfAFrameThenClose",
                              [](TestClient& c) {
                                  auto f = TestClient::Frame("<Cut off />");
                                  // The header announces 11 bytes of text, but the cut leaves only
                                  // 4 of them after the 16 of the header. The listener is left
                                  // waiting for the rest when the connection ends.
                                  f.resize(20);
                                  c.SendRaw(f);
                                  c.Close();
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Tally

struct TallyStep {
    int client;                // which peer acts
    const std::string* say;    // the tally text it reports, or null for losing the connection
    const std::string* expect; // the broadcast every subscribed peer then gets, or null
};

// The subscribed entries stand for the peers in the order they connect, and a step's client is an
// index into them.
struct TallyCase {
    const char* name;
    std::vector<bool> subscribed;
    std::vector<TallyStep> steps;
    const std::string* greeting; // what a peer connecting at the end gets first
};

void PrintTo(const TallyCase& c, std::ostream* os) {
    *os << c.name;
}

class ZAVSendTallyTest : public ZAVSendTest, public ::testing::WithParamInterface<TallyCase> {};

// Plays the steps one by one and checks after each that the subscribed peers got the expected
// broadcast and nothing more. The peers without a subscription are checked at the end, by their
// stream holding nothing after the greeting.
TEST_P(ZAVSendTallyTest, ChangesOfTheCombinedTallyAndOnlyThoseAreBroadcast) {
    const TallyCase& tc = GetParam();
    Start();
    std::vector<TestClient*> peers;
    std::vector<bool> open;
    for (bool s : tc.subscribed) {
        // All peers connect before the first report, so each is greeted with Row7.
        peers.push_back(&Connect(s));
        open.push_back(true);
    }
    int marker = 0;
    for (const TallyStep& step : tc.steps) {
        TestClient& actor = *peers[static_cast<size_t>(step.client)];
        if (step.say) {
            actor.Send(*step.say);
            // Frames of one connection are handled in order: once the probe is received, the
            // report has been applied and any broadcast it caused has been sent.
            const std::string probe = "<Probe n=\"" + std::to_string(++marker) + "\" />";
            actor.Send(probe);
            ASSERT_TRUE(ReceiveText(probe));
        } else {
            // The port is needed for the wait below, after the socket is gone.
            const int32_t port = actor.LocalPort();
            actor.Close();
            open[static_cast<size_t>(step.client)] = false;
            ASSERT_TRUE(owner_->WaitFor(FakeOwner::Kind::Disconnected, port));
        }
        for (size_t i = 0; i < peers.size(); ++i) {
            if (open[i] && tc.subscribed[i] && step.expect) {
                EXPECT_EQ(peers[i]->ReadText(), *step.expect) << "peer " << i;
            }
        }
        // Nothing else was sent: the next frame of every subscribed peer is this marker.
        const std::string text = "<Marker n=\"" + std::to_string(++marker) + "\" />";
        // An unexpected broadcast would come before this marker, so the read below would give its
        // text instead and fail, without having to wait for silence.
        send_->SendMetadata(ZAVMetadata(0, text, nullptr));
        for (size_t i = 0; i < peers.size(); ++i) {
            if (open[i] && tc.subscribed[i]) {
                EXPECT_EQ(peers[i]->ReadText(), text) << "peer " << i;
            }
        }
    }
    Connect(false, *tc.greeting);
    // Ends the streams, so that ReadToEnd comes back. It also shows that disposal itself sends
    // nothing, though a tally may still be on.
    send_->Dispose();
    for (size_t i = 0; i < peers.size(); ++i) {
        if (open[i]) {
            EXPECT_TRUE(peers[i]->ReadToEnd().empty()) << "peer " << i;
        }
    }
}

// The combined tally has a flag on while at least one connected peer reports it. In the second
// case peer 1 still holds program when peer 0 drops it, so nothing is sent. In the third, peer 2
// has no subscription yet its report counts: preview and program make Row4, and the loss of peer 0
// leaves Row5.
INSTANTIATE_TEST_SUITE_P(
    Reports, ZAVSendTallyTest,
    ::testing::Values(
        TallyCase{"PreviewReachesTheReporterTooARepeatSendsNothingTheLossRestoresNone",
                  {true, true, false},
                  {{0, &Row6, &Row6}, {0, &Row6, nullptr}, {0, nullptr, &Row7}},
                  &Row7},
        TallyCase{"ProgramStaysOnWhileAnotherReporterHoldsIt",
                  {true, true, true},
                  {{0, &Row5, &Row5}, {1, &Row5, nullptr}, {0, &Row7, nullptr}},
                  &Row5},
        TallyCase{"PreviewAndProgramFromTwoPeersCombine",
                  {true, true, false},
                  {{0, &Row6, &Row6}, {2, &Row5, &Row4}, {0, nullptr, &Row5}},
                  &Row5}),
    [](const auto& info) { return std::string(info.param.name); });

// A tally that a peer reports before its connection is listed reaches no handler of the
// listener; adding the connection takes it into account all the same.
TEST_F(ZAVSendTest, ATallyReportedBeforeTheConnectionIsListedIsBroadcast) {
    std::atomic<int> accepted{0};
    ZAVSendHooks hooks;
    hooks.BeforeAddChannel = [&](ZAVChannel& channel) {
        // The counter is 0 for the observer and 1 for the reporter, so only the second connection
        // is held back until its report has arrived.
        if (accepted.fetch_add(1) == 1) {
            EXPECT_TRUE(Eventually([&] { return channel.Tally().Preview == 1; }))
                << "the report never reached the channel";
        }
    };
    Start(Family::IPv6, std::move(hooks));
    TestClient& observer = Connect(true);
    clients_.push_back(TestClient::Connect(Port(), Family::IPv6));
    TestClient& reporter = *clients_.back();
    reporter.Send(Row6);
    // The greeting is the tally from before the reporter.
    EXPECT_EQ(reporter.ReadText(), Row7);
    // The broadcast is due to the adding of the connection, since the report itself came before
    // the listener was listening to this channel.
    EXPECT_EQ(observer.ReadText(), Row6);
    EXPECT_EQ(send_->Tally().Preview, 1);
}

// The listener keeps its channels in more than one place (the array and its index by
// endpoint); a lost connection that stayed in either would hold its buffers for the life of the
// server.
TEST_F(ZAVSendTest, TheChannelsOfLostConnectionsAreLetGo) {
    Start();
    std::vector<std::weak_ptr<ZAVChannel>> channels;
    for (int i = 0; i < 40; ++i) {
        // Only a weak reference is kept, as a shared one would itself keep the channel alive and
        // defeat the test.
        channels.push_back(ChannelOf(Connect()));
    }
    for (auto& client : clients_) {
        const int32_t port = client->LocalPort();
        client->Close();
        ASSERT_TRUE(owner_->WaitFor(FakeOwner::Kind::Disconnected, port));
    }
    // Waited for, because the owner being told does not mean that the last reference is gone at
    // that instant.
    EXPECT_TRUE(Eventually([&] {
        return std::all_of(channels.begin(), channels.end(),
                           [](const auto& channel) { return channel.expired(); });
    })) << "a lost connection's channel is still held";
    EXPECT_TRUE(send_->Channels()->empty());
}

// ---------------------------------------------------------------------------------------------
// Receive

TEST_F(ZAVSendTest, ReceiveGivesAQueuedRecordAtOnceWithItsConnectionsEndpoint) {
    Start();
    TestClient& c = Connect();
    c.Send("<Queued />");
    // Makes sure the record is queued before the clock starts, so that only the taking is measured
    // and not the way over the network.
    ASSERT_TRUE(Eventually([&] { return ChannelOf(c)->ReadyMetadataCount() == 1; }));
    ZAVMetadataPtr record;
    // A wait here would last a minute: the record is taken without one. The bound is generous
    // (a loaded, sanitized run), the figure printed; its cost is the benchmarks' business.
    const auto before = Clock::now();
    ASSERT_TRUE(send_->Receive(60000, record));
    const auto took = std::chrono::duration<double, std::milli>(Clock::now() - before);
    std::printf("receive of a queued record: %.2f ms\n", took.count());
    EXPECT_LT(took, 5s) << "Receive waited for a record that was queued already";
    ASSERT_TRUE(record);
    EXPECT_EQ(record->XML, "<Queued />");
    EXPECT_EQ(record->EndPoint, ChannelOf(c)->RemoteEndPoint());
}

// With a stale signal the first wait ends at once and finds nothing; the call still gives
// false only when a wait times out.
class ZAVSendIdleReceiveTest : public ZAVSendTest, public ::testing::WithParamInterface<bool> {};

// With the parameter set, a record has come and been taken, so a signal may be left over with
// nothing behind it. Receive must then wait on instead of giving up early, which the lower bound
// on the elapsed time shows.
TEST_P(ZAVSendIdleReceiveTest, ReceiveWithoutARecordGivesFalseAfterTheTimeout) {
    Start();
    if (GetParam()) {
        TestClient& c = Connect();
        c.Send("<Taken />");
        ASSERT_TRUE(ReceiveText("<Taken />"));
    }
    // A record filled in beforehand, to show that a call without a result does not touch the
    // caller's variable.
    ZAVMetadataPtr record = std::make_shared<ZAVMetadata>(1, "<Untouched />", nullptr);
    const auto before = Clock::now();
    EXPECT_FALSE(send_->Receive(150, record));
    EXPECT_GE(Clock::now() - before, 150ms);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->XML, "<Untouched />") << "record left as it was";
}

INSTANTIATE_TEST_SUITE_P(Signal, ZAVSendIdleReceiveTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stale" : "None"; });

// Holds in whichever order the two threads get there: a record that arrives before the wait begins
// is taken at once, one that arrives later ends the wait.
TEST_F(ZAVSendTest, AWaitingReceiveWakesForARecordThatArrives) {
    Start();
    TestClient& c = Connect();
    std::atomic<bool> got{false};
    std::thread receiver([&] {
        ZAVMetadataPtr record;
        got = send_->Receive(30000, record) && record && record->XML == "<Late />";
    });
    c.Send("<Late />");
    receiver.join();
    EXPECT_TRUE(got);
}

// Three peers queue 3, 1 and 2 records. The first four taken are A0, B0, C0 and A1, so the next
// turn is B's. B then gets two new records, numbered from 0 again, and the rest comes as B0, C1,
// A2, B1.
TEST_F(ZAVSendTest, ReceiveTakesTheChannelsInTurnFromWhereItStopped) {
    Start();
    TestClient& a = Connect();
    TestClient& b = Connect();
    TestClient& c = Connect();
    auto send = [](TestClient& client, const std::string& name, int count) {
        for (int i = 0; i < count; ++i) {
            client.Send("<" + name + " n=\"" + std::to_string(i) + "\" />");
        }
    };
    send(a, "A", 3);
    send(b, "B", 1);
    send(c, "C", 2);
    // All records have to be queued first; otherwise the order would depend on which peer's data
    // came in sooner.
    ASSERT_TRUE(Eventually([&] {
        return ChannelOf(a)->ReadyMetadataCount() == 3 && ChannelOf(b)->ReadyMetadataCount() == 1 &&
               ChannelOf(c)->ReadyMetadataCount() == 2;
    }));
    std::vector<std::string> order;
    ZAVMetadataPtr record;
    auto take = [&](int count) {
        // Stops at the first call that times out, so a count larger than what is queued simply
        // empties the queues.
        for (int i = 0; i < count && send_->Receive(50, record); ++i) {
            order.push_back(record->XML);
        }
    };
    take(4);
    // Records that come meanwhile to a channel already passed wait for its next turn.
    send(b, "B", 2);
    ASSERT_TRUE(Eventually([&] { return ChannelOf(b)->ReadyMetadataCount() == 2; }));
    take(100);
    EXPECT_EQ(order, (std::vector<std::string>{"<A n=\"0\" />", "<B n=\"0\" />", "<C n=\"0\" />",
                                               "<A n=\"1\" />", "<B n=\"0\" />", "<C n=\"1\" />",
                                               "<A n=\"2\" />", "<B n=\"1\" />"}));
}

// Nothing about a connection may reach the owner before the connection itself: its texts wait,
// and its loss is reported, only once the owner's Connected has returned.
TEST_F(ZAVSendTest, TextsAndLossOfAConnectionWaitForItsConnected) {
    Start();
    owner_->HoldConnected();
    // Opened again on every way out, so that a failure does not leave the accept held.
    struct Release {
        FakeOwner& owner;
        ~Release() { owner.ReleaseConnected(); }
    } release{*owner_};
    auto client = TestClient::Connect(Port(), Family::IPv6);
    // The greeting does not wait for the owner: it arrives although Connected is still held.
    EXPECT_EQ(client->ReadText(), Row7);
    const int32_t port = client->LocalPort();
    ASSERT_TRUE(owner_->WaitFor(FakeOwner::Kind::Connected, port));
    client->Send("<Early />");
    ASSERT_TRUE(Eventually([&] {
        auto ch = ChannelOf(*client);
        return ch && ch->ReadyMetadataCount() == 1;
    }));
    ZAVMetadataPtr record;
    EXPECT_FALSE(send_->Receive(50, record)) << "taken before Connected returned";

    // Held here, so that the channel can still be asked for its state after the listener has let
    // go of it.
    ZAVChannelPtr channel = ChannelOf(*client);
    client->Reset();
    ASSERT_TRUE(Eventually([&] { return channel->SocketClosed(); }));
    // The channel already knows that its socket is closed, yet the owner must not be told while
    // its Connected is running.
    EXPECT_EQ(owner_->Count(FakeOwner::Kind::Disconnected), 0u) << "ended before it began";

    owner_->ReleaseConnected();
    ASSERT_TRUE(owner_->WaitFor(FakeOwner::Kind::Disconnected, port));
    std::vector<FakeOwner::Kind> kinds;
    // The whole sequence of calls for this peer is compared, so a repeated call or a swapped order
    // fails too.
    for (const auto& call : owner_->CallsFor(port)) {
        kinds.push_back(call.kind);
    }
    EXPECT_EQ(kinds, (std::vector<FakeOwner::Kind>{FakeOwner::Kind::Connected,
                                                   FakeOwner::Kind::Disconnected}));
    EXPECT_TRUE(Eventually([&] { return send_->Channels()->empty(); }));
}

/// Whether the thread is asleep in the kernel (it has reached a blocking wait).
bool ThreadSleeping(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state letter follows the thread's name in parentheses. The name may itself hold a
    // parenthesis or blanks, so the search goes from the end: in "12 (a) b) S 1" the last
    // parenthesis is the right one, and S stands two characters after it.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

TEST_F(ZAVSendTest, SendMetadataDoesNotWaitForAReceiveThatIsWaiting) {
    Start();
    TestClient& c = Connect(true);
    std::atomic<long> tid{0};
    std::atomic<bool> returned{false};
    std::thread receiver([&] {
        // The kernel's number for the thread, needed for its entry under /proc; std::thread::id
        // does not give it. Zero means the thread has not started yet.
        tid = static_cast<long>(::syscall(SYS_gettid));
        ZAVMetadataPtr record;
        send_->Receive(5000, record);
        returned = true;
    });
    ASSERT_TRUE(Eventually([&] { return tid.load() != 0 && ThreadSleeping(tid.load()); }));
    EXPECT_EQ(send_->SendMetadata(ZAVMetadata(0, "<Relay />", nullptr)), 16 + 9);
    // The Receive would last 5 seconds. If sending had to wait for it, as it would with one lock
    // shared by both, the flag would be set by now.
    EXPECT_FALSE(returned) << "SendMetadata waited for the Receive to time out";
    EXPECT_EQ(c.ReadText(), "<Relay />");
    // Ends the waiting Receive, so the join does not have to sit out its timeout.
    c.Send("<Wake />");
    receiver.join();
    EXPECT_TRUE(returned);
}

// ---------------------------------------------------------------------------------------------
// SendMetadata

enum class Target { None, EqualCopy, SubscribedOwn, UnsubscribedOwn };

struct TargetCase {
    const char* name;
    Target target;
    std::vector<bool> reaches; // per peer: subscribed, subscribed, subscribed, not subscribed
};

void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class ZAVSendTargetTest : public ZAVSendTest, public ::testing::WithParamInterface<TargetCase> {};

// Without a target a record goes to the subscribers. With one it goes to the connection that owns
// this very object, and only if that one has subscribed, so an equal copy and a peer without a
// subscription both reach nobody.
TEST_P(ZAVSendTargetTest, SendMetadataReachesSubscribersOrTheOneTargetObject) {
    const TargetCase& tc = GetParam();
    Start();
    std::vector<TestClient*> peers;
    for (bool s : {true, true, true, false}) {
        peers.push_back(&Connect(s));
    }
    ZAVEndPointPtr target;
    switch (tc.target) {
    case Target::None:
        break;
    case Target::EqualCopy:
        target = std::make_shared<const ZAVEndPoint>(*ChannelOf(*peers[1])->RemoteEndPoint());
        break;
    case Target::SubscribedOwn:
        target = ChannelOf(*peers[1])->RemoteEndPoint();
        break;
    case Target::UnsubscribedOwn:
        target = ChannelOf(*peers[3])->RemoteEndPoint();
        break;
    }
    const std::string text = "<Record Name=\"x\">" + std::string(200, 'r') + "</Record>";
    const int32_t frameLength = 16 + static_cast<int32_t>(text.size());
    const auto reached = std::count(tc.reaches.begin(), tc.reaches.end(), true);
    // The text has 17 + 200 + 9 = 226 characters and the frame 242 bytes. Three peers reached give
    // 726, one gives 242 and none gives 0.
    EXPECT_EQ(send_->SendMetadata(ZAVMetadata(7, text, nullptr), target),
              frameLength * static_cast<int32_t>(reached));

    // A second record to everyone: each peer's next frame shows whether the first reached it.
    send_->SendMetadata(ZAVMetadata(0, "<Next />", nullptr));
    for (size_t i = 0; i < peers.size(); ++i) {
        if (tc.reaches[i]) {
            WireFrame f;
            ASSERT_EQ(peers[i]->Read(f), ReadStatus::Frame);
            EXPECT_EQ(f.text, text);
            EXPECT_EQ(f.timestamp, 7);
        }
        // The first three peers are the subscribers, so they get this record in every case.
        if (i < 3) {
            EXPECT_EQ(peers[i]->ReadText(), "<Next />") << "peer " << i;
        }
    }
    send_->Dispose();
    EXPECT_TRUE(peers[3]->ReadToEnd().empty()) << "the unsubscribed peer got only its greeting";
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ZAVSendTargetTest,
    ::testing::Values(
        TargetCase{"NoTarget", Target::None, {true, true, true, false}},
        TargetCase{"EqualButDistinctObject", Target::EqualCopy, {false, false, false, false}},
        TargetCase{"OwnObjectOfASubscriber", Target::SubscribedOwn, {false, true, false, false}},
        TargetCase{
            "OwnObjectOfANonSubscriber", Target::UnsubscribedOwn, {false, false, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The peer's metadata subscription

TEST_F(ZAVSendTest, ALaterSubscriptionIsToldOnceAndItsListDeliveryClaimedOnce) {
    Start();
    TestClient& c = Connect();
    const ZAVEndPointPtr ep = ChannelOf(c)->RemoteEndPoint();
    const auto copy = std::make_shared<const ZAVEndPoint>(*ep);
    EXPECT_FALSE(send_->ClaimListDelivery(ep)) << "no subscription yet";

    c.Send(Subscribe);
    // The second request must have no effect of its own: it neither tells the owner again nor
    // allows a second claim.
    c.Send(Subscribe);
    EXPECT_EQ(owner_->WaitFor(FakeOwner::Kind::MetadataSubscribed, c.LocalPort()), ep);
    // The refused copy must not use up the claim either, as the next line still succeeds.
    EXPECT_FALSE(send_->ClaimListDelivery(copy)) << "matched by identity only";
    EXPECT_TRUE(send_->ClaimListDelivery(ep));
    EXPECT_FALSE(send_->ClaimListDelivery(ep));
    // Frames of one connection are handled in order, so once this text arrives both subscriptions
    // have been processed and the count below is final.
    c.Send("<Sync />");
    ASSERT_TRUE(ReceiveText("<Sync />"));
    EXPECT_EQ(owner_->Count(FakeOwner::Kind::MetadataSubscribed), 1u);

    c.Close();
    // Takes the port from the endpoint, because the client has already closed its socket.
    ASSERT_TRUE(owner_->WaitFor(FakeOwner::Kind::Disconnected, ep->Port()));
    EXPECT_FALSE(send_->IsListed(ep));
    EXPECT_FALSE(send_->ClaimListDelivery(ep));
}

// ---------------------------------------------------------------------------------------------
// Relays started inside a batch, which wait to leave together

TEST_F(ZAVSendTest, RelaysKeptByABatchKeepTheirOrderAndReachOnlyWhoWasClaimedWhenTheyWereMade) {
    Start();
    TestClient& early = Connect(true);
    TestClient& late = Connect(true);
    const ZAVEndPointPtr earlyEp = ChannelOf(early)->RemoteEndPoint();
    const ZAVEndPointPtr lateEp = ChannelOf(late)->RemoteEndPoint();
    ASSERT_TRUE(send_->ClaimListDelivery(earlyEp));
    auto relay = [](const char* text) {
        return ZAVEncodedFrame::FromMetadata(ZAVMetadata(0, text, nullptr));
    };
    {
        ZAVSendBatch batch;
        EXPECT_EQ(send_->SendMetadata(relay("<One />")), 16 + 7);
        // Made before the late connection's list was claimed: its list would hold the change.
        ASSERT_TRUE(send_->ClaimListDelivery(lateEp));
        // The result of a relay is the length of one frame: this one goes to two peers and still
        // gives 23, not 46.
        EXPECT_EQ(send_->SendMetadata(relay("<Two />")), 16 + 7);
        // A send of another kind must not overtake what is kept.
        EXPECT_EQ(send_->SendMetadata(ZAVMetadata(0, "<Own />", nullptr), earlyEp), 16 + 7);
        EXPECT_EQ(send_->SendMetadata(relay("<Three />")), 16 + 9);
        // Three is still being kept at this point and has to go out before End, which the two
        // sequences below show.
        send_->SendKeptRelays();
    }
    send_->SendMetadata(ZAVMetadata(0, "<End />", nullptr));
    for (const char* text : {"<One />", "<Two />", "<Own />", "<Three />", "<End />"}) {
        EXPECT_EQ(early.ReadText(), text);
    }
    for (const char* text : {"<Two />", "<Three />", "<End />"}) {
        EXPECT_EQ(late.ReadText(), text);
    }
}

// ---------------------------------------------------------------------------------------------
// Disposal

TEST_F(ZAVSendTest, DisposalWithConnectionsOpenWakesReceiveTellsNobodyAndSendsNothing) {
    Start();
    TestClient& reporter = Connect(true);
    TestClient& other = Connect(true);
    reporter.Send(Row5);
    // Both peers read the broadcast here, so anything found in their streams later was sent by the
    // disposal.
    EXPECT_EQ(reporter.ReadText(), Row5);
    EXPECT_EQ(other.ReadText(), Row5);

    std::atomic<long> tid{0};
    std::atomic<int> result{-1};
    std::thread receiver([&] {
        tid = static_cast<long>(::syscall(SYS_gettid));
        ZAVMetadataPtr record;
        result = send_->Receive(30000, record) ? 1 : 0;
    });
    // The thread has to be inside its wait, or the test would only show that Receive returns after
    // disposal and not that disposal wakes it.
    ASSERT_TRUE(Eventually([&] { return tid.load() != 0 && ThreadSleeping(tid.load()); }));
    send_->Dispose();
    receiver.join();
    EXPECT_EQ(result.load(), 0);

    EXPECT_TRUE(reporter.ReadToEnd().empty()) << "no tally went out on the way down";
    EXPECT_TRUE(other.ReadToEnd().empty());
    EXPECT_EQ(owner_->Count(FakeOwner::Kind::Disconnected), 0u);
    EXPECT_EQ(LogCount("RemoveConnection"), 0u);
    // The array is null after disposal, which is different from the empty array of a listener
    // without connections.
    EXPECT_FALSE(send_->Channels());
    ZAVMetadataPtr record;
    const auto before = Clock::now();
    EXPECT_FALSE(send_->Receive(60000, record));
    const auto took = std::chrono::duration<double, std::milli>(Clock::now() - before);
    std::printf("receive after disposal: %.2f ms\n", took.count());
    EXPECT_LT(took, 5s) << "Receive after disposal waited instead of giving false at once";
    EXPECT_EQ(send_->SendMetadata(ZAVMetadata(0, "<Late />", nullptr)), 0);
    // Nothing listens on the port any more, so the connection is refused and the client throws.
    EXPECT_THROW(TestClient::Connect(Port(), Family::IPv6), std::runtime_error);
}

// From the reset on, the fixture's Connect cannot be used, as it waits on the owner. The listener
// must go on greeting, listing and removing connections with nobody to tell.
TEST_F(ZAVSendTest, AnOwnerThatIsGoneIsNeverCalled) {
    Start();
    Connect();
    owner_.reset();
    auto c = TestClient::Connect(Port(), Family::IPv6);
    EXPECT_EQ(c->ReadText(), Row7);
    EXPECT_TRUE(Eventually([&] { return send_->Channels()->size() == 2; }));
    c->Close();
    EXPECT_TRUE(Eventually([&] { return send_->Channels()->size() == 1; }));
}

// ---------------------------------------------------------------------------------------------
// Many peers at once

/// Plays the registry: relays every queued record to all, delivers a greeting record to each new
/// or newly subscribed connection once.
class RelayOwner : public IZAVSendOwner {
public:
    void Connected(const ZAVEndPointPtr& ep) override {
        ++connected;
        Deliver(ep);
    }
    void Disconnected(const ZAVEndPointPtr&) override { ++disconnected; }
    void MetadataSubscribed(const ZAVEndPointPtr& ep) override { Deliver(ep); }

    void Deliver(const ZAVEndPointPtr& ep) {
        auto s = send.lock();
        if (s && s->ClaimListDelivery(ep)) {
            s->SendMetadata(ZAVMetadata(0, "<List />", nullptr), ep);
        }
    }

    // Weak, so that the owner does not keep the listener alive. The test sets it after Create and
    // before the first client connects.
    std::weak_ptr<ZAVSend> send;
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
};

// Uses an owner of its own, so the fixture's Connect helper does not apply. Eight workers open 25
// connections each with random subscriptions, reports and endings, while one thread relays what
// arrives. Afterwards the connections that stayed must be exactly those listed, and each
// subscriber among them must have its own items back in order.
TEST_F(ZAVSendTest, TwoHundredPeersComeReportAndGoWhileRecordsAreRelayed) {
    auto relayOwner = std::make_shared<RelayOwner>();
    send_ = ZAVSend::Create(LoopbackEndPoint(Family::IPv6), relayOwner);
    relayOwner->send = send_;
    const int32_t port = Port();

    std::atomic<bool> stop{false};
    std::atomic<int> relayed{0};
    std::thread relay([&] {
        while (!stop) {
            ZAVMetadataPtr record;
            // A short wait, so that the thread soon notices when it is told to stop.
            if (send_->Receive(20, record) && record) {
                send_->SendMetadata(ZAVMetadata(0, record->XML, nullptr));
                ++relayed;
            }
        }
    });

    constexpr int Workers = 8;
    constexpr int PeersPerWorker = 25;
    const std::string* tallies[] = {&Row4, &Row5, &Row6, &Row7};
    // A peer that stays: whether it subscribed, and the items it sent after subscribing, which
    // the relay must bring back to it in their order whoever comes and goes beside it.
    struct Kept {
        std::unique_ptr<TestClient> client;
        bool subscribed = false;
        std::vector<std::string> items;
    };
    std::vector<std::thread> workers;
    // Sized before the threads start and never resized, and each worker adds only to its own
    // entry, so no lock is needed. It is read after the joins.
    std::vector<std::vector<Kept>> kept(Workers);
    for (int w = 0; w < Workers; ++w) {
        workers.emplace_back([&, w] {
            // A fixed seed for each worker makes it draw the same choices in every run; only the
            // timing between threads varies.
            std::mt19937 rng(static_cast<unsigned>(w) * 7919u + 1u);
            for (int i = 0; i < PeersPerWorker; ++i) {
                Kept peer{TestClient::Connect(port, Family::IPv6), false, {}};
                auto& c = peer.client;
                // One random number decides the peer's course: bit 0 the subscription, the next
                // two bits 0 to 3 items, and bits 4 and 5 the ending. With 23, the peer
                // subscribes, sends three items and stays.
                const unsigned r = rng();
                if (r & 1u) {
                    c->Send(Subscribe);
                    peer.subscribed = true;
                }
                for (unsigned k = 0; k < (r >> 1) % 4; ++k) {
                    c->Send(*tallies[rng() % 4]);
                    peer.items.push_back("<Item w=\"" + std::to_string(w) + "\" i=\"" +
                                         std::to_string(i) + "\" k=\"" + std::to_string(k) +
                                         "\" />");
                    c->Send(peer.items.back());
                }
                WireFrame f;
                // Gives the listener a moment to greet some of the peers before they go. The first
                // frame of a connection is the greeting, so what is dropped here is never an
                // awaited relay; if it comes later, the loop at the end skips it.
                c->Read(f, 20ms);
                switch ((r >> 4) % 4) {
                case 0:
                    c->Reset();
                    break;
                case 1:
                    kept[static_cast<size_t>(w)].push_back(std::move(peer));
                    break;
                default:
                    c->Close();
                    break;
                }
            }
        });
    }
    for (auto& t : workers) {
        t.join();
    }
    size_t keptCount = 0;
    size_t keptItems = 0;
    for (auto& k : kept) {
        keptCount += k.size();
        for (auto& peer : k) {
            keptItems += peer.subscribed ? peer.items.size() : 0;
        }
    }
    ASSERT_GT(keptItems, 10u) << "the seeds leave too few relays to check";
    // Every lost connection is removed; the kept ones stay; no dead channel stays listed.
    ASSERT_TRUE(Eventually(
        [&] {
            auto channels = send_->Channels();
            return channels->size() == keptCount &&
                   relayOwner->connected - relayOwner->disconnected == static_cast<int>(keptCount);
        },
        20s))
        << send_->Channels()->size() << " listed, " << keptCount << " kept";
    // The array is held for the loop: once a newer one is published, the last holder of the old
    // one frees it, and that may be the relay thread while the loop still reads it.
    const auto listed = send_->Channels();
    for (const auto& ch : *listed) {
        EXPECT_FALSE(ch->SocketClosed());
    }
    // Every subscribed peer that stayed has the relays of its own items, in their order.
    for (auto& k : kept) {
        for (auto& peer : k) {
            if (!peer.subscribed) {
                continue;
            }
            size_t next = 0;
            WireFrame f;
            // Other frames, such as tallies, the list and other peers' items, are read and passed
            // over. Only the item due next moves the position on, so a lost or misplaced one
            // leaves it short of the end.
            while (next < peer.items.size() &&
                   peer.client->Read(f, Deadline) == ReadStatus::Frame) {
                next += f.text == peer.items[next];
            }
            EXPECT_EQ(next, peer.items.size())
                << "the peer on port " << peer.client->LocalPort() << " missed the relay of "
                << (next < peer.items.size() ? peer.items[next] : std::string());
        }
    }
    // Less than 200 is possible, because a connection lost while it still waited to be accepted is
    // never told to the owner.
    EXPECT_LE(relayOwner->connected.load(), Workers * PeersPerWorker);

    stop = true;
    // The relay thread is ended before the disposal and before the locals it refers to go out of
    // scope.
    relay.join();
    const int disconnectedBefore = relayOwner->disconnected;
    send_->Dispose();
    // Connections are still open at this point, and ending them through Dispose must not count as
    // losing them.
    EXPECT_EQ(relayOwner->disconnected.load(), disconnectedBefore);
    for (auto& k : kept) {
        for (auto& peer : k) {
            WireFrame f;
            while (peer.client->Read(f, Deadline) == ReadStatus::Frame) {
            }
        }
    }
}

} // namespace
} // namespace zav
