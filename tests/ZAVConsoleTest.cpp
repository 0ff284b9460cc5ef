// Console lines reach standard output whole and in the order they were written, also when one
// thread holds its lines back for one write.

#include "ZAVConsole.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace zav {
namespace {

// Standard output points at a pipe while this lives. Nothing may be asserted meanwhile: a
// failure message would go into the pipe, so each check keeps what it read for later.
class StdoutPipe {
public:
    StdoutPipe() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            return;
        }
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ok_ = saved_ >= 0 && ::dup2(fds_[1], STDOUT_FILENO) >= 0;
    }
    ~StdoutPipe() {
        Restore();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    bool Ok() const { return ok_; }

    /// What the pipe holds now, without waiting: written lines are with it at once.
    std::string ReadNow() {
        std::string out;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
            if (n <= 0) {
                return out;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
    }

    void Restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    bool ok_ = false;
};

TEST(ZAVConsoleTest, HeldLinesLeaveAtTheEndOfTheHoldOrAheadOfAnotherThreadsLine) {
    std::vector<std::string> seen; // what the pipe held at each step
    {
        StdoutPipe pipe;
        ASSERT_TRUE(pipe.Ok());
        ZAVConsole::WriteLine("before");
        seen.push_back(pipe.ReadNow());
        {
            ZAVConsole::Hold hold;
            ZAVConsole::WriteLine("held 1");
            {
                ZAVConsole::Hold inner;
                ZAVConsole::WriteLine("held 2");
            }
            seen.push_back(pipe.ReadNow()); // the inner hold's end writes nothing yet
            std::thread other([] { ZAVConsole::WriteLine("other thread"); });
            other.join();
            seen.push_back(pipe.ReadNow());
            ZAVConsole::WriteLine("held 3");
            seen.push_back(pipe.ReadNow());
        }
        seen.push_back(pipe.ReadNow());
        pipe.Restore();
    }
    const std::vector<std::string> expected = {"before\n", "", "held 1\nheld 2\nother thread\n",
                                               "", "held 3\n"};
    EXPECT_EQ(seen, expected);
}

} // namespace
} // namespace zav
