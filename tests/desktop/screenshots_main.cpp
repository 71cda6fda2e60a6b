// Saves PNGs of the search page idle, during a run (live view) and after it,
// at scales 1.0 and 1.25, from a window on a sample database and a scripted
// run. scripts/screenshots runs it under Xvfb.
#include "app/app_paths.h"
#include "app/keywords.h"
#include "desktop/run_driver.h"
#include "store/db.h"
#include "support/sample_data.h"
#include "support/window_fixture.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

void settle() {
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool save(desktop::ZentrikQtWindow& window, const std::filesystem::path& file) {
    settle();
    const bool ok = window.grab().save(QString::fromStdString(file.string()), "PNG");
    std::printf("%s %s\n", ok ? "saved" : "FAILED", file.string().c_str());
    return ok;
}

// With ZENTRIK_SCREENSHOT_LIVE set: the window on the process's own driver
// and the data directory the environment names (a prepared demo with the
// loopback Telegram and AI service), the start pressed, a shot every 20 s of
// the run and one after it.
int live_mode(const std::filesystem::path& out) {
    desktop::WindowOptions options;
    options.message_sink = [](QMessageBox::Icon, const QString& title, const QString& text) {
        std::printf("message: %s: %s\n", title.toStdString().c_str(), text.toStdString().c_str());
    };
    desktop::ZentrikQtWindow window(desktop::make_run_driver(), options);
    window.setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    window.show();
    const auto wait = [](int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    wait(3000);  // the start-up check of the session
    window.search_page()->start_search();
    bool ok = true;
    for (int shot = 0; shot < 60; ++shot) {
        wait(shot == 0 ? 4000 : 20000);
        if (!window.driver().is_running()) break;
        ok &= save(window, out / ("live_run_" + std::to_string(shot) + ".png"));
    }
    wait(4000);
    ok &= save(window, out / "live_run_done.png");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const std::filesystem::path out = argc > 1 ? argv[1] : "build/screenshots";
    std::filesystem::create_directories(out);
    if (std::getenv("ZENTRIK_SCREENSHOT_LIVE")) return live_mode(out);
    const auto data =
        std::filesystem::temp_directory_path() / ("zentrik_screens_" + std::to_string(::getpid()));
    std::filesystem::remove_all(data);
    ::setenv("KORVANA_DATA_DIR", data.string().c_str(), 1);
    app::ensure_user_data();
    store::init_db(app::db_path());
    app::set_keywords({"психолог", "коуч", "семейный психолог"});
    const auto older = desktop_test::insert_run("Коучи, весна", "completed", "2026-12-10 10:00:00.000000",
                                                "2026-12-10 10:42:00.000000", {"коуч"}, 120);
    desktop_test::insert_leads(older, 60, 1);

    auto driver = std::make_shared<desktop_test::FakeDriver>();
    desktop::WindowOptions options;
    options.prepare_data = false;
    options.start_timers = false;
    options.message_sink = [](QMessageBox::Icon, const QString&, const QString& text) {
        std::printf("message: %s\n", text.toStdString().c_str());
    };
    desktop::ZentrikQtWindow window(driver, options);
    // As main() shows it: maximized (Xvfb has no window manager to do it).
    const auto size = std::getenv("ZENTRIK_SCREENSHOT_SIZE");
    if (size && std::string(size) == "default") {
        window.show();
    } else {
        window.setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
        window.show();
    }

    bool ok = true;
    std::int64_t run_id = 0;
    for (const double scale : {1.0, 1.25}) {
        const std::string suffix = scale == 1.0 ? "100" : "125";
        window.set_ui_scale(scale);

        driver->running = false;
        driver->run_id.reset();
        driver->progress = {"ready", "Готово", 0, 0, "Ожидает запуска", 0, true};
        window.refresh_all();
        ok &= save(window, out / ("search_idle_" + suffix + ".png"));
        for (auto* entry : window.menuBar()->actions()) {
            auto* menu = entry->menu();
            if (!menu) continue;
            menu->popup(window.mapToGlobal(window.menuBar()->actionGeometry(entry).bottomLeft()));
            settle();
            const auto file = out / ("menu_" + entry->text().toStdString() + "_" + suffix + ".png");
            const bool saved = menu->grab().save(QString::fromStdString(file.string()), "PNG");
            std::printf("%s %s\n", saved ? "saved" : "FAILED", file.string().c_str());
            ok &= saved;
            menu->hide();
        }

        if (run_id == 0) {
            run_id = desktop_test::insert_run("психологи Москва, июнь", "running",
                                              "2026-12-18 20:00:00.000000", "", {"психолог", "коуч"}, 40);
            desktop_test::insert_sessions(run_id, 40, 3);
            desktop_test::insert_leads(run_id, 15, 1000);
            desktop_test::emit_sample_run(driver->bus);
        }
        driver->running = true;
        driver->run_id = run_id;
        driver->started_at = std::chrono::system_clock::now() - std::chrono::seconds(125);
        driver->progress = {"running", "Идет поиск", 15, 55, "Канал проверен: Мама и психолог", 125, false};
        window.refresh_runtime();
        ok &= save(window, out / ("search_running_" + suffix + ".png"));

        driver->running = false;
        driver->progress = {"completed", "Поиск завершен", 15, 100, "Поиск лидов завершен", 0, true};
        window.refresh_runtime();
        ok &= save(window, out / ("search_done_" + suffix + ".png"));
    }
    std::filesystem::remove_all(data);
    return ok ? 0 : 1;
}
