#include "desktop/run_driver.h"
#include "desktop/run_report_file.h"
#include "desktop/translations.h"
#include "desktop/zentrik_window.h"

#include <QApplication>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    // A report needs no display: korvana starts it from consoles and servers.
    const bool report = desktop::is_report_command(argc, argv);
    if (report && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (report) return desktop::report_command(argc, argv);
    QApplication::setApplicationName("Zentrik");
    desktop::install_qt_translations(application);
    try {
        desktop::ZentrikQtWindow window(desktop::make_run_driver());
        window.showMaximized();
        return QApplication::exec();
    } catch (const std::exception& e) {
        // The data directory or the database could not be prepared.
        std::fprintf(stderr, "Zentrik не запущен: %s\n", e.what());
        return 1;
    }
}
