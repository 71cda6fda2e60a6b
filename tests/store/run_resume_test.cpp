// POSIX only: a second process holding the lock is made with fork.
#ifndef _WIN32
// Runs that outlive their process: the run lock between processes, the repair
// of runs whose process died, and reopening a run to continue it.
#include "store/run_resume.h"

#include "store/db.h"
#include "store/lead_views.h"
#include "store/records.h"
#include "store/run_lock.h"
#include "store/runs.h"
#include "store/support/temp_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using RunResume = testing_store::TempDb;

store::LeadFields lead(std::int64_t user, std::int64_t run, std::int64_t chat) {
    store::LeadFields f;
    f.telegram_user_id = user;
    f.username = "user" + std::to_string(user);
    f.chat_id = chat;
    f.run_id = run;
    f.source = "channel_comment";
    f.message_text = "текст";
    return f;
}

// Another process holding the run lock of `db` until it is killed.
class LockHolder {
  public:
    explicit LockHolder(const std::filesystem::path& db) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            auto lock = store::RunLock::try_acquire(db, "поиск «Соседний»");
            const char ok = lock ? '1' : '0';
            if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = '0';
        if (::read(ready[0], &ok, 1) != 1) ok = '0';
        ::close(ready[0]);
        held_ = ok == '1';
    }
    ~LockHolder() { kill(); }
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    // SIGKILL: the holder gets no chance to let go itself.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool held_ = false;
};

TEST_F(RunResume, OneRunLockPerDatabaseUntilItsHolderDies) {
    {
        auto first = store::RunLock::try_acquire(db_file_, "поиск");
        ASSERT_TRUE(first);
        EXPECT_FALSE(store::RunLock::try_acquire(db_file_, "второй"));  // the same process is refused too
        EXPECT_FALSE(store::RunLock::try_acquire(dir_ / "." / db_file_.filename(), "второй"));
    }
    LockHolder other(db_file_);
    ASSERT_TRUE(other.held());
    EXPECT_FALSE(store::RunLock::try_acquire(db_file_, "поиск"));
    const auto refusal = store::run_lock_refusal(db_file_);
    EXPECT_NE(refusal.find("поиск «Соседний», процесс " + std::to_string(other.pid())), std::string::npos)
        << refusal;
    EXPECT_NE(refusal.find(db_file_.filename().string()), std::string::npos) << refusal;

    other.kill();
    EXPECT_TRUE(store::RunLock::try_acquire(db_file_, "поиск"));
    // Another database of the same folder has a lock of its own.
    LockHolder elsewhere(dir_ / "other.db");
    EXPECT_TRUE(elsewhere.held());
    EXPECT_TRUE(store::RunLock::try_acquire(db_file_, "поиск"));
}

TEST_F(RunResume, InterruptedRunsAreClosedWithTheirCountsAndKeepTheirLeads) {
    const auto chat_a = store::get_or_create_chat(501).id;
    const auto chat_b = store::get_or_create_chat(502).id;
    const auto dead = store::create_search_run(std::vector<std::string>{"психолог"}, "Упал").id;
    const auto done = store::create_search_run().id;
    store::finish_search_run(done);
    const auto collected = store::create_parse_session(chat_a, std::nullopt, dead).id;
    store::finish_parse_session(collected, 5, 2);
    const auto cut = store::create_parse_session(chat_b, std::nullopt, dead).id;
    const std::optional<std::int64_t> scores[] = {std::nullopt, 30, 80};
    std::int64_t user = 1;
    for (const auto& sc : scores) {
        const auto l = store::create_lead(lead(user++, dead, chat_a));
        if (sc) store::update_lead(l->id, {{"score", *sc}, {"status", "queued"}});
    }

    // While another process holds the lock its run is alive: nothing changes.
    {
        LockHolder alive(db_file_);
        ASSERT_TRUE(alive.held());
        EXPECT_TRUE(store::repair_interrupted_runs(db_file_).empty());
        EXPECT_EQ(store::get_search_run(dead)->status, "running");
    }

    EXPECT_EQ(store::repair_interrupted_runs(db_file_), std::vector<std::int64_t>{dead});
    const auto r = *store::get_search_run(dead);
    EXPECT_EQ(r.status, store::RUN_INTERRUPTED);
    EXPECT_EQ(r.error_message, store::RUN_INTERRUPTED_MESSAGE);
    EXPECT_TRUE(r.finished_at);
    EXPECT_EQ(r.leads_found, 3);
    EXPECT_EQ(r.leads_checked, 2);
    EXPECT_EQ(r.leads_qualified, 1);
    auto c = store::open_read_only();
    EXPECT_EQ(c.scalar_int("SELECT COUNT(*) FROM leads WHERE run_id = ?", dead), 3);
    EXPECT_EQ(c.scalar_int("SELECT COUNT(*) FROM parse_sessions WHERE id = ? AND status = 'stopped' AND "
                           "finished_at IS NOT NULL",
                           cut),
              1);
    EXPECT_EQ(c.scalar_int("SELECT COUNT(*) FROM parse_sessions WHERE id = ? AND status = 'done'", collected),
              1);
    EXPECT_EQ(store::get_search_run(done)->status, "completed");

    const auto history = store::list_search_runs(db_file_, 10);
    const auto row =
        std::find_if(history.begin(), history.end(), [&](const auto& h) { return h.id == dead; });
    ASSERT_NE(row, history.end());
    EXPECT_EQ(row->statusLabel, "Прерван");
    EXPECT_EQ(row->found, 3);

    EXPECT_TRUE(store::repair_interrupted_runs(db_file_).empty());  // once is enough
}

TEST_F(RunResume, ReopenedRunKeepsWhatItCollectedAndForgetsWhatItDidNotFinish) {
    const auto chat_a = store::get_or_create_chat(601).id;
    const auto chat_b = store::get_or_create_chat(602).id;
    const auto chat_c = store::get_or_create_chat(603).id;
    const auto run = store::create_search_run().id;
    store::finish_parse_session(store::create_parse_session(chat_a, std::nullopt, run).id, 4, 1);
    store::create_parse_session(chat_b, std::nullopt, run);
    store::create_lead(lead(1, run, chat_a));
    store::mark_description_checked(run, chat_a);
    store::mark_description_checked(run, chat_c);
    store::mark_description_checked(run, chat_c);
    store::save_run_state(run, {{"phase", "collect"}, {"round", 2}}, 7);
    store::close_interrupted_runs();

    auto interrupted = *store::get_search_run(run);
    EXPECT_TRUE(store::run_continuable(interrupted));
    const auto reopened = store::reopen_search_run(run);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->status, "running");
    EXPECT_FALSE(reopened->finished_at);
    EXPECT_FALSE(reopened->error_message);
    EXPECT_EQ(reopened->sources_found, 7);
    EXPECT_EQ(store::read_run_state(run), (base::Json{{"phase", "collect"}, {"round", 2}}));
    EXPECT_EQ(store::comment_collected_channels(run), (std::set<std::int64_t>{chat_a}));
    EXPECT_EQ(store::description_checked_channels(run), (std::set<std::int64_t>{chat_a, chat_c}));
    auto c = store::open_read_only();
    EXPECT_EQ(c.scalar_int("SELECT COUNT(*) FROM parse_sessions WHERE run_id = ?", run), 1);
    EXPECT_FALSE(store::reopen_search_run(9999));

    // Which ended runs the history may offer to continue.
    const auto empty_failed = store::create_search_run().id;
    store::finish_search_run(empty_failed, store::RUN_FAILED, "Нет активной Telegram-сессии");
    const auto stopped_with_leads = store::create_search_run().id;
    store::create_lead(lead(2, stopped_with_leads, chat_a));
    store::finish_search_run(stopped_with_leads, store::RUN_STOPPED);
    const auto completed = store::create_search_run().id;
    store::create_lead(lead(3, completed, chat_a));
    store::finish_search_run(completed);
    EXPECT_FALSE(store::run_continuable(*store::get_search_run(empty_failed)));
    EXPECT_TRUE(store::run_continuable(*store::get_search_run(stopped_with_leads)));
    EXPECT_FALSE(store::run_continuable(*store::get_search_run(completed)));
    EXPECT_FALSE(store::run_continuable(*store::get_search_run(run)));  // running again

    // Deleting the run takes its description checks with it.
    store::delete_search_run(run);
    EXPECT_TRUE(store::description_checked_channels(run).empty());
}

}  // namespace
#endif
