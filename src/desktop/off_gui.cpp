#include "desktop/off_gui.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <algorithm>
#include <exception>

namespace desktop::off_gui_detail {

namespace {

// Sign-in steps may wait minutes for the user; the pool is wide enough that
// they never hold back a page load or an export on a small machine.
constexpr int MIN_POOL_THREADS = 8;

QThreadPool& pool() {
    // Never destroyed: closing the window must not wait for a Telegram or AI
    // service to answer a check still under way (its answer is dropped).
    static QThreadPool* const instance = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(std::max(MIN_POOL_THREADS, QThread::idealThreadCount()));
        return p;
    }();
    return *instance;
}

}  // namespace

void start(std::function<void()> task) {
    pool().start(std::move(task));
}

void post(std::function<void()> call) {
    // The application object outlives every window; the guard is looked at
    // only on the GUI thread.
    if (auto* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, std::move(call), Qt::QueuedConnection);
}

QString current_exception_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("неизвестная ошибка");
    }
}

}  // namespace desktop::off_gui_detail
