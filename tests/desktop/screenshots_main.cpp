// Saves PNGs of the search page idle, during a run (live view), after it and
// with a run's leads open, and of the settings page, at the window's own size
// and the common screen sizes, at scales 1.0 and 1.25, from a window on a
// sample database and a scripted run; prints what the layout check finds cut.
// scripts/screenshots runs it under Xvfb.
#include "app/app_paths.h"
#include "app/keywords.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/process_env.h"
#include "desktop/run_driver.h"
#include "store/db.h"
#include "support/layout_check.h"
#include "support/sample_data.h"
#include "support/window_fixture.h"

#include <QApplication>
#include <QComboBox>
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
#include <vector>

namespace {

// Ten rounds with 20 ms between them give at least 200 ms for queued events, layout and painting
// to finish before a picture is taken.
void settle() {
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A failure is printed and returned, not thrown, so the remaining pictures are still taken.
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
    const auto data = std::filesystem::temp_directory_path() /
                      ("zentrik_screens_" + std::to_string(base::current_process_id()));
    std::filesystem::remove_all(data);
    base::set_process_env("KORVANA_DATA_DIR", base::path_text(data));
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
    window.show();

    // The screens people have, at both interface scales: the window fills
    // each (Xvfb has no window manager to maximize it); "default" is the
    // window's own size.
    struct Size {
        const char* name;
        QSize size;
    };
    std::vector<Size> sizes{{"default", window.size()},  {"1280x720", {1280, 720}},
                            {"1366x768", {1366, 768}},   {"1536x864", {1536, 864}},
                            {"1920x1080", {1920, 1080}}, {"2560x1440", {2560, 1440}}};
    if (const char* only = std::getenv("ZENTRIK_SCREENSHOT_SIZES")) {
        std::vector<Size> chosen;
        for (const auto& s : sizes)
            if (QString(only).split(',').contains(s.name)) chosen.push_back(s);
        sizes = chosen;
    }

    bool ok = true;
    int faults = 0;
    const auto shot = [&](const std::string& name) {
        ok &= save(window, out / (name + ".png"));
        for (const QString& fault : desktop_test::layout_faults(window)) {
            std::printf("LAYOUT %s: %s\n", name.c_str(), fault.toStdString().c_str());
            ++faults;
        }
    };
    std::int64_t run_id = 0;
    for (const auto& size : sizes) {
        window.setGeometry(QRect(QPoint(0, 0), size.size));
        for (const double scale : {1.0, 1.25}) {
            const std::string suffix = std::string(size.name) + "_" + (scale == 1.0 ? "100" : "125");
            window.set_ui_scale(scale);
            window.switch_page(desktop::ZentrikQtWindow::page_parser);

            driver->running = false;
            driver->run_id.reset();
            driver->progress = {"ready", "Готово", 0, 0, "Ожидает запуска", 0, true};
            window.refresh_all();
            window.results_panel()->show_history();
            shot("search_idle_" + suffix);
            if (std::string(size.name) == "default") {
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
            driver->progress = {"running", "Идет поиск", 15, 55, "Канал проверен: Мама и психолог",
                                125,       false};
            window.refresh_runtime();
            shot("search_running_" + suffix);

            driver->running = false;
            driver->progress = {"completed", "Поиск завершен", 15, 100, "Поиск лидов завершен", 0, true};
            window.refresh_runtime();
            shot("search_done_" + suffix);

            window.results_panel()->open_latest_run();
            // Every lead of the run, checked or not, so that the table is full.
            if (auto* quality = window.findChild<QComboBox*>("qualityFilter"))
                quality->setCurrentIndex(quality->findData("all"));
            for (int i = 0; i < 50 && window.view_state().face != desktop::ResultsFace::Leads; ++i) settle();
            settle();
            shot("search_leads_" + suffix);

            window.switch_page(desktop::ZentrikQtWindow::page_settings);
            shot("settings_" + suffix);
            window.help_page()->open_help_page();
            shot("help_" + suffix);
        }
    }
    std::printf("layout faults: %d\n", faults);
    std::filesystem::remove_all(data);
    return ok ? 0 : 1;
}
