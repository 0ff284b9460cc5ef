// GCC's ThreadSanitizer build warns about the std::atomic_thread_fence in Asio's handler
// completion; the warning is placed in libstdc++'s headers, so it is silenced before any
// include. The hand-offs between threads that matter here go through mutexes.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "ZAVEngine.h"

#include <asio/post.hpp>

#include <algorithm>
#include <exception>

namespace zav {

ZAVEngine& ZAVEngine::Instance() {
    static ZAVEngine engine;
    return engine;
}

ZAVEngine::ZAVEngine()
    : context_(std::make_shared<asio::io_context>()),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          context_->get_executor())) {
    // Completions do little work each (cut frames, give an operation back); a few threads keep
    // one slow handler from stalling every connection without paying for many idle threads.
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        threads_.emplace_back([context = context_] {
            for (;;) {
                try {
                    context->run();
                    return;
                } catch (const std::exception&) {
                    // Completion handlers catch their own failures; one that still escapes
                    // must not take the thread (and with it every later completion) down.
                }
            }
        });
    }
}

void ZAVEngine::Post(std::function<void()> task) {
    PostTo(*context_, std::move(task));
}

void ZAVEngine::PostTo(asio::io_context& context, std::function<void()> task) {
    asio::post(context, std::move(task));
}

ZAVEngine::~ZAVEngine() {
    work_.reset();
    context_->stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

} // namespace zav
