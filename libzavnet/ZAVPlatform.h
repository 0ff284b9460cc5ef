#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zav {

/// What the user database knows of one user; HomeDirectory is none when the record has no home
/// folder text.
struct ZAVUserRecord {
    std::optional<std::string> HomeDirectory;
};

/// The facts of the running system that the storage rules and the kind decision depend on. The
/// product uses Native(); tests put in their own to exercise every system's rule on any system.
/// A fact that is absent (an empty function) reads as empty, false or none.
struct ZAVPlatformFacts {
    std::function<bool()> IsWindows;
    /// The user's documents folder.
    std::function<std::string()> DocumentsFolder;
    /// The machine-wide (common) application-data folder.
    std::function<std::string()> CommonApplicationDataFolder;
    /// The user's local application-data folder.
    std::function<std::string()> LocalApplicationDataFolder;
    /// The user's profile (home) folder.
    std::function<std::string()> ProfileFolder;
    std::function<bool(const std::string& path)> FolderExists;
    /// An environment variable's value, or none when it is not set.
    std::function<std::optional<std::string>(const std::string& name)> EnvironmentVariable;
    /// The real user id of the process.
    std::function<uid_t()> RealUserId;
    /// The user-database record of a user id, or none.
    std::function<std::optional<ZAVUserRecord>(uid_t uid)> LookUpUser;

    /// The facts of the system this process runs on.
    static ZAVPlatformFacts Native();
};

/// Where the system keeps its files. One platform object per process, of the class that the
/// platform kind names; each class has its own rule for the storage folder.
///
/// Locking: SyncLock guards Instance; it is the last lock in the system's lock order and nothing
/// else is taken while it is held. PlatformKind is decided once under the C++ static-init guard.
class ZAVPlatform {
public:
    static constexpr int KindWindows = 1;
    static constexpr int KindMac = 2;
    static constexpr int KindLinux = 3;
    static constexpr int KindMacContainer = 4;

    explicit ZAVPlatform(ZAVPlatformFacts facts = ZAVPlatformFacts::Native());
    virtual ~ZAVPlatform() = default;
    ZAVPlatform(const ZAVPlatform&) = delete;
    ZAVPlatform& operator=(const ZAVPlatform&) = delete;

    /// The platform object of this process, created on the first call and kept for the life of
    /// the process.
    static ZAVPlatform& GetInstance();

    /// The kind of this system (1 to 4), decided on first use.
    static int PlatformKind();

    /// The kind that a system with these facts has.
    static int DecidePlatformKind(const ZAVPlatformFacts& facts);

    /// A platform object of the class that the kind names.
    static std::unique_ptr<ZAVPlatform> Create(int kind, ZAVPlatformFacts facts);

    /// The storage folder's path; does not create the folder. The base rule, for a system that
    /// brings none of its own: ZAV_STORAGE_PATH, else local application data + "/ZAV".
    virtual std::string GetStoragePath() const;

protected:
    const ZAVPlatformFacts& Facts() const { return facts_; }

    /// ZAV_STORAGE_PATH when it is set and non-empty, unchanged.
    std::optional<std::string> StoragePathOverride() const;

private:
    ZAVPlatformFacts facts_;
};

class Win32Platform : public ZAVPlatform {
public:
    using ZAVPlatform::ZAVPlatform;
    /// The common application-data folder + "/ZAV"; ZAV_STORAGE_PATH has no effect here.
    std::string GetStoragePath() const override;
};

class MacPlatform : public ZAVPlatform {
public:
    using ZAVPlatform::ZAVPlatform;
    /// ZAV_STORAGE_PATH, else the real user's home combined with ".ZAV", else the profile folder
    /// combined with ".ZAV".
    std::string GetStoragePath() const override;

    /// The home folder of the process's real user from the user database, or none.
    static std::optional<std::string> GetRealUserHome();
    /// The same rule over the given facts.
    static std::optional<std::string> GetRealUserHome(const ZAVPlatformFacts& facts);

    /// The real user id of the process.
    static uid_t getuid();
    /// The user-database record of a user id, or none.
    static std::optional<ZAVUserRecord> getpwuid(uid_t uid);
};

class LinuxPlatform : public ZAVPlatform {
public:
    using ZAVPlatform::ZAVPlatform;
    /// ZAV_STORAGE_PATH, else the profile (home) folder + "/.ZAV".
    std::string GetStoragePath() const override;
};

} // namespace zav
