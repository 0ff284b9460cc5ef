/*
 * Lifts the process's soft limit on open descriptors towards its hard limit and reports the value
 * before and after. Failures are neither thrown nor logged: each one returns early with what the
 * result holds so far.
 */
#include "ZAVDescriptorLimit.h"

#include <fstream>
#include <sys/resource.h>

namespace zav {

namespace {

// An unbounded hard limit cannot be taken as the soft one: the kernel refuses anything above
// fs.nr_open.
rlim_t SystemMaximum() noexcept {
    try {
        std::ifstream in("/proc/sys/fs/nr_open");
        unsigned long long value = 0;
        if (in >> value && value > 0) {
            return static_cast<rlim_t>(value);
        }
    } catch (...) {
    }
    // Zero stands for a value that could not be read; it can never exceed the current soft limit,
    // so the caller then gives up.
    return 0;
}

} // namespace

ZAVDescriptorLimit::Result ZAVDescriptorLimit::RaiseToHard() noexcept {
    Result result;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return result;
    }
    result.Before = limit.rlim_cur;
    // Set early so that later early returns report an unchanged limit.
    result.After = limit.rlim_cur;
    if (limit.rlim_cur == limit.rlim_max) {
        return result;
    }
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        const rlim_t most = SystemMaximum();
        if (limit.rlim_max != RLIM_INFINITY || most <= limit.rlim_cur) {
            return result;
        }
        raised.rlim_cur = most;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            return result;
        }
    }
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        result.After = limit.rlim_cur;
    }
    return result;
}

} // namespace zav
