// Work that must not stall the window (a Telegram or AI check, a page of a
// big run, an export, a sign-in step) runs on the window's thread pool, and
// its outcome comes back to the GUI thread as one result record.
//
// Thread-safety: call run_off_gui on the GUI thread. `work` runs on a pool
// thread and must touch no widget; whatever it throws is caught there and
// becomes the record's message. `on_done` runs later on the GUI thread, and
// only while `guard` is still alive; a record whose guard is gone is dropped.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace desktop {

template <class T>
struct OffGuiResult {
    bool ok = false;
    T value{};
    QString message;  // why the work failed, when !ok
};

namespace off_gui_detail {
// Runs `task` on the pool; never on the calling thread.
void start(std::function<void()> task);
// Queues `call` to the GUI thread (dropped once the application is gone).
void post(std::function<void()> call);
// The text of the exception being handled.
QString current_exception_text();
}  // namespace off_gui_detail

template <class Work, class Done>
void run_off_gui(QObject* guard, Work work, Done on_done) {
    using T = std::invoke_result_t<Work&>;
    static_assert(!std::is_void_v<T>, "the work hands back a value");
    auto shared_work = std::make_shared<Work>(std::move(work));
    auto shared_done = std::make_shared<Done>(std::move(on_done));
    off_gui_detail::start([guard = QPointer<QObject>(guard), shared_work, shared_done] {
        auto result = std::make_shared<OffGuiResult<T>>();
        try {
            result->value = (*shared_work)();
            result->ok = true;
        } catch (...) {
            result->message = off_gui_detail::current_exception_text();
        }
        off_gui_detail::post([guard, shared_done, result] {
            if (guard) (*shared_done)(std::move(*result));
        });
    });
}

}  // namespace desktop
