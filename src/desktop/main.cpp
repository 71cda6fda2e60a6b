#include "desktop/run_driver.h"
#include "desktop/translations.h"
#include "desktop/zentrik_window.h"

#include <QApplication>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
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
