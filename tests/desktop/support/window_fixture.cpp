#include "window_fixture.h"
#include "base/paths.h"
#include "base/process_env.h"

#include "app/app_paths.h"
#include "app/keywords.h"
#include "store/db.h"

#include <QApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

namespace desktop_test {

void ensure_application() {
    if (QApplication::instance()) return;
    // QApplication keeps references to argc and argv, so both must live as long as it does.
    static int argc = 1;
    static char name[] = "desktop_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: QApplication must outlive every widget of every test.
    new QApplication(argc, argv);
}

QLabel* live_value(const QObject& root, const char* box) {
    auto* frame = child<QWidget>(root, box);
    return frame ? child<QLabel>(*frame, "liveMetricValue") : nullptr;
}

bool FakeDriver::run_full_search_background(std::optional<std::int64_t> max_sources,
                                            std::optional<std::string> run_name, bool include_comments,
                                            bool include_admins) {
    // Noted before the decision, so refused starts are counted too.
    starts.push_back(Start{max_sources, run_name, include_comments, include_admins});
    if (!accept_start || running) return false;
    running = true;
    started_at = std::chrono::system_clock::now();
    return true;
}

telegram::ConnectionCheck FakeDriver::validate_telegram_connection() {
    std::unique_lock lock(mutex_);
    ++checks;
    // The predicate is tested under the lock, so an early wake-up doesn't let a held check
    // through. The record is read after the wait: one set while checks are held is what they
    // return.
    released_.wait(lock, [this] { return !held_; });
    return check_;
}

void FakeDriver::hold_checks() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void FakeDriver::release_checks() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    released_.notify_all();
}

void FakeDriver::set_check(telegram::ConnectionCheck record) {
    std::lock_guard lock(mutex_);
    check_ = std::move(record);
}

void WindowTest::SetUp() {
    ensure_application();
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("zentrik_desktop_" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    if (const char* old = std::getenv("KORVANA_DATA_DIR")) saved_data_dir_ = old;
    base::set_process_env("KORVANA_DATA_DIR", base::path_text(dir_));
    app::ensure_user_data();
    store::init_db(app::db_path());
}

void WindowTest::TearDown() {
    window_.reset();
    // Checks still waiting on a worker answer into a window that is gone.
    driver_->release_checks();
    QApplication::processEvents();
    if (saved_data_dir_) {
        base::set_process_env("KORVANA_DATA_DIR", saved_data_dir_->c_str());
    } else {
        base::unset_process_env("KORVANA_DATA_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

desktop::ZentrikQtWindow& WindowTest::open_window(bool start_timers) {
    desktop::WindowOptions options;
    options.prepare_data = false;
    options.start_timers = start_timers;
    options.message_sink = [this](QMessageBox::Icon icon, const QString& title, const QString& text) {
        messages_.push_back(Message{icon, title, text});
    };
    options.question_sink = [](const QString&, const QString&) { return false; };
    // Opening again replaces the previous window.
    window_ = std::make_unique<desktop::ZentrikQtWindow>(driver_, options);
    return *window_;
}

void WindowTest::write_keywords(const std::vector<std::string>& keywords) {
    app::set_keywords(keywords);
}

bool WindowTest::wait_for(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // Gives up after ten seconds. The condition is tested before the first round, so one that
        // already holds returns true without processing events.
        if (timer.elapsed() > 10000) return false;
        // Answers from workers arrive through this thread's event loop, so merely sleeping would
        // never let the condition come true.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace desktop_test
