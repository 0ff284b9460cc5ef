/*
 * Decides which system the process runs on and where its storage folder lies. Native() wraps
 * environment, file system and user database queries as callable facts; DecidePlatformKind turns
 * them into a kind, and Create maps the kind to a class whose GetStoragePath applies that system's
 * rule. GetInstance runs this chain once, under a lock, and hands out the same object afterwards.
 * The storage path itself is not cached: the facts are asked again at each call.
 */
#include "ZAVPlatform.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace zav {
namespace {

std::optional<std::string> GetEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// An absolute path from an XDG variable, which the XDG rules say to ignore when it is relative.
std::optional<std::string> XdgFolder(const char* name) {
    auto value = GetEnv(name);
    // A value of "docs" or an empty one is skipped and the caller's default applies; "/data/docs"
    // is taken as it is.
    if (value && !value->empty() && value->front() == '/') {
        return value;
    }
    return std::nullopt;
}

std::string NativeProfileFolder() {
#ifdef _WIN32
    return GetEnv("USERPROFILE").value_or("");
#else
    // HOME first, as the shell sees it; the user database only when HOME is not set at all.
    if (auto home = GetEnv("HOME")) {
        // A HOME that is set but empty is returned as an empty string, without a user database
        // lookup.
        return *home;
    }
    auto record = MacPlatform::getpwuid(MacPlatform::getuid());
    if (record && record->HomeDirectory) {
        return *record->HomeDirectory;
    }
    return {};
#endif
}

// Calling an empty std::function would throw, so an absent fact yields the type's default value
// instead.
template <class T> T Ask(const std::function<T()>& fact) {
    return fact ? fact() : T{};
}

// Plain joining: the separator always goes between the parts.
std::string Join(const std::string& first, const std::string& second) {
    return first + "/" + second;
}

// Path joining: a separator only where the first part does not already end in one.
std::string Combine(const std::string& first, const std::string& second) {
    // An empty first part gives a relative path: "" and ".ZAV" become ".ZAV", where Join would
    // give "/.ZAV".
    if (first.empty()) {
        return second;
    }
    if (first.back() == '/') {
        return first + second;
    }
    return first + "/" + second;
}

} // namespace

ZAVPlatformFacts ZAVPlatformFacts::Native() {
    ZAVPlatformFacts facts;
    facts.IsWindows = [] {
#ifdef _WIN32
        return true;
#else
        return false;
#endif
    };
    facts.ProfileFolder = NativeProfileFolder;
    facts.DocumentsFolder = [] {
#ifdef _WIN32
        return Combine(NativeProfileFolder(), "Documents");
#else
        return XdgFolder("XDG_DOCUMENTS_DIR").value_or(Combine(NativeProfileFolder(), "Documents"));
#endif
    };
    facts.CommonApplicationDataFolder = []() -> std::string {
#ifdef _WIN32
        return GetEnv("ProgramData").value_or("C:\\ProgramData");
#else
        return "/usr/share";
#endif
    };
    facts.LocalApplicationDataFolder = [] {
#ifdef _WIN32
        return GetEnv("LOCALAPPDATA").value_or("");
#else
        return XdgFolder("XDG_DATA_HOME").value_or(Combine(NativeProfileFolder(), ".local/share"));
#endif
    };
    facts.FolderExists = [](const std::string& path) {
        std::error_code ec;
        // The error_code overload makes a failed query read as false instead of throwing.
        return std::filesystem::is_directory(path, ec);
    };
    facts.EnvironmentVariable = GetEnv;
    facts.RealUserId = MacPlatform::getuid;
    facts.LookUpUser = MacPlatform::getpwuid;
    return facts;
}

ZAVPlatform::ZAVPlatform(ZAVPlatformFacts facts) : facts_(std::move(facts)) {}

ZAVPlatform& ZAVPlatform::GetInstance() {
    static std::mutex syncLock;
    // Kept for the life of the process: the log's writer and late callers may still ask for it
    // while statics are being destroyed.
    static ZAVPlatform* instance = nullptr;
    std::lock_guard<std::mutex> lock(syncLock);
    if (instance == nullptr) {
        // release() gives up ownership, so no destructor of the smart pointer deletes the object
        // at exit.
        instance = Create(PlatformKind(), ZAVPlatformFacts::Native()).release();
    }
    return *instance;
}

int ZAVPlatform::PlatformKind() {
    // Decided once: later changes to HOME or XDG_DOCUMENTS_DIR do not alter the kind.
    static const int kind = DecidePlatformKind(ZAVPlatformFacts::Native());
    return kind;
}

int ZAVPlatform::DecidePlatformKind(const ZAVPlatformFacts& facts) {
    if (Ask(facts.IsWindows)) {
        return KindWindows;
    }
    int kind = KindLinux;
    // The container test comes first and wins when both would match: a documents folder of
    // "/x/Containers/Data/Application/1/Documents" gives kind 4 without asking whether the
    // Terminal folder exists.
    if (Ask(facts.DocumentsFolder).find("/Containers/Data/Application/") != std::string::npos) {
        kind = KindMacContainer;
    } else if (facts.FolderExists &&
               facts.FolderExists("/System/Applications/Utilities/Terminal.app")) {
        kind = KindMac;
    }
    return kind;
}

std::unique_ptr<ZAVPlatform> ZAVPlatform::Create(int kind, ZAVPlatformFacts facts) {
    switch (kind) {
    case KindWindows:
        return std::make_unique<Win32Platform>(std::move(facts));
    case KindMac:
    case KindMacContainer:
        return std::make_unique<MacPlatform>(std::move(facts));
    case KindLinux:
        return std::make_unique<LinuxPlatform>(std::move(facts));
    // A kind outside 1 to 4 gets the base class and its local application data rule.
    default:
        return std::make_unique<ZAVPlatform>(std::move(facts));
    }
}

std::optional<std::string> ZAVPlatform::StoragePathOverride() const {
    if (!facts_.EnvironmentVariable) {
        return std::nullopt;
    }
    auto value = facts_.EnvironmentVariable("ZAV_STORAGE_PATH");
    // A variable that is set but empty counts as unset, so it cannot turn the storage path into an
    // empty string.
    if (value && !value->empty()) {
        return value;
    }
    return std::nullopt;
}

std::string ZAVPlatform::GetStoragePath() const {
    if (auto path = StoragePathOverride()) {
        return *path;
    }
    return Join(Ask(facts_.LocalApplicationDataFolder), "ZAV");
}

std::string Win32Platform::GetStoragePath() const {
    return Join(Ask(Facts().CommonApplicationDataFolder), "ZAV");
}

std::string MacPlatform::GetStoragePath() const {
    if (auto path = StoragePathOverride()) {
        return *path;
    }
    // The user database is asked before the profile folder because the native profile follows
    // HOME, which may point away from the real user's home.
    auto home = GetRealUserHome(Facts());
    if (home && !home->empty()) {
        return Combine(*home, ".ZAV");
    }
    return Combine(Ask(Facts().ProfileFolder), ".ZAV");
}

std::optional<std::string> MacPlatform::GetRealUserHome() {
    return GetRealUserHome(ZAVPlatformFacts::Native());
}

std::optional<std::string> MacPlatform::GetRealUserHome(const ZAVPlatformFacts& facts) {
    try {
        if (!facts.RealUserId || !facts.LookUpUser) {
            return std::nullopt;
        }
        auto record = facts.LookUpUser(facts.RealUserId());
        if (!record) {
            return std::nullopt;
        }
        return record->HomeDirectory;
    } catch (...) {
        // A lookup that fails is as good as no record: the caller falls back to the profile.
        return std::nullopt;
    }
}

uid_t MacPlatform::getuid() {
    // The leading colons reach the system call; without them the method would call itself.
    return ::getuid();
}

std::optional<ZAVUserRecord> MacPlatform::getpwuid(uid_t uid) {
    // The re-entrant form: the plain one returns a static record that another thread's lookup
    // may overwrite while we copy it.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion, and the lookup then starts with 4096 bytes.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    passwd record{};
    passwd* found = nullptr;
    int rc;
    // ERANGE means the buffer was too small for the record. Starting from 4096, at most eight
    // doublings reach 1 MiB; that size is still tried once, and a further ERANGE ends as no record
    // below.
    while ((rc = ::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // An unknown user is reported as rc 0 with a null pointer, so both conditions are needed.
    if (rc != 0 || found == nullptr) {
        return std::nullopt;
    }
    ZAVUserRecord result;
    if (found->pw_dir != nullptr) {
        // pw_dir points into the local buffer, so the text has to be copied before the function
        // returns.
        result.HomeDirectory = std::string(found->pw_dir);
    }
    return result;
}

std::string LinuxPlatform::GetStoragePath() const {
    if (auto path = StoragePathOverride()) {
        return *path;
    }
    // With a profile of "/home/u" this gives "/home/u/.ZAV". Unlike the Mac rule it does not ask
    // for the real user's home itself.
    return Join(Ask(Facts().ProfileFolder), ".ZAV");
}

} // namespace zav
