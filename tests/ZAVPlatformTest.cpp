/*
 * Tests how the platform is chosen and which storage folder each platform gives, without depending
 * on the machine for most cases. A hand-filled fake system is turned into a set of callbacks,
 * which the code under test queries in place of the real operating system. One table drives the
 * folder rules by passing a platform number straight to the factory; a second drives the decision
 * that yields such a number. A few tests at the end use the real user database and the
 * process-wide instance, and those expect to run on Linux.
 */
#include "ZAVPlatform.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <ostream>
#include <set>
#include <stdexcept>

namespace zav {
namespace {

// A system described by hand; Facts() hands out copies, so a case cannot change it afterwards.
struct FakeSystem {
    bool windows = false;
    std::string documents = "/home/u/Documents";
    std::string common = "C:\\ProgramData";
    std::string local = "/home/u/.local/share";
    std::string profile = "/home/u";
    std::set<std::string> folders;
    std::optional<std::string> storageVariable;
    // Tests that look up a user get a record only when asked for this id, so the number itself
    // does not matter as long as the code under test passes on what RealUserId returned.
    uid_t uid = 501;
    std::optional<ZAVUserRecord> user; // the record of uid, if the database has one
    bool lookupFails = false;

    ZAVPlatformFacts Facts() const {
        // The callbacks capture this copy and so do not refer back to the FakeSystem. That matters
        // because callers use temporaries, as in WithUser(...).Facts(), which are gone when the
        // statement ends.
        FakeSystem copy = *this;
        ZAVPlatformFacts f;
        f.IsWindows = [copy] { return copy.windows; };
        f.DocumentsFolder = [copy] { return copy.documents; };
        f.CommonApplicationDataFolder = [copy] { return copy.common; };
        f.LocalApplicationDataFolder = [copy] { return copy.local; };
        f.ProfileFolder = [copy] { return copy.profile; };
        f.FolderExists = [copy](const std::string& p) { return copy.folders.count(p) > 0; };
        f.EnvironmentVariable = [copy](const std::string& name) -> std::optional<std::string> {
            // Any other variable name reads as unset, so a rule that asked for a different name
            // would fall back to its folder and fail its case.
            if (name == "ZAV_STORAGE_PATH") {
                return copy.storageVariable;
            }
            return std::nullopt;
        };
        f.RealUserId = [copy] { return copy.uid; };
        f.LookUpUser = [copy](uid_t id) -> std::optional<ZAVUserRecord> {
            // Thrown before the id is looked at, so a failing database can be told from one that
            // merely has no record.
            if (copy.lookupFails) {
                throw std::runtime_error("user database unavailable");
            }
            return id == copy.uid ? copy.user : std::nullopt;
        };
        return f;
    }
};

FakeSystem WithVariable(std::optional<std::string> value) {
    FakeSystem s;
    s.storageVariable = std::move(value);
    return s;
}
FakeSystem WithProfile(std::string profile) {
    FakeSystem s;
    s.profile = std::move(profile);
    return s;
}
FakeSystem WithLocal(std::string local) {
    FakeSystem s;
    s.local = std::move(local);
    return s;
}
// The default profile differs from the homes used in the records, so the expected path shows which
// of the two sources was taken.
FakeSystem WithUser(std::optional<ZAVUserRecord> user, std::string profile = "/Users/p") {
    FakeSystem s;
    s.user = std::move(user);
    s.profile = std::move(profile);
    return s;
}

struct StorageCase {
    const char* name;
    int kind; // 0 is the base rule
    FakeSystem system;
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const StorageCase& c, std::ostream* os) {
    *os << c.name;
}

class StorageRuleTest : public testing::TestWithParam<StorageCase> {};

TEST_P(StorageRuleTest, GivesTheFolderOfItsRule) {
    const StorageCase& c = GetParam();
    // The kind is passed in directly, so a case tests only the folder rule; how a kind is decided
    // is tested by PlatformKindTest.
    auto platform = ZAVPlatform::Create(c.kind, c.system.Facts());
    EXPECT_EQ(platform->GetStoragePath(), c.expected);
}

FakeSystem UserWithHome(const char* home) {
    ZAVUserRecord r;
    r.HomeDirectory = home;
    return WithUser(r);
}

FakeSystem FailingLookup() {
    // The record does have a home, so getting the profile folder proves that the error was caught
    // and that the record was not used.
    FakeSystem s = UserWithHome("/Users/real");
    s.lookupFails = true;
    s.profile = "/Users/p";
    return s;
}

FakeSystem MacWithoutUserOrProfile() {
    FakeSystem s;
    // With no record by default and no profile either, there is nothing to join to, and the result
    // is the bare folder name without a leading separator.
    s.profile = "";
    return s;
}

// The rules join paths in two ways. Linux, Windows and the base rule put a separator between the
// parts whatever they look like: a profile of /home/u/ gives /home/u//.ZAV and an empty one gives
// /.ZAV. The Mac rule adds a separator only where one is needed, so /Users/real/ gives
// /Users/real/.ZAV. The variable, when not empty, wins everywhere but on Windows and is returned
// unchanged, spaces included.
INSTANTIATE_TEST_SUITE_P(
    Rules, StorageRuleTest,
    testing::Values(
        StorageCase{"LinuxHome", 3, FakeSystem{}, "/home/u/.ZAV"},
        StorageCase{"LinuxVariable", 3, WithVariable("/srv/zav"), "/srv/zav"},
        StorageCase{"LinuxVariableUnchanged", 3, WithVariable(" rel//x/ "), " rel//x/ "},
        StorageCase{"LinuxEmptyVariableIgnored", 3, WithVariable(""), "/home/u/.ZAV"},
        StorageCase{"LinuxEmptyProfileAtRoot", 3, WithProfile(""), "/.ZAV"},
        StorageCase{"LinuxPlainJoinKeepsBothSeparators", 3, WithProfile("/home/u/"),
                    "/home/u//.ZAV"},
        StorageCase{"WindowsCommonData", 1, FakeSystem{}, "C:\\ProgramData/ZAV"},
        StorageCase{"WindowsIgnoresVariable", 1, WithVariable("D:\\zav"), "C:\\ProgramData/ZAV"},
        StorageCase{"MacVariable", 2, WithVariable("/srv/zav"), "/srv/zav"},
        StorageCase{"MacContainerVariable", 4, WithVariable("/srv/zav"), "/srv/zav"},
        StorageCase{"MacEmptyVariableIgnored", 2,
                    [] {
                        FakeSystem s = UserWithHome("/Users/real");
                        s.storageVariable = "";
                        return s;
                    }(),
                    "/Users/real/.ZAV"},
        StorageCase{"MacRealUserHome", 2, UserWithHome("/Users/real"), "/Users/real/.ZAV"},
        StorageCase{"MacHomeEndingInSeparator", 4, UserWithHome("/Users/real/"),
                    "/Users/real/.ZAV"},
        StorageCase{"MacNoRecordGivesProfile", 2, WithUser(std::nullopt), "/Users/p/.ZAV"},
        StorageCase{"MacRecordWithoutHomeGivesProfile", 2, WithUser(ZAVUserRecord{}),
                    "/Users/p/.ZAV"},
        StorageCase{"MacEmptyHomeGivesProfile", 2, UserWithHome(""), "/Users/p/.ZAV"},
        StorageCase{"MacFailedLookupGivesProfile", 2, FailingLookup(), "/Users/p/.ZAV"},
        StorageCase{"MacProfileEndingInSeparator", 2, WithUser(std::nullopt, "/Users/p/"),
                    "/Users/p/.ZAV"},
        StorageCase{"MacNothingGivesBareName", 2, MacWithoutUserOrProfile(), ".ZAV"},
        StorageCase{"BaseLocalData", 0, FakeSystem{}, "/home/u/.local/share/ZAV"},
        StorageCase{"BaseVariable", 0, WithVariable("/srv/zav"), "/srv/zav"},
        StorageCase{"BaseEmptyLocalData", 0, WithLocal(""), "/ZAV"}),
    [](const testing::TestParamInfo<StorageCase>& info) { return std::string(info.param.name); });

struct KindCase {
    const char* name;
    FakeSystem system;
    int expectedKind;
};

// Sets the three facts that the decision cases vary. The terminal flag is expressed as an existing
// folder, so the path here has to equal the one the decision asks FolderExists about.
FakeSystem Kind(bool windows, std::string documents, bool terminal) {
    FakeSystem s;
    s.windows = windows;
    s.documents = std::move(documents);
    if (terminal) {
        s.folders.insert("/System/Applications/Utilities/Terminal.app");
    }
    return s;
}

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

class PlatformKindTest : public testing::TestWithParam<KindCase> {};

TEST_P(PlatformKindTest, DecidesKindAndClass) {
    const KindCase& c = GetParam();
    int kind = ZAVPlatform::DecidePlatformKind(c.system.Facts());
    EXPECT_EQ(kind, c.expectedKind);
    // Feeds the decided number back to the factory, so the number and the class it leads to are
    // checked as a pair.
    auto platform = ZAVPlatform::Create(kind, c.system.Facts());
    switch (kind) {
    case ZAVPlatform::KindWindows:
        EXPECT_NE(dynamic_cast<Win32Platform*>(platform.get()), nullptr);
        break;
    case ZAVPlatform::KindMac:
    // Both Mac kinds share one class; the container kind differs only in its number here.
    case ZAVPlatform::KindMacContainer:
        EXPECT_NE(dynamic_cast<MacPlatform*>(platform.get()), nullptr);
        break;
    default:
        EXPECT_NE(dynamic_cast<LinuxPlatform*>(platform.get()), nullptr);
    }
}

const std::string kContainer = "/Users/u/Library/Containers/Data/Application/ABC/Documents";

// The cases fix the order of the questions: Windows first, then the container path, then the
// Terminal folder, and Linux when nothing matched. The first case makes all three true and must
// give 1; the second turns Windows off and must give 4, although the Terminal folder exists.
INSTANTIATE_TEST_SUITE_P(
    Decision, PlatformKindTest,
    testing::Values(KindCase{"WindowsWinsOverEverything", Kind(true, kContainer, true), 1},
                    KindCase{"ContainerBeforeTerminal", Kind(false, kContainer, true), 4},
                    KindCase{"ContainerTestIsCaseSensitive",
                             Kind(false, "/u/containers/data/application/x", false), 3},
                    KindCase{"TerminalFolderMeansMac", Kind(false, "/Users/u/Documents", true), 2},
                    KindCase{"OtherwiseLinux", Kind(false, "/home/u/Documents", false), 3}),
    [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

TEST(MacPlatformTest, RealUserHomeAsksTheDatabaseForTheRealUser) {
    FakeSystem s = UserWithHome("/Users/real");
    // Moves the id away from the default of 501. The fake gives its record only for this id, so a
    // lookup by a fixed or different id would come back empty.
    s.uid = 777;
    EXPECT_EQ(MacPlatform::GetRealUserHome(s.Facts()), "/Users/real");
    EXPECT_EQ(MacPlatform::GetRealUserHome(WithUser(ZAVUserRecord{}).Facts()), std::nullopt);
    EXPECT_EQ(MacPlatform::GetRealUserHome(WithUser(std::nullopt).Facts()), std::nullopt);
    EXPECT_EQ(MacPlatform::GetRealUserHome(FailingLookup().Facts()), std::nullopt);
    // Facts that were never filled in must give no home either, instead of failing.
    EXPECT_EQ(MacPlatform::GetRealUserHome(ZAVPlatformFacts{}), std::nullopt);
}

TEST(MacPlatformTest, RealLookupOnThisSystem) {
    EXPECT_EQ(MacPlatform::getuid(), ::getuid());
    const passwd* record = ::getpwuid(::getuid());
    std::optional<std::string> expected;
    if (record != nullptr && record->pw_dir != nullptr) {
        // Copied at once, because getpwuid returns a pointer to storage that a later lookup may
        // overwrite.
        expected = std::string(record->pw_dir);
    }
    EXPECT_EQ(MacPlatform::GetRealUserHome(), expected);
    // No system gives every user id a record.
    EXPECT_EQ(MacPlatform::getpwuid(static_cast<uid_t>(-2)), std::nullopt);
}

TEST(ZAVPlatformTest, InstanceIsOneLinuxPlatformHere) {
    ZAVPlatform& first = ZAVPlatform::GetInstance();
    // Comparing addresses shows that both calls give one shared object and not two equal ones.
    EXPECT_EQ(&first, &ZAVPlatform::GetInstance());
    EXPECT_EQ(ZAVPlatform::PlatformKind(), ZAVPlatform::KindLinux);
    EXPECT_NE(dynamic_cast<LinuxPlatform*>(&first), nullptr);
}

} // namespace
} // namespace zav
