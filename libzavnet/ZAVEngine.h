#pragma once

#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace zav {

/// The process-wide event engine of the socket layer: one io_context run by a small fixed pool
/// of completion threads. Internal to the library.
///
/// Started on first use; stopped and joined when static objects are destroyed at exit. Sockets
/// hold the io_context by a shared reference, so a socket that outlives the engine (a static
/// that is destroyed later, a leaked connection) still closes and frees safely: its readiness
/// waits and completions are simply never run any more.
class ZAVEngine {
public:
    /// The engine, started on the first call.
    static ZAVEngine& Instance();

    const std::shared_ptr<asio::io_context>& Context() const noexcept { return context_; }
    /// The number of completion threads.
    std::size_t ThreadCount() const noexcept { return threads_.size(); }
    /// Runs task on a completion thread, never inside the caller. Made here, so that the
    /// handler's memory is taken and given back under one build of Asio's allocator.
    void Post(std::function<void()> task);
    /// The same for a context held apart from the engine (one a socket or channel keeps alive
    /// past the engine's own lifetime); made here for the same reason.
    static void PostTo(asio::io_context& context, std::function<void()> task);

    ZAVEngine(const ZAVEngine&) = delete;
    ZAVEngine& operator=(const ZAVEngine&) = delete;
    ~ZAVEngine();

private:
    ZAVEngine();

    std::shared_ptr<asio::io_context> context_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

} // namespace zav
