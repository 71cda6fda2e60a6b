#include "cli/interrupt.h"

#include <csignal>
#include <system_error>

namespace cli {

Interrupt::Interrupt(asio::any_io_executor executor) : signals_(std::move(executor), SIGINT, SIGTERM) {
    wait();
}

Interrupt::~Interrupt() {
    close();
}

void Interrupt::close() {
    std::error_code ignored;
    signals_.clear(ignored);
    signals_.cancel(ignored);
}

void Interrupt::wait() {
    signals_.async_wait([this](const std::error_code& ec, int) {
        if (ec) return;
        if (!requested_.exchange(true)) cancel_.emit(asio::cancellation_type::terminal);
        wait();
    });
}

}  // namespace cli
