// Feeds arbitrary byte streams to a running registry over a loopback connection, cut into a few
// writes, then closes. Whatever the stream held, the registry must drop the connection once it
// is closed, withdraw every source the connection got listed (an observer subscribed from the
// start follows the relays), and still greet the next connection.

#include "ZAVConsole.h"
#include "ZAVDiscoveryServer.h"
#include "ZAVLogging.h"

#include "../e2e/ZAVTestClient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

using namespace zav;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view Greeting = R"(<ZAVTally Preview="false" Program=="false" />)";
// Announces a source that no input names, as the last text of every connection.
constexpr std::string_view MarkerText =
    "<ZAVAddress><Name>ZAVREGISTRYFUZZ (Marker)</Name><Port>1</Port></ZAVAddress>";
constexpr std::string_view MarkerKey = "ZAVREGISTRYFUZZ (Marker)|1";
// How long the marker may take; a stream that left a frame unfinished swallows it. A missed
// marker costs coverage only: the connection is then closed before all its texts are taken.
constexpr auto MarkerWait = 30ms;
// One look for relays; the test client waits in whole milliseconds, so this is more than one.
constexpr auto Poll = 5ms;
// Far beyond what handling one input takes; reaching it means the registry is stuck.
constexpr auto Bound = 10000ms;

ZAVDiscoveryServerPtr server;
uint16_t port = 0;
ZAVTestClient* observer = nullptr;
// The sources the observer saw added and not yet withdrawn, as "name|port".
std::set<std::string> listed;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "registry fuzz: %s\n", what);
    std::abort();
}

std::string Between(const std::string& text, std::string_view open, std::string_view close) {
    const auto from = text.find(open);
    if (from == std::string::npos) {
        return {};
    }
    const auto to = text.find(close, from + open.size());
    return to == std::string::npos ? std::string()
                                   : text.substr(from + open.size(), to - from - open.size());
}

/// Reads the relays that came to the observer within timeout into listed; false when none came.
bool FollowRelays(std::chrono::milliseconds timeout) {
    auto frame = observer->ReadFrame(timeout);
    if (!frame) {
        if (observer->ClosedByPeer()) {
            Fail("the observer's connection was closed");
        }
        return false;
    }
    if (frame->Payload.rfind("<ZAVAddress>", 0) != 0) {
        return true; // a tally change or another frame that is no relay of a source
    }
    const std::string key = Between(frame->Payload, "<Name>", "</Name>") + "|" +
                            Between(frame->Payload, "<Port>", "</Port>");
    if (frame->Payload.find("<Removed>True</Removed>") != std::string::npos) {
        listed.erase(key);
    } else if (!listed.insert(key).second) {
        Fail("a source was relayed as added twice");
    }
    return true;
}

size_t ChannelCount() {
    auto channels = server->GetListener()->Channels();
    return channels ? channels->size() : 0;
}

/// Waits until the listener holds count connections, the observer's included.
void WaitForChannels(size_t count, const char* failure) {
    const auto deadline = std::chrono::steady_clock::now() + Bound;
    while (ChannelCount() != count) {
        if (std::chrono::steady_clock::now() > deadline) {
            Fail(failure);
        }
        FollowRelays(Poll);
    }
}

bool Greeted(ZAVTestClient& client) {
    auto frame = client.ReadFrame(Bound);
    return frame && frame->Type == ZAVTestClient::MetadataType && frame->Payload == Greeting;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZAVLogging::SetFilename("");
    ZAVConsole::SetSink([](std::string_view) {});
    server = ZAVDiscoveryServer::Create(ZAVEndPoint(ZAVIPAddress::IPv6Loopback(), 0));
    server->StartServer();
    port = static_cast<uint16_t>(server->GetListener()->LocalEndPoint().Port());
    observer = new ZAVTestClient();
    if (!observer->Connect("::1", port) || !Greeted(*observer) || !observer->Subscribe()) {
        Fail("the observer found no registry");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536) {
        return 0;
    }
    // The first two bytes choose how the rest is cut into writes.
    const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
    const int chunks = data[0] % 4 + 1;
    uint32_t seed = data[1] * 2654435761u + 1;
    std::vector<size_t> cuts{0};
    for (int i = 1; i < chunks && !stream.empty(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        cuts.push_back((seed >> 8) % stream.size());
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(stream.size());

    {
        // Texts that come before the listener has listed their connection wait for the
        // registry's next wake; the stream goes once the connection is listed, so that the
        // marker below is taken at once.
        WaitForChannels(1, "the last connection was never removed");
        ZAVTestClient peer;
        if (!peer.Connect("::1", port)) {
            Fail("no connection to the registry");
        }
        WaitForChannels(2, "a new connection was never listed");
        bool open = true;
        for (size_t i = 0; open && i + 1 < cuts.size(); ++i) {
            // A failed write means the registry ended the connection: its answer to a bad stream.
            open = peer.SendRaw(stream.substr(cuts[i], cuts[i + 1] - cuts[i]));
        }
        // Texts of a connection that is gone before the registry takes them are dropped, so
        // the connection stays until the registry has taken what it sent: a marker behind the
        // stream shows that, unless the stream left a frame unfinished or ended the connection.
        if (open && peer.SendMetadata(MarkerText)) {
            const auto until = std::chrono::steady_clock::now() + MarkerWait;
            while (!listed.count(std::string(MarkerKey)) && ChannelCount() == 2 &&
                   std::chrono::steady_clock::now() < until) {
                FollowRelays(Poll);
            }
        }
    }

    // The closed connection leaves, and so does every source it got listed. Its withdrawals
    // come as a burst, so the view is settled once no relay has come for a little while; a
    // source added after them stays listed and fails a later input.
    const auto deadline = std::chrono::steady_clock::now() + Bound;
    do {
        while (ChannelCount() > 1 || !listed.empty()) {
            if (std::chrono::steady_clock::now() > deadline) {
                Fail(listed.empty() ? "a closed connection was never removed"
                                    : "a closed connection's source was never withdrawn");
            }
            FollowRelays(Poll);
        }
    } while (FollowRelays(10ms));

    ZAVTestClient next;
    if (!next.Connect("::1", port) || !Greeted(next)) {
        Fail("the registry no longer greets a new connection");
    }
    return 0;
}
