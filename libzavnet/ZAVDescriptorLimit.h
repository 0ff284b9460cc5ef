#pragma once

#include <cstdint>

namespace zav {

/// The process's limit on open descriptors, which is also the limit on connections it can
/// hold: every connection takes one. Many systems start a process with a soft limit of 1,024
/// while allowing far more, so a server that keeps what it inherits turns peers away long
/// before its machine has to.
struct ZAVDescriptorLimit {
    /// What was in force before and after RaiseToHard.
    struct Result {
        uint64_t Before = 0;
        uint64_t After = 0;
    };

    /// Raises the soft limit to the hard limit (or to the most the system lets a process have
    /// when the hard limit is unbounded). Never raises; a limit that cannot be read or changed
    /// is reported as it stands, 0 when it cannot be read.
    static Result RaiseToHard() noexcept;
};

} // namespace zav
