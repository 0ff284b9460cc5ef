// The chaos tests' entry point. Called as "--zav-exec [--nofile N] [--netns PATH] -- program
// args..." it is no test run but a launcher: it lowers the descriptor limit and enters the
// network namespace, then replaces itself with the program, so the process id the tests hold is
// the server's own.

#include "ZAVChaosSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

namespace {

int Launch(int argc, char** argv) {
    int i = 2;
    for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "launcher: %s needs a value\n", argv[i]);
            return 127;
        }
        const char* value = argv[++i];
        if (option == "--nofile") {
            const rlim_t limit = std::strtoul(value, nullptr, 10);
            rlimit lowered{limit, limit};
            if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
                std::perror("launcher: setrlimit");
                return 127;
            }
        } else if (option == "--netns") {
            const int fd = ::open(value, O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                std::perror("launcher: setns");
                return 127;
            }
            ::close(fd);
        } else {
            std::fprintf(stderr, "launcher: unknown option %s\n", argv[i - 1]);
            return 127;
        }
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "launcher: no program\n");
        return 127;
    }
    ::execv(argv[i + 1], argv + i + 1);
    std::perror("launcher: execv");
    return 127;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == zav::chaos::LauncherFlag) {
        return Launch(argc, argv);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
