#include "base/task_group.h"

#include "base/async.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

namespace base {

namespace {

// NB: a channel of plain void(error_code) does not compile with Asio 1.22; the
// int carries nothing.
using Tokens = asio::experimental::channel<void(asio::error_code, int)>;

}  // namespace

// The free slots are tokens in a channel whose buffer holds them all: taking
// one waits while the channel is empty, giving it back never waits.
struct SlotLimiter::Impl {
    Impl(asio::any_io_executor ex, std::size_t slots) : tokens(ex, slots) {
        for (std::size_t i = 0; i < slots; ++i) tokens.try_send(asio::error_code{}, 0);
    }
    Tokens tokens;
};

SlotLimiter::SlotLimiter(asio::any_io_executor executor, std::size_t slots)
    : impl_(std::make_unique<Impl>(std::move(executor), slots == 0 ? 1 : slots)) {}

SlotLimiter::~SlotLimiter() = default;

asio::awaitable<SlotLimiter::Slot> SlotLimiter::acquire() {
    bool cancelled = false;
    try {
        co_await impl_->tokens.async_receive(asio::use_awaitable);
    } catch (const std::system_error&) {
        // The only way a receive on a channel nobody closes ends without a
        // token.
        cancelled = true;
    }
    if (cancelled) throw CancelledError();
    co_return Slot(this);
}

void SlotLimiter::release() {
    impl_->tokens.try_send(asio::error_code{}, 0);
}

SlotLimiter::Slot::Slot(Slot&& other) noexcept : owner_(other.owner_) {
    other.owner_ = nullptr;
}

SlotLimiter::Slot& SlotLimiter::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        if (owner_) owner_->release();
        owner_ = other.owner_;
        other.owner_ = nullptr;
    }
    return *this;
}

SlotLimiter::Slot::~Slot() {
    if (owner_) owner_->release();
}

namespace {

struct Together {
    Together(asio::any_io_executor ex, std::size_t n) : signals(n), failures(n), left(n), done(ex, 1) {}
    void cancel_all() {
        for (auto& s : signals) s.emit(asio::cancellation_type::all);
    }
    std::vector<asio::cancellation_signal> signals;
    std::vector<std::exception_ptr> failures;
    std::size_t left;
    bool stop_on_failure = false;
    Tokens done;
};

}  // namespace

asio::awaitable<std::vector<std::exception_ptr>> run_together(std::vector<asio::awaitable<void>> tasks,
                                                              bool stop_on_failure) {
    if (tasks.empty()) co_return std::vector<std::exception_ptr>{};
    auto ex = co_await asio::this_coro::executor;
    auto shared = std::make_shared<Together>(ex, tasks.size());
    shared->stop_on_failure = stop_on_failure;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        asio::co_spawn(
            ex, std::move(tasks[i]),
            asio::bind_cancellation_slot(shared->signals[i].slot(), [shared, i](std::exception_ptr e) {
                shared->failures[i] = e;
                if (e && shared->stop_on_failure && !is_cancellation(e)) {
                    shared->stop_on_failure = false;
                    shared->cancel_all();
                }
                if (--shared->left == 0) shared->done.try_send(asio::error_code{}, 0);
            }));
    }
    std::exception_ptr cancelled;
    try {
        co_await shared->done.async_receive(asio::use_awaitable);
    } catch (...) {
        cancelled = std::current_exception();
    }
    if (cancelled) {
        shared->cancel_all();
        co_await asio::this_coro::reset_cancellation_state();
        // The children end at their next suspension point; a second stop
        // while they do changes nothing.
        while (shared->left > 0) {
            try {
                co_await shared->done.async_receive(asio::use_awaitable);
            } catch (...) {
            }
            if (shared->left > 0) co_await asio::this_coro::reset_cancellation_state();
        }
        // The wait ended with the channel's own error code; callers see the
        // one cancellation type.
        throw CancelledError();
    }
    co_return shared->failures;
}

}  // namespace base
