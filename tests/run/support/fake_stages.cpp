#include "fake_stages.h"

#include "base/json.h"
#include "mtproto/client.h"
#include "mtproto/client_store.h"
#include "run/runtime.h"
#include "store/channel_selection.h"
#include "store/records.h"
#include "store/run_resume.h"
#include "store/sql.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace run_test {

const char* step_name(Step s) {
    switch (s) {
        case Step::Discovery:
            return "discovery";
        case Step::DiscoveryPause:
            return "search pause";
        case Step::Comments:
            return "comments";
        case Step::Admins:
            return "admins";
        case Step::Analysis:
            return "analysis";
    }
    return "?";
}

namespace {
bool at(const std::optional<StopAt>& where, Step step, int n) {
    return where && where->step == step && where->occurrence == n;
}
}  // namespace

FakeStages::Hit FakeStages::hit(Step step) {
    std::lock_guard lock(mutex_);
    const int n = ++reached_[step];
    if (at(fail_at, step, n)) throw std::runtime_error("database or disk is full");
    if (at(finish_at, step, n)) return Hit::Finish;
    if (at(stop_at, step, n)) return Hit::Stop;
    return Hit::None;
}

// A Telegram call's wait: long enough that only a cancellation ends it.
asio::awaitable<void> FakeStages::reach(Step step) {
    const Hit h = hit(step);
    if (h == Hit::None) co_return;
    StopHow how = StopHow::Flag;
    if (h == Hit::Stop) {
        driver->request_stop();
        how = stop_at->how;
    } else {
        driver->request_finish_early();
        how = finish_at->how;
    }
    if (how == StopHow::AtWait) {
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
    }
}

FakeStages::Calls FakeStages::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

namespace {
// Each fake names its channels apart from the earlier fakes' of the process.
std::atomic<std::int64_t> g_next_channel_base{50000};
}  // namespace

FakeStages::FakeStages()
    : first_channel_(g_next_channel_base.fetch_add(100000)), next_channel_(first_channel_) {}

std::int64_t FakeStages::channels_created() const {
    std::lock_guard lock(mutex_);
    return next_channel_ - first_channel_;
}

std::pair<std::int64_t, std::int64_t> FakeStages::channel_range() const {
    std::lock_guard lock(mutex_);
    return {first_channel_, next_channel_};
}

run::StageOperations FakeStages::operations() {
    auto self = shared_from_this();
    run::StageOperations ops;
    ops.load_accounts_from_env = [self] {
        std::vector<telegram::Account> out;
        if (self->have_accounts) out.push_back({12345, "hash", "+79990001122", "session_account_1"});
        return out;
    };
    ops.start_reader_client = [self](std::vector<telegram::Account>) -> asio::awaitable<run::ReaderClient> {
        {
            std::lock_guard lock(self->mutex_);
            ++self->calls_.starts;
        }
        if (!self->session_starts) co_return nullptr;
        // NB: GCC 12 destroys temporaries of a full expression that holds a
        // co_await twice; the executor is fetched on its own.
        const auto executor = co_await asio::this_coro::executor;
        co_return std::make_shared<mtproto::Client>(executor, mtproto::ClientOptions{},
                                                    std::make_shared<mtproto::MemorySessionStore>(),
                                                    mtproto::net::Endpoints{});
    };
    ops.stop_reader_client = [self](run::ReaderClient) -> asio::awaitable<void> {
        std::lock_guard lock(self->mutex_);
        ++self->calls_.stops;
        co_return;
    };
    ops.discover_chats = [self](run::ReaderClient, base::Json, std::optional<std::int64_t> limit,
                                std::optional<std::int64_t>, bool groups) -> asio::awaitable<std::int64_t> {
        int count = 0;
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.discovery_groups.push_back(groups);
            self->calls_.discovery_limits.push_back(limit.value_or(-1));
            const auto& plan = self->new_channels_per_round;
            count = plan.empty() ? 0
                                 : plan[std::min<std::size_t>(
                                       static_cast<std::size_t>(self->discovery_calls_), plan.size() - 1)];
            ++self->discovery_calls_;
        }
        co_await self->reach(Step::Discovery);
        if (self->discovery_store_code)
            throw store::StoreError("database or disk is full", *self->discovery_store_code);
        if (self->discovery_failure) throw std::runtime_error(*self->discovery_failure);
        for (int i = 0; i < count; ++i) {
            std::int64_t tg = 0;
            {
                std::lock_guard lock(self->mutex_);
                tg = self->next_channel_++;
            }
            store::ChatFields f;
            f.title = "Канал " + std::to_string(tg);
            f.username = "fake" + std::to_string(tg);
            f.chat_type = "channel";
            f.discovery_keywords = self->keywords;
            store::get_or_create_chat(tg, f);
            if (i == 0) co_await self->reach(Step::DiscoveryPause);
        }
        co_return count;
    };
    ops.count_channels_for_keywords = [](const std::vector<std::string>& k) {
        return store::count_channels_for_keywords(k);
    };
    ops.select_channels_for_keywords = [](const std::vector<std::string>& k, std::int64_t limit,
                                          const std::set<std::int64_t>& exclude) {
        return store::select_channels_for_keywords(k, limit, exclude);
    };
    auto store_leads = [self](std::int64_t run_id, const store::Chat& chat, int count, const char* source) {
        for (int i = 0; i < count; ++i) {
            std::int64_t user = 0;
            {
                std::lock_guard lock(self->mutex_);
                user = self->next_user_++;
            }
            store::LeadFields f;
            f.telegram_user_id = user;
            f.username = "u" + std::to_string(user);
            f.chat_id = chat.id;
            f.source = source;
            f.message_text = "Посоветуйте хорошего психолога, пожалуйста";
            f.run_id = run_id;
            store::create_lead(f);
        }
    };
    ops.run_parse_readonly = [self, store_leads](run::ReaderClient client, base::Json, std::int64_t run_id,
                                                 std::vector<store::Chat> batch,
                                                 const std::atomic<bool>* finish) -> asio::awaitable<void> {
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.comment_batches.push_back(batch.size());
            for (const auto& c : batch) self->calls_.taken.push_back(c.id);
        }
        for (const auto& chat : batch) {
            if (finish && finish->load()) break;
            const auto session = store::create_parse_session(chat.id, std::nullopt, run_id);
            store_leads(run_id, chat, self->comment_leads_per_channel, store::SOURCE_CHANNEL_COMMENT);
            std::exception_ptr stopped;
            try {
                co_await self->reach(Step::Comments);
            } catch (...) {
                stopped = std::current_exception();
            }
            store::finish_parse_session(session.id, 1, self->comment_leads_per_channel,
                                        stopped ? store::SESSION_STOPPED : store::SESSION_DONE);
            if (stopped) {
                if (self->late_write_after_stop) {
                    // A child task that nobody awaits: it writes after the run task has ended.
                    const auto executor = co_await asio::this_coro::executor;
                    asio::co_spawn(
                        executor,
                        [store_leads, run_id, chat]() -> asio::awaitable<void> {
                            asio::steady_timer later(co_await asio::this_coro::executor);
                            later.expires_after(std::chrono::milliseconds(20));
                            co_await later.async_wait(asio::use_awaitable);
                            store_leads(run_id, chat, 1, store::SOURCE_CHANNEL_COMMENT);
                        },
                        asio::detached);
                }
                std::rethrow_exception(stopped);
            }
        }
        (void)client;
    };
    ops.run_parse_admins_readonly =
        [self, store_leads](run::ReaderClient, std::int64_t run_id, std::vector<store::Chat> batch,
                            const std::atomic<bool>* finish) -> asio::awaitable<void> {
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.admin_batches.push_back(batch.size());
        }
        for (const auto& chat : batch) {
            if (finish && finish->load()) break;
            store_leads(run_id, chat, self->admin_leads_per_channel, store::SOURCE_CHANNEL_ADMIN);
            store::mark_description_checked(run_id, chat.id);
            co_await self->reach(Step::Admins);
        }
    };
    ops.run_analysis = [self](const base::Json&, std::int64_t run_id, const std::atomic<bool>& cancel) {
        {
            std::lock_guard lock(self->mutex_);
            ++self->calls_.analyses;
        }
        const auto leads = store::get_leads_by_status(store::LEAD_NEW, 100000, run_id);
        const Hit h = self->hit(Step::Analysis);
        const bool stop = h == Hit::Stop;
        if (stop) self->driver->request_stop();
        if (h == Hit::Finish) self->driver->request_finish_early();
        for (std::size_t i = 0; i < leads.size(); ++i) {
            if (stop) {
                // Work that goes on after the stop, as a batch in flight would.
                for (int t = 0; t < 500 && !cancel.load(); ++t)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::lock_guard lock(self->mutex_);
                self->calls_.analysis_saw_cancel = cancel.load();
            }
            try {
                store::update_lead(leads[i].id, {{"score", i % 2 == 0 ? 60 : 20}});
            } catch (const std::exception&) {
                // The run was purged under it.
            }
        }
    };
    return ops;
}

}  // namespace run_test
