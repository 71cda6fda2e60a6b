// The hand-off by which a sign-in worker thread asks the GUI thread for the
// two-step password: the worker sends the request through a queued signal
// and blocks until the GUI thread has filled it in. The request is shared, so
// either side may go away first; an answer is always delivered (empty when
// the user cancelled or nobody could be asked), so a worker never waits on a
// prompt that was never shown.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <QMetaType>
#include <QString>

namespace desktop {

class PasswordRequest {
  public:
    explicit PasswordRequest(QString prompt) : message(std::move(prompt)) {}

    const QString message;

    // GUI thread; only the first answer counts.
    void answer(const std::string& password) {
        {
            std::lock_guard lock(mutex_);
            if (done_) return;
            password_ = password;
            done_ = true;
        }
        cv_.notify_all();
    }
    // Worker thread.
    std::string wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return done_; });
        return password_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::string password_;
};

using PasswordRequestPtr = std::shared_ptr<PasswordRequest>;

// Answers the request with "" when it goes out of scope unanswered, so every
// path out of a GUI slot (a failure included) releases the worker.
class AnswerOnExit {
  public:
    explicit AnswerOnExit(PasswordRequestPtr request) : request_(std::move(request)) {}
    ~AnswerOnExit() {
        if (request_) request_->answer({});
    }
    AnswerOnExit(const AnswerOnExit&) = delete;
    AnswerOnExit& operator=(const AnswerOnExit&) = delete;

  private:
    PasswordRequestPtr request_;
};

}  // namespace desktop

Q_DECLARE_METATYPE(desktop::PasswordRequestPtr)
