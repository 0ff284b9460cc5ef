#include "ZAVBase.h"

namespace zav {

void ZAVBase::Dispose(bool disposing) {
    if (Disposed()) {
        return;
    }
    // Two threads may race to dispose one object (a lost connection and a shutdown); only the
    // first runs the release step.
    if (releasing_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    exiting_.store(true, std::memory_order_release);
    if (disposing) {
        try {
            DisposeInternal();
        } catch (...) {
            releasing_.store(false, std::memory_order_release);
            throw;
        }
    }
    disposed_.store(true, std::memory_order_release);
}

} // namespace zav
