/*
 * Checks the logger at two levels: the line format and the process name directly in this process,
 * and whatever touches a log file in a spawned copy of the binary. A process test picks an
 * environment and calls Run, which starts the child with a scenario name; DISABLED_Run looks that
 * name up in Scenarios() and calls the function behind it. A failed check in the child normally
 * comes back as a nonzero exit status, after which the parent compares the log file or the
 * captured output with its own expectations. Scenario functions and parent tests therefore belong
 * in pairs: texts, file names and the shared line-count constants must change together.
 */
#include "ZAVLogging.h"

#include "ZAVExceptions.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; Run walks the array to copy the parent's
// environment.
extern char** environ;

namespace zav {
namespace {

namespace fs = std::filesystem;

// Takes calendar numbers and shifts them to what std::tm counts: years from 1900 and months from
// 0. At(2027, 2, 1, ...) stores tm_year 127 and tm_mon 1, and year 999 becomes -901. Weekday, day
// of the year and the daylight flag stay zero.
std::tm At(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

struct LineCase {
    std::tm time;
    std::string source;
    std::string message;
    std::string expected;
};

// The rows pin zero padding, the 24-hour clock with midnight as 00, a year padded to four digits
// (999 gives 0999), brackets kept around an empty source, and line breaks or brackets in a message
// passed through unchanged.
TEST(ZAVLoggingFormatTest, LineHasFixedFormWhateverTheLocale) {
    const LineCase cases[] = {
        {At(2026, 12, 19, 15, 46, 21), "ZAVSend.RemoveChannel", "RemoveConnection",
         "12/19/2026 15:46:21,[ZAVSend.RemoveChannel],RemoveConnection"},
        {At(2027, 2, 1, 9, 5, 3), "S", "M", "02/01/2027 09:05:03,[S],M"},
        {At(2027, 2, 1, 23, 0, 0), "S", "M", "02/01/2027 23:00:00,[S],M"},
        {At(2027, 2, 1, 0, 0, 0), "S", "M", "02/01/2027 00:00:00,[S],M"},
        {At(999, 1, 9, 1, 2, 3), "S", "M", "01/09/0999 01:02:03,[S],M"},
        {At(2027, 2, 1, 9, 5, 3), "", "", "02/01/2027 09:05:03,[],"},
        {At(2027, 2, 1, 9, 5, 3), "S", "a\nb\r\nc", "02/01/2027 09:05:03,[S],a\nb\r\nc"},
        {At(2027, 2, 1, 9, 5, 3), "S", "[x],y", "02/01/2027 09:05:03,[S],[x],y"},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(ZAVLogging::FormatLine(c.time, c.source, c.message), c.expected);
    }
}

// Holds while the test binary is named zav_tests; renaming the target breaks this check, whereas
// LogName follows the new name by itself.
TEST(ZAVLoggingNameTest, ModuleFileNameThenProcessId) {
    EXPECT_EQ(ZAVLogging::GetProcessNameAndId(), "zav_tests" + std::to_string(::getpid()));
}

// ---- Cases that need a process of their own -------------------------------------------------
//
// The logger is process-wide and chooses its file once, so each case below runs in a fresh copy
// of this test binary. The child runs ZAVLoggingChildTest.DISABLED_Run with the scenario named in
// ZAV_LOGGING_CHILD and the case's folder in ZAV_LOGGING_DIR; the parent checks what it left.

const char* const kTimeStamp = R"(\d\d/\d\d/\d\d\d\d \d\d:\d\d:\d\d)";

// The null check matters because building a std::string from a null pointer is undefined.
std::string ChildDir() {
    const char* dir = std::getenv("ZAV_LOGGING_DIR");
    return dir ? dir : "";
}

// Write takes the message first and the source second, the reverse of FormatLine. The four entries
// and their order are matched by the regex in FirstWriteOpensDefaultFileWithLogStarted.
void WriteEntries() {
    ZAVLogging::Write("first line\nsecond line", "Multi");
    ZAVLogging::Write("", "EmptyMessage");
    ZAVLogging::Write("EmptySource", "");
    ZAVLogging::Write("", "");
    ASSERT_TRUE(ZAVLogging::Flush());
}

// The parent has put the storage path below a regular file named blocker, so the folder cannot be
// made when the first line is written.
void StorageCannotBeCreated() {
    ZAVLogging::Write("a", "T");
    ZAVLogging::Write("b", "T");
    // With the obstacle gone a second attempt would succeed; there must be none.
    ASSERT_TRUE(fs::remove(ChildDir() + "/blocker"));
    ZAVLogging::Write("c", "T");
    ZAVLogging::Flush();
    // Zero pending lines shows that the lines were discarded, not kept waiting for a file that
    // will not come.
    EXPECT_EQ(ZAVLogging::PendingLineCount(), 0u);
}

void ExplicitFiles() {
    std::string dir = ChildDir();
    ZAVLogging::SetFilename(dir + "/explicit.log");
    ZAVLogging::Write("kept", "T");
    // Flushing before the path changes puts "kept" in explicit.log, whatever the change does to
    // lines still queued.
    ASSERT_TRUE(ZAVLogging::Flush());
    ZAVLogging::SetFilename("");
    ZAVLogging::Write("dropped", "T");
    // The folder "missing" does not exist, so the file cannot be opened. The write after it checks
    // that a failed SetFilename does not bring logging back.
    EXPECT_THROW(ZAVLogging::SetFilename(dir + "/missing/x.log"), ZAVIOException);
    ZAVLogging::Write("dropped too", "T");
    EXPECT_EQ(ZAVLogging::PendingLineCount(), 0u);
}

// The parent's regex reads the thread number as a single digit, so this can be at most 10.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 250;

void ManyThreads() {
    // The threads spin on this flag so that they write at the same time; otherwise the first could
    // finish before the last is created.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &go] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int j = 0; j < kLinesPerThread; ++j) {
                ZAVLogging::Write("thread " + std::to_string(t) + " line " + std::to_string(j) +
                                      " " + std::string(static_cast<std::size_t>(j * 7), 'x'),
                                  "Thread");
            }
        });
    }
    go.store(true);
    for (auto& th : threads) {
        th.join();
    }
    ASSERT_TRUE(ZAVLogging::Flush());
}

constexpr int kLinesBeforeStop = 500;

void FlushThenStop() {
    for (int i = 0; i < kLinesBeforeStop; ++i) {
        ZAVLogging::Write("line " + std::to_string(i), "Stop");
    }
    // _Exit bypasses the test framework's own result, so a failed flush is passed on as exit
    // status 3.
    bool flushed = ZAVLogging::Flush();
    // Leave without any exit handler, as an abrupt end of the host would.
    std::_Exit(flushed ? 0 : 3);
}

void WriterFails() {
    // Every write to this device fails, so the writer thread ends on "Log Started".
    ZAVLogging::SetFilename("/dev/full");
    // The 60 seconds stay below the 120 that Run allows, so a flush that uses up its bound still
    // fails here with a message instead of the child being killed.
    ASSERT_FALSE(ZAVLogging::Flush(std::chrono::seconds(60)));
    // With no writer left to drain the queue, lines that were still accepted would show up in the
    // pending count below.
    for (int i = 0; i < 10000; ++i) {
        ZAVLogging::Write("nobody will write this", "T");
    }
    EXPECT_EQ(ZAVLogging::PendingLineCount(), 0u);
}

// Lines reach the file on the writer's own wake: nothing here flushes. Between rounds the writer
// has drained and goes back to sleep, so each round needs a wake of its own.
void LinesWithoutFlush() {
    const std::string path = ChildDir() + "/unflushed.log";
    ZAVLogging::SetFilename(path);
    constexpr auto kBound = std::chrono::seconds(10);
    for (int round = 1; round <= 3; ++round) {
        const auto started = std::chrono::steady_clock::now();
        ZAVLogging::Write("round " + std::to_string(round), "T");
        // "Log Started" and one line per round so far.
        const auto want = static_cast<std::ptrdiff_t>(round + 1);
        // Counting newlines leaves out a last line that is only partly written. If the time runs
        // out, the latest count remains for the message below.
        std::ptrdiff_t lines = 0;
        while (std::chrono::steady_clock::now() - started < kBound) {
            std::ifstream in(path, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            lines = std::count(text.begin(), text.end(), '\n');
            if (lines >= want) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Equality also catches surplus lines: round 1 must give exactly 2, round 3 exactly 4.
        ASSERT_EQ(lines, want) << "round " << round << " never reached the file";
        std::printf("round %d reached the file after %.2f ms (bound %lld s)\n", round,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              started)
                        .count(),
                    static_cast<long long>(kBound.count()));
    }
}

// std::exit(0) leaves from inside the test body, so a crash during shutdown shows as a signal
// status, and a hang ends at Run's deadline. The endless writers are detached because joining them
// would never return.
void ExitWhileWriting() {
    for (int t = 0; t < 4; ++t) {
        std::thread([] {
            for (;;) {
                ZAVLogging::Write("still writing", "Late");
            }
        }).detach();
    }
    for (int i = 0; i < 2000; ++i) {
        ZAVLogging::Write("before exit", "T");
    }
    // Runs static destructors while the writer drains and other threads still write.
    std::exit(0);
}

// Returns a reference to one map, so the iterators from find() and end() in DISABLED_Run can be
// compared. The keys are the strings the parent tests pass to Run.
const std::map<std::string, std::function<void()>>& Scenarios() {
    static const std::map<std::string, std::function<void()>> scenarios = {
        {"entries", WriteEntries},
        {"storageFails", StorageCannotBeCreated},
        {"explicit", ExplicitFiles},
        {"threads", ManyThreads},
        {"flushOnStop", FlushThenStop},
        {"writerFails", WriterFails},
        {"exitWhileWriting", ExitWhileWriting},
        {"unflushed", LinesWithoutFlush},
    };
    return scenarios;
}

// The DISABLED_ prefix keeps this out of ordinary runs, where no scenario is set; Run passes the
// flag that enables it.
TEST(ZAVLoggingChildTest, DISABLED_Run) {
    const char* name = std::getenv("ZAV_LOGGING_CHILD");
    ASSERT_NE(name, nullptr);
    auto it = Scenarios().find(name);
    ASSERT_NE(it, Scenarios().end()) << name;
    it->second();
}

struct Child {
    // Exit code, or 128 plus the signal number; -1 remains when the process could not be started.
    int status = -1;
    pid_t pid = 0;
    std::string output; // standard output and error together
};

// A file that cannot be opened gives an empty string, so the caller's comparison fails instead of
// an exception being thrown.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ZAVLoggingProcessTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, which
        // afterwards holds the real path.
        std::string pattern = (fs::temp_directory_path() / "zavlogging-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Runs a scenario in a fresh process; a value of none removes the variable.
    Child Run(const std::string& scenario,
              const std::map<std::string, std::optional<std::string>>& env) {
        std::map<std::string, std::optional<std::string>> vars = env;
        vars["ZAV_LOGGING_CHILD"] = scenario;
        vars["ZAV_LOGGING_DIR"] = dir_.string();
        std::vector<std::string> envText;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            // Inherited entries named in vars are left out, including those with no value, which
            // is how a variable gets unset. Keeping them would put the same name in the block
            // twice.
            if (vars.count(entry.substr(0, entry.find('='))) == 0) {
                envText.push_back(entry);
            }
        }
        for (const auto& [key, value] : vars) {
            if (value) {
                envText.push_back(key + "=" + *value);
            }
        }
        // These pointers refer to the strings in envText, so they are taken once it is complete; a
        // later push_back could move the strings.
        std::vector<char*> envp;
        for (auto& e : envText) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=ZAVLoggingChildTest.DISABLED_Run";
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};

        // A file, unlike a pipe, cannot fill up and block the child while the parent merely polls
        // for its end.
        fs::path outPath = dir_ / "child.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // Must follow the open: descriptor 2 becomes a copy of 1 and shares its file offset, so
        // the two streams do not overwrite each other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        Child child;
        int rc = ::posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        if (rc != 0) {
            return child;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int status = 0;
        pid_t done = 0;
        // waitpid has no timeout, so it is polled; 0 means the child is still running.
        while ((done = ::waitpid(child.pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done == 0) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, &status, 0);
            ADD_FAILURE() << "child did not end in time";
        }
        // Exit 1 stays 1, while a child killed with SIGKILL (9) gives 137, so a signal cannot pass
        // for success.
        child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        child.output = ReadFile(outPath);
        return child;
    }

    // The child runs the same executable, so the parent's own link supplies the name part:
    // zav_tests with pid 4711 gives zav_tests4711.log.
    static std::string LogName(const Child& child) {
        return fs::read_symlink("/proc/self/exe").filename().string() + std::to_string(child.pid) +
               ".log";
    }

    fs::path dir_;
};

struct StorageCase {
    const char* name;
    std::map<std::string, std::optional<std::string>> env; // "@" stands for the case's folder
    std::string logFolder;                                 // under the case's folder
};

TEST_F(ZAVLoggingProcessTest, FirstWriteOpensDefaultFileWithLogStarted) {
    const StorageCase cases[] = {
        {"missing nested storage folder", {{"ZAV_STORAGE_PATH", "@/a/b/c"}}, "a/b/c/logs"},
        {"empty variable counts as unset",
         {{"ZAV_STORAGE_PATH", ""}, {"HOME", "@/home"}},
         "home/.ZAV/logs"},
        {"unset variable", {{"ZAV_STORAGE_PATH", std::nullopt}, {"HOME", "@/h"}}, "h/.ZAV/logs"},
    };
    // Since regex_match must cover the whole text, an extra or missing line fails. "second line"
    // has no time stamp because it belongs to the entry before it.
    const std::regex expected(std::string("^") + kTimeStamp + R"(,\[ZAVLogging\],Log Started\n)" +
                              kTimeStamp + R"(,\[Multi\],first line\nsecond line\n)" + kTimeStamp +
                              R"(,\[EmptyMessage\],\n)" + kTimeStamp + R"(,\[\],EmptySource\n)" +
                              kTimeStamp + R"(,\[\],\n$)");
    for (const StorageCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::optional<std::string>> env;
        for (const auto& [key, value] : c.env) {
            // Only a leading "@" is replaced: "@/home" becomes the case's folder plus "/home".
            // Empty and absent values pass through unchanged, as the cases depend on that
            // difference.
            env[key] =
                value && value->rfind('@', 0) == 0 ? dir_.string() + value->substr(1) : value;
        }
        Child child = Run("entries", env);
        ASSERT_EQ(child.status, 0) << child.output;
        std::string text = ReadFile(dir_ / c.logFolder / LogName(child));
        EXPECT_TRUE(std::regex_match(text, expected)) << text;
    }
}

TEST_F(ZAVLoggingProcessTest, StorageThatCannotBeCreatedIsReportedOnceAndNeverRetried) {
    // The temporary stream closes at the end of this statement, so the file is in place before the
    // child starts.
    std::ofstream(dir_ / "blocker") << "a file where a folder should be";
    std::string storage = (dir_ / "blocker" / "sub").string();
    Child child = Run("storageFails", {{"ZAV_STORAGE_PATH", storage}});
    ASSERT_EQ(child.status, 0) << child.output;
    std::istringstream lines(child.output);
    int reports = 0;
    for (std::string line; std::getline(lines, line);) {
        reports += line.find(storage) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(reports, 1) << child.output;
    // The child removed this file before its last write, so anything found here now was created by
    // a new attempt.
    EXPECT_FALSE(fs::exists(dir_ / "blocker")) << "a later write tried the folder again";
}

TEST_F(ZAVLoggingProcessTest, ExplicitFileAppendsAndEmptyPathDropsLines) {
    // Text from before the run shows that the logger appends and does not truncate.
    std::ofstream(dir_ / "explicit.log") << "earlier run\n";
    Child child = Run("explicit", {{"ZAV_STORAGE_PATH", (dir_ / "storage").string()}});
    ASSERT_EQ(child.status, 0) << child.output;
    std::string text = ReadFile(dir_ / "explicit.log");
    const std::regex expected(std::string("^earlier run\n") + kTimeStamp +
                              R"(,\[ZAVLogging\],Log Started\n)" + kTimeStamp +
                              R"(,\[T\],kept\n$)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    EXPECT_FALSE(fs::exists(dir_ / "storage")) << "a default file was chosen after the empty path";
}

TEST_F(ZAVLoggingProcessTest, ConcurrentWritersGiveWholeEntriesInEachThreadsOrder) {
    Child child = Run("threads", {{"ZAV_STORAGE_PATH", dir_.string()}});
    ASSERT_EQ(child.status, 0) << child.output;
    std::istringstream lines(ReadFile(dir_ / "logs" / LogName(child)));
    const std::regex started(std::string("^") + kTimeStamp + R"(,\[ZAVLogging\],Log Started$)");
    const std::regex entry(std::string("^") + kTimeStamp +
                           R"(,\[Thread\],thread (\d) line (\d+) (x*)$)");
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(std::regex_match(line, started)) << line;
    // The next line number expected from each thread; how the threads interleave is left open.
    std::vector<int> next(kThreads, 0);
    int count = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << "cut or mixed entry: " << line;
        int t = std::stoi(m[1]);
        int j = std::stoi(m[2]);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(j, next[t]) << "thread " << t << " out of order";
        EXPECT_EQ(m[3].length(), static_cast<std::size_t>(j * 7)) << line;
        // Continues from the number just read, so one lost line gives one failure: if 5 is
        // missing, 6 fails against 5, and 7 matches again.
        next[t] = j + 1;
        ++count;
    }
    // Lines lost at a thread's end leave no gap in the order, so the total of 8 * 250 = 2000 is
    // needed to notice them.
    EXPECT_EQ(count, kThreads * kLinesPerThread);
}

TEST_F(ZAVLoggingProcessTest, FlushWritesEveryQueuedLineBeforeTheProcessEnds) {
    Child child = Run("flushOnStop", {{"ZAV_STORAGE_PATH", dir_.string()}});
    ASSERT_EQ(child.status, 0) << child.output;
    std::istringstream lines(ReadFile(dir_ / "logs" / LogName(child)));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_NE(line.find(",[ZAVLogging],Log Started"), std::string::npos) << line;
    for (int i = 0; i < kLinesBeforeStop; ++i) {
        ASSERT_TRUE(std::getline(lines, line)) << "missing line " << i;
        EXPECT_NE(line.find(",[Stop],line " + std::to_string(i)), std::string::npos) << line;
    }
}

TEST_F(ZAVLoggingProcessTest, LinesAreDroppedOnceAFailedWriteEndedTheWriter) {
    // The checks are inside the scenario, since /dev/full keeps nothing that could be read back.
    Child child = Run("writerFails", {{"ZAV_STORAGE_PATH", dir_.string()}});
    EXPECT_EQ(child.status, 0) << child.output;
}

TEST_F(ZAVLoggingProcessTest, EachLineReachesTheFileWithoutAFlush) {
    Child child = Run("unflushed", {{"ZAV_STORAGE_PATH", (dir_ / "storage").string()}});
    EXPECT_EQ(child.status, 0) << child.output;
    // Passes on the child's timings, which would otherwise vanish with the folder.
    std::printf("%s", child.output.c_str());
}

TEST_F(ZAVLoggingProcessTest, ExitWhileLinesAreWrittenIsClean) {
    Child child = Run("exitWhileWriting", {{"ZAV_STORAGE_PATH", dir_.string()}});
    EXPECT_EQ(child.status, 0) << child.output;
    // Sanitizer reports carry this word and land in the captured output, so one fails the test
    // even when the exit status is 0.
    EXPECT_EQ(child.output.find("Sanitizer"), std::string::npos) << child.output;
}

} // namespace
} // namespace zav
