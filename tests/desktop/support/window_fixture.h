// A window on a fake run driver over a temporary data directory with a real
// database, and the message boxes it would have shown.
#pragma once

#include "desktop/run_driver.h"
#include "desktop/search_page.h"
#include "desktop/support/qt_app.h"
#include "desktop/zentrik_window.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace desktop_test {

using desktop::ResultsFace;

// The value of the live view's figure in the box named `box`.
QLabel* live_value(const QObject& root, const char* box);

// Plays the driver: the test sets its state and feeds events into its own bus.
class FakeDriver : public desktop::RunDriver {
  public:
    struct Start {
        std::optional<std::int64_t> max_sources;
        std::optional<std::string> run_name;
        bool include_comments = true;
        bool include_admins = true;
    };

    bool run_full_search_background(std::optional<std::int64_t> max_sources,
                                    std::optional<std::string> run_name, bool include_comments,
                                    bool include_admins) override;
    void request_finish_early() override { ++finishes; }
    bool continue_search_background(std::int64_t id) override {
        continued.push_back(id);
        if (!accept_start || running) return false;
        running = true;
        run_id = id;
        return true;
    }
    void request_stop() override { ++stops; }
    bool is_running() override { return running; }
    std::optional<std::chrono::system_clock::time_point> current_started_at() override { return started_at; }
    std::optional<std::int64_t> current_run_id() override { return run_id; }
    desktop::Readiness readiness() override { return ready; }
    desktop::Progress parsing_progress() override {
        ++progress_reads;
        return progress;
    }
    std::vector<app::ProcessEvent> history() override { return bus.history(); }
    telegram::ConnectionCheck validate_telegram_connection() override;

    // Blocks the next checks until release_check(); they then answer `check`.
    void hold_checks();
    void release_checks();
    void set_check(telegram::ConnectionCheck record);

    app::EventBus bus;
    bool running = false;
    bool accept_start = true;  // false: answer as a driver that is already running
    std::optional<std::chrono::system_clock::time_point> started_at;
    std::optional<std::int64_t> run_id;
    desktop::Progress progress{"ready", "Готово", 0, 0, "Ожидает запуска", 0, true};
    desktop::Readiness ready{true, {}, "Можно запускать поиск"};
    std::vector<Start> starts;
    int stops = 0;
    int finishes = 0;
    std::vector<std::int64_t> continued;
    int progress_reads = 0;
    std::atomic<int> checks{0};

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    telegram::ConnectionCheck check_{true, "connected", "Telegram подключен", "Сессия подтверждена"};
};

struct Message {
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the window (timers off unless asked for).
    desktop::ZentrikQtWindow& open_window(bool start_timers = false);
    void write_keywords(const std::vector<std::string>& keywords);
    // Runs the event loop until `done` holds or ten seconds pass (a loaded machine).
    bool wait_for(const std::function<bool()>& done);

    std::filesystem::path dir_;
    std::shared_ptr<FakeDriver> driver_ = std::make_shared<FakeDriver>();
    std::unique_ptr<desktop::ZentrikQtWindow> window_;
    std::vector<Message> messages_;
    std::optional<std::string> saved_data_dir_;
};

}  // namespace desktop_test
