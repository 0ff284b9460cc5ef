#pragma once

// What the end-to-end tests share: a free loopback port, a storage folder per test, the log
// file read back as entries, and the exact texts the server relays.

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zav {

/// A port that nothing listens on just now, found by binding the dual-stack any-address to port 0
/// (the server binds the same address, so a port free here is free for it, barring a race).
inline uint16_t FindFreePort() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin6_port);
    }
    ::close(fd);
    return port;
}

/// A dual-stack socket listening on the any-address and a free port: "another program" holding it.
class ZAVPortHolder {
public:
    ZAVPortHolder() {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int off = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        socklen_t length = sizeof(address);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin6_port);
        }
    }
    ~ZAVPortHolder() { ::close(fd_); }
    ZAVPortHolder(const ZAVPortHolder&) = delete;
    ZAVPortHolder& operator=(const ZAVPortHolder&) = delete;
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

/// A fresh folder for one server's storage, under the tests' storage folder when one is set.
inline std::string MakeStorageFolder() {
    const char* base = std::getenv("ZAV_STORAGE_PATH");
    std::filesystem::path root =
        base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    std::string pattern = (root / "e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

struct ZAVLogEntry {
    std::string Source;
    std::string Message;
};

/// The entries of a log file; a line that does not begin with a time stamp continues the
/// message of the entry before it.
inline std::vector<ZAVLogEntry> ReadLogEntries(const std::string& path) {
    static const std::regex head(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d,\[([^\]]*)\],(.*)$)");
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    std::vector<ZAVLogEntry> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        std::smatch match;
        if (std::regex_match(line, match, head)) {
            entries.push_back({match[1].str(), match[2].str()});
        } else if (!entries.empty()) {
            entries.back().Message += "\n" + line;
        } else {
            entries.push_back({"<no time stamp>", line});
        }
    }
    return entries;
}

/// The messages of the entries with that source, in file order.
inline std::vector<std::string> LogMessagesOf(const std::vector<ZAVLogEntry>& entries,
                                              std::string_view source) {
    std::vector<std::string> messages;
    for (const auto& e : entries) {
        if (e.Source == source) {
            messages.push_back(e.Message);
        }
    }
    return messages;
}

/// The exact text that the server relays for a recorded source: one line per element, two
/// blanks per level, no declaration, no line feed at the end. An empty address means none.
inline std::string RelayText(std::string_view fullName, int port, std::string_view address,
                             bool removed) {
    std::string name;
    for (char c : fullName) {
        switch (c) {
        case '&':
            name += "&amp;";
            break;
        case '<':
            name += "&lt;";
            break;
        case '>':
            name += "&gt;";
            break;
        default:
            name.push_back(c);
        }
    }
    std::string text =
        "<ZAVAddress>\n  <Name>" + name + "</Name>\n  <Port>" + std::to_string(port) + "</Port>\n";
    if (removed) {
        text += "  <Removed>True</Removed>\n";
    }
    if (address.empty()) {
        text += "  <Addresses />\n";
    } else {
        text += "  <Addresses>\n    <IPAddress>" + std::string(address) +
                "</IPAddress>\n  </Addresses>\n";
    }
    return text + "</ZAVAddress>";
}

/// The first frame of every connection: the combined tally while nobody reported one.
inline constexpr std::string_view GreetingText = R"(<ZAVTally Preview="false" Program=="false" />)";

} // namespace zav
