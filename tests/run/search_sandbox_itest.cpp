// Whole search runs against the loopback Telegram and the fake AI service, on
// virtual time: the real discovery, collection and scoring stages behind the
// driver, the product's own client signed in through the account code, the
// data directory in a temporary folder.
#include "base/paths.h"
#include "base/process_env.h"
#include "run/runtime.h"

#include "app/app_paths.h"
#include "app/events.h"
#include "base/log.h"
#include "base/pacer.h"
#include "collection/support/collection_world.h"
#include "control.h"
#include "fake_ai_server.h"
#include "faults.h"
#include "mtproto/net/endpoints.h"
#include "sandbox_running.h"
#include "store/db.h"
#include "store/records.h"
#include "store/runs.h"
#include "store/sql.h"
#include "telegram/code_sign_in.h"

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using base::Json;

// Drives full search runs from keyword to scored leads and checks them from two sides, the events
// published on the way and the rows left in the database. The fixture writes settings into a
// temporary folder, signs in and subscribes. After that, run_once starts a run, waits for it to go
// idle and returns its events. The pacer, the environment and the database location are shared by
// the whole process, so SetUp must finish before a run starts and TearDown must see it idle before
// taking anything apart. Stops are requested from a pacer wait, a log line or a watched event.
constexpr auto RUN_LIMIT = std::chrono::seconds(120);
constexpr const char* READER_PHONE = "+79990001000";
constexpr const char* READER_CODE = "24680";

// A pacer on virtual time that can ask for a stop at its n-th wait: the
// search pauses and Telegram's waits of the stages all come through it.
class StoppingPacer final : public base::Pacer {
  public:
    std::optional<base::Seconds> begin_sleep(base::Seconds d) override {
        if (++sleeps_ == stop_at_sleep.load()) driver.load()->request_stop();
        return inner_.begin_sleep(d);
    }
    void sleep_blocking(base::Seconds d) override { inner_.sleep_blocking(d); }
    double uniform(double lo, double hi) override { return inner_.uniform(lo, hi); }
    std::chrono::system_clock::time_point now() override { return inner_.now(); }
    std::vector<base::Seconds> waits() const { return inner_.waits(); }

    std::atomic<int> stop_at_sleep{0};
    std::atomic<run::SearchDriver*> driver{nullptr};

  private:
    base::VirtualPacer inner_;
    std::atomic<int> sleeps_{0};
};

// The age is given in hours, so the recipe holds no fixed dates that would grow old.
Json post(int age_hours, const std::string& text, Json comments) {
    return {{"age_hours", age_hours}, {"text", text}, {"comments", std::move(comments)}};
}

// Three channels of the niche (found by "психолог"), one of another niche.
Json recipe(std::int64_t now) {
    // The totals the tests expect come from this data. The three psychology channels hold 4 + 2 +
    // 1 = 7 comments, but anna writes in two of them, which leaves 6 people. Two descriptions name
    // an @ contact, so a full run gives 6 + 2 = 8 leads. Adding a comment, an author or a contact
    // here changes those numbers.
    return {{"now", now},
            {"seed", 7},
            {"channels",
             {{{"key", "psy_online"},
               {"title", "Психолог онлайн"},
               {"username", "psy_online"},
               {"about", "Консультации психолога. Запись: @psy_booking"},
               {"comments", true},
               {"posts",
                {post(5, "Как справиться с тревогой перед сном?",
                      {{{"by", "anna"}, {"text", "Посоветуйте, пожалуйста, хорошего психолога для мамы"}},
                       {{"by", "boris"}, {"text", "У меня тревога и бессонница уже месяц, что делать?"}},
                       {{"by", "vera"}, {"text", "Спасибо!"}}}),
                 post(30, "Выгорание на работе",
                      {{{"by", "gleb"}, {"text", "Как записаться к вам на консультацию?"}}})}}},
              {{"key", "psy_family"},
               {"title", "Семейный психолог"},
               {"username", "psy_family"},
               {"about", "Помогаю парам. Пишите @family_help"},
               {"comments", true},
               {"posts",
                {post(8, "Ссоры из-за денег",
                      {{{"by", "dina"}, {"text", "Мы с мужем постоянно ругаемся, нужна помощь"}},
                       {{"by", "anna"}, {"text", "Интересно, а сколько длится терапия?"}}})}}},
              {{"key", "psy_kids"},
               {"title", "Детский психолог Марина"},
               {"username", "psy_kids"},
               {"comments", true},
               {"posts",
                {post(3, "Истерики у трехлеток",
                      {{{"by", "efim"}, {"text", "Сын кричит каждый вечер, подскажите специалиста"}}})}}},
              {{"key", "cooking"},
               {"title", "Кулинария дома"},
               {"username", "home_cooking"},
               {"comments", true},
               {"posts",
                {post(2, "Борщ",
                      {{{"by", "zoya"}, {"text", "Очень вкусно получилось, спасибо за рецепт"}}})}}}}}};
}

class SearchSandbox : public ::testing::Test {
  public:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("zk_search_" + std::to_string(rd()) + std::to_string(rd()));
        data_ = root_ / "data";
        fs::create_directories(data_);
        base::set_process_env("KORVANA_DATA_DIR", base::path_text(data_));
        clear_environment();
        old_pacer_ = base::current_pacer();
        pacer_ = std::make_shared<StoppingPacer>();
        pacer_->driver = &driver_;
        base::set_pacer(pacer_);
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(pacer_->now().time_since_epoch()).count();
        world_ = collection_test::make_world(recipe(now));
        sandbox_ = std::make_unique<sandbox_test::RunningSandbox>(sandbox::World::from_json(world_));
        sandbox_env_.emplace(*sandbox_, root_);
        ai_.start();

        app::ensure_user_data();
        std::ofstream(data_ / ".env")
            << "ACCOUNT_1_API_ID=12345\n"
               "ACCOUNT_1_API_HASH=0123456789abcdef0123456789abcdef\n"
               "ACCOUNT_1_PHONE="
            << READER_PHONE << "\nAI_PROVIDER=custom\nAI_API_KEY=sk-e2e-1234\nAI_BASE_URL=" << ai_.base_url()
            << "\nAI_MODEL=fake-model\n";
        std::ofstream(app::chats_path()) << "keywords_for_search:\n  - психолог\n";
        std::ofstream(app::config_path()) << "scoring:\n  ai_batch_limit: 0\n";
        store::init_db(app::db_path());
        sign_in();
        events_ = app::subscribe();
    }
    void TearDown() override {
        driver_.request_stop();
        driver_.wait_until_idle(RUN_LIMIT);
        app::unsubscribe(events_);
        ai_.stop();
        sandbox_env_.reset();
        sandbox_.reset();
        base::set_pacer(old_pacer_);
        clear_environment();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    static void clear_environment() {
        for (const char* k :
             {"ACCOUNT_1_API_ID", "ACCOUNT_1_API_HASH", "ACCOUNT_1_PHONE", "AI_PROVIDER", "AI_API_KEY",
              "AI_BASE_URL", "AI_MODEL", "TELEGRAM_API_ID", "TELEGRAM_API_HASH", "TELEGRAM_PHONE"})
            base::unset_process_env(k);
    }

    void sign_in() {
        // The project and working folders are also placed under root_, so the sign-in is pointed
        // at no settings outside the temporary folder.
        const app::EnvLocations where{root_ / "app", root_ / "cwd", data_};
        fs::create_directories(where.project_root);
        fs::create_directories(where.working_dir);
        std::ofstream(where.project_root / ".env");
        auto sent = telegram::request_telegram_login_code(where);
        ASSERT_TRUE(sent.ok) << sent.message;
        // The second step needs the hash returned by the first, so the order is fixed: request the
        // code, then complete with that hash and READER_CODE.
        auto done = telegram::complete_telegram_authorization(sent.phoneCodeHash, READER_CODE, "", {}, where);
        ASSERT_TRUE(done.ok) << done.message;
        // The session file has to land in the data folder, where the runs find the signed-in
        // account.
        ASSERT_TRUE(fs::exists(data_ / "session_account_1.session"));
    }

    std::vector<app::ProcessEvent> run_once(std::optional<std::int64_t> max_sources = 300) {
        while (events_->try_get()) {
        }
        EXPECT_TRUE(driver_.run_full_search_background(max_sources, "e2e"));
        EXPECT_TRUE(driver_.wait_until_idle(RUN_LIMIT));
        std::vector<app::ProcessEvent> out;
        while (auto e = events_->try_get()) out.push_back(*e);
        return out;
    }

    // Opens a new read-only connection for each query, so it sees what the run has stored and not
    // the state of an older connection. The query must have exactly one placeholder, which takes
    // the second argument.
    std::int64_t count(const std::string& sql, std::int64_t run_id) {
        auto c = store::open_read_only();
        return c.scalar_int(sql, run_id);
    }

    run::SearchDriver driver_;
    fs::path root_, data_;
    Json world_;
    std::shared_ptr<base::Pacer> old_pacer_;
    // Kept under its own type, since tests need stop_at_sleep and waits(), which are not reached
    // through old_pacer_'s base type.
    std::shared_ptr<StoppingPacer> pacer_;
    std::unique_ptr<sandbox_test::RunningSandbox> sandbox_;
    // Optional because it can be built only once the sandbox runs. It is declared after sandbox_,
    // so it is also destroyed before it if TearDown has not reset it.
    std::optional<sandbox_test::SandboxEnvironment> sandbox_env_;
    fake_ai::FakeAiServer ai_;
    app::EventQueuePtr events_;
};

sandbox::Fault telegram_fault(const std::string& method, const std::string& error, int times, int after = 0) {
    return sandbox::fault_from_json(
        Json{{"method", method}, {"error", error}, {"after", after}, {"times", times}});
}

std::vector<std::string> driver_steps(const std::vector<app::ProcessEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.stage == "Канал") continue;
        out.push_back(e.stage + " | " + details_json(e).value("kind", "") + "/" +
                      details_json(e).value("status", "") + " | " + e.message);
    }
    return out;
}

TEST_F(SearchSandbox, KeywordsBecomeScoredLeadsOfACompletedRun) {
    const auto events = run_once();
    EXPECT_THAT(
        driver_steps(events),
        ::testing::ElementsAre(
            "Поиск | / | Запускаем поиск лидов", "Подключение | / | Подключаемся к Telegram",
            "Поиск | source_search/discovery_round_started | Ищем подходящие места: раунд 1, лимит "
            "источников до 300",
            "Поиск | / | Расширяем ключевые слова: ждём ответ ИИ-сервиса, если он подключён (без ответа "
            "продолжим с базовым набором)",
            "Поиск | source_search/expanded | Подготовили расширенный поиск: 1 пользовательских слов, 5 "
            "вариантов",
            "Поиск | source_search/limit | Ищем до 300 новых источников за запуск",
            "Поиск | source_search/keyword_started | Проверяем вариант поиска 1/5",
            "Поиск | source_search/keyword_finished | По варианту 1/5 оставили каналов для отбора: 0",
            "Поиск | source_search/pause | Пауза перед следующим ключевым словом: 3.0с",
            "Поиск | source_search/keyword_started | Проверяем вариант поиска 2/5",
            "Поиск | source_search/keyword_finished | По варианту 2/5 оставили каналов для отбора: 3",
            "Поиск | source_search/pause | Пауза перед следующим ключевым словом: 3.0с",
            "Поиск | source_search/keyword_started | Проверяем вариант поиска 3/5",
            "Поиск | source_search/keyword_finished | По варианту 3/5 оставили каналов для отбора: 1",
            "Поиск | source_search/pause | Пауза перед следующим ключевым словом: 3.0с",
            "Поиск | source_search/keyword_started | Проверяем вариант поиска 4/5",
            "Поиск | source_search/keyword_finished | По варианту 4/5 оставили каналов для отбора: 0",
            "Поиск | source_search/keyword_started | Проверяем хэштег 1/1",
            "Поиск | source_search/keyword_finished | По хэштегу 1/1 оставили каналов для отбора: 0",
            "Поиск | source_search/source_filter_started | Проверяем качество найденных источников: 3",
            "Поиск | source_search/source_filter_finished | Отобрали источники: 3 из 3 кандидатов. Надежных: "
            "3",
            "Поиск | source_search/selected | В базу добавлено до 3 источников по текущему запуску",
            "Поиск | source_search/discovery_round_finished | Раунд 1: найдено новых источников: 3",
            "Сбор | comments/planned | Раунд 1: проверим еще 3 каналов по текущим словам и хэштегам",
            "Сбор | comments/batch_planned | Берем пачку каналов 1-3 из 3",
            "Сбор | / | Собираем людей из комментариев",
            "Сбор | comments/batch_started | Начинаем проверку 3 каналов",
            "Сбор | comments/batch_finished | Комментарии обработаны: 7, лидов найдено: 6",
            "Сбор | / | Проверяем описания каналов",
            "Сбор | admins/batch_started | Проверяем описания 3 каналов",
            "Сбор | admins/batch_progress | Описания каналов: обработано 3/3, найдено 2",
            "Сбор | admins/batch_finished | Проверка описаний завершена. Контактов найдено: 2",
            "Сбор | comments/target_progress | После пачки собрано контактов: 8",
            "Проверка | / | Проверяем найденных людей через ИИ", "Готово | / | Поиск лидов завершен"));
    // Each channel of the niche was read for comments and for its description; the other niche never.
    std::map<std::string, std::vector<std::string>> per_channel;
    for (const auto& e : events)
        if (e.stage == "Канал")
            per_channel[details_json(e).value("source", "")].push_back(
                details_json(e).value("kind", "") + "/" + details_json(e).value("status", ""));
    EXPECT_EQ(per_channel.size(), 3u);
    EXPECT_EQ(per_channel.count("Кулинария дома"), 0u);
    for (const auto& [title, statuses] : per_channel)
        EXPECT_THAT(statuses, ::testing::ElementsAre("comments/started", "comments/finished",
                                                     "admins/started", "admins/finished"))
            << title;

    const auto r = store::get_latest_search_run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "completed") << r->error_message.value_or("");
    EXPECT_EQ(r->name, "e2e");
    EXPECT_EQ(r->sources_found, 3);
    EXPECT_EQ(r->leads_found, 8);
    EXPECT_EQ(r->leads_found, count("SELECT COUNT(*) FROM leads WHERE run_id = ?", r->id));
    EXPECT_EQ(r->leads_checked,
              count("SELECT COUNT(*) FROM leads WHERE run_id = ? AND score IS NOT NULL", r->id));
    EXPECT_EQ(r->leads_qualified,
              count("SELECT COUNT(*) FROM leads WHERE run_id = ? AND score >= 45", r->id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE run_id = ? AND status = 'new'", r->id), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parse_sessions WHERE run_id = ? AND status = 'done'", r->id), 3);
    EXPECT_FALSE(ai_.requests_to("/chat/completions").empty());
    EXPECT_FALSE(driver_.is_running());
}

// The stored form of every event of a whole run, byte for byte as recorded:
// a target that takes a second round, a flood wait during the channel search,
// comments, descriptions and qualification. Only `time` is set aside (the run
// starts at the real clock); channel events of a batch are compared in a
// fixed order, since the batch reads its channels concurrently.
// ZENTRIK_RECORD_EVENTS=1 writes the file anew.
// Issue #24: a flood wait at connect read "Telegram-сессия не подключена",
// which sends the user to sign in again.
TEST_F(SearchSandbox, AFloodWaitAtConnectIsNamedAndTheNextRunDoesNotAskAgain) {
    sandbox_->faults().add(telegram_fault("users.getUsers", "FLOOD_WAIT_86400", 1));
    for (const char* run : {"the wait met", "the wait remembered"}) {
        SCOPED_TRACE(run);
        sandbox_->faults().clear_calls();
        const auto events = run_once();
        const auto r = store::get_latest_search_run();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, "failed");
        EXPECT_THAT(r->error_message.value_or(""), ::testing::HasSubstr("Telegram просит подождать 24 ч"));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().message, r->error_message.value_or(""));
    }
    for (const auto& c : sandbox_->faults().calls()) EXPECT_NE(c.method, "users.getUsers") << "asked again";
}

TEST_F(SearchSandbox, AFloodWaitAtConnectWithinTheCeilingIsWaitedOut) {
    sandbox_->faults().add(telegram_fault("users.getUsers", "FLOOD_WAIT_30", 1));
    const auto events = run_once();
    const auto r = store::get_latest_search_run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "completed") << r->error_message.value_or("");
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const app::ProcessEvent& e) {
        return e.stage == "Подключение" &&
               e.message == "Telegram просит подождать 30 секунд перед подключением";
    }));
    const auto waits = pacer_->waits();
    EXPECT_EQ(std::count(waits.begin(), waits.end(), base::Seconds(33)), 1) << "the wait and its margin";
}

TEST_F(SearchSandbox, TheEventsOfAWholeRunKeepTheirStoredForm) {
    std::ofstream(app::config_path()) << "scoring:\n  ai_batch_limit: 2\n";
    sandbox_->faults().add(telegram_fault("contacts.search", "FLOOD_WAIT_7", 1, 1));
    const auto events = run_once();
    std::vector<std::string> lines;
    std::vector<std::string> channel_run;
    const auto flush_channels = [&] {
        std::sort(channel_run.begin(), channel_run.end());
        lines.insert(lines.end(), channel_run.begin(), channel_run.end());
        channel_run.clear();
    };
    for (const auto& e : events) {
        EXPECT_EQ(e.time.size(), 19u) << e.time;
        Json j = to_json(e);
        j["time"] = "-";
        const auto line = base::dump_json(j);
        if (e.stage == "Канал" || details_json(e).value("status", "") == "batch_progress") {
            channel_run.push_back(line);
        } else {
            flush_channels();
            lines.push_back(line);
        }
    }
    flush_channels();
    const fs::path expected_file = fs::path(RUN_TEST_DATA) / "whole_run_events.jsonl";
    if (const char* record = std::getenv("ZENTRIK_RECORD_EVENTS"); record && std::string(record) == "1") {
        std::ofstream out(expected_file, std::ios::binary);
        for (const auto& l : lines) out << l << "\n";
        GTEST_SKIP() << "recorded " << expected_file;
    }
    std::ifstream in(expected_file, std::ios::binary);
    ASSERT_TRUE(in) << expected_file;
    std::vector<std::string> expected;
    for (std::string l; std::getline(in, l);) expected.push_back(l);
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(store::get_latest_search_run()->status, "completed");
}

// Asks for a stop on the first event that `matches`, from its own thread as
// the window would.
class StopWhen {
  public:
    StopWhen(run::SearchDriver& driver, std::function<bool(const app::ProcessEvent&)> matches)
        : driver_(driver),
          queue_(app::subscribe()),
          matches_(std::move(matches)),
          thread_([this] { watch(); }) {}
    ~StopWhen() {
        done_ = true;
        thread_.join();
        app::unsubscribe(queue_);
    }
    bool fired() const { return fired_; }

  private:
    void watch() {
        while (!done_) {
            auto e = queue_->get_for(std::chrono::milliseconds(5));
            if (e && !fired_ && matches_(*e)) {
                fired_ = true;
                driver_.request_stop();
            }
        }
    }
    run::SearchDriver& driver_;
    app::EventQueuePtr queue_;
    std::function<bool(const app::ProcessEvent&)> matches_;
    std::atomic<bool> done_{false};
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// Asks for a stop on the thread that logs the n-th line holding `text`, so
// the stop lands exactly there whatever the load of the machine.
class StopOnLog final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    StopOnLog(run::SearchDriver& driver, std::string text, int n)
        : driver_(driver), text_(std::move(text)), n_(n) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view line(msg.payload.data(), msg.payload.size());
        if (line.find(text_) != std::string_view::npos && ++seen_ == n_) driver_.request_stop();
    }
    void flush_() override {}

  private:
    run::SearchDriver& driver_;
    std::string text_;
    int n_;
    int seen_ = 0;
};

// The stop moments come from a seeded sequence: while the terms are expanded,
// at the k-th pause on the pacer, at the n-th channel of a batch, and while
// the leads are qualified.
TEST_F(SearchSandbox, AStopAtAnyStepLeavesNothingOfTheRunButItsSources) {
    enum Kind { Expansion, Pause, Batch, Qualification };
    std::mt19937 rng(16);
    std::vector<Kind> order = {Expansion, Pause, Batch, Qualification,
                               Expansion, Pause, Batch, Qualification};
    std::shuffle(order.begin(), order.end(), rng);
    for (int i = 0; i < static_cast<int>(order.size()); ++i) {
        const auto kind = order[static_cast<std::size_t>(i)];
        const int n = 1 + static_cast<int>(rng() % 3);
        SCOPED_TRACE("run " + std::to_string(i) + ", kind " + std::to_string(kind) + ", n " +
                     std::to_string(n));
        std::shared_ptr<StopOnLog> trigger;
        // Discovery's first line comes just before the expansion's wait.
        if (kind == Expansion)
            trigger = std::make_shared<StopOnLog>(driver_, "=== Запуск обнаружения чатов ===", 1);
        if (kind == Batch) trigger = std::make_shared<StopOnLog>(driver_, "▶ Парсинг:", n);
        if (kind == Qualification)
            trigger = std::make_shared<StopOnLog>(driver_, "=== Запуск анализа лидов ===", 1);
        if (trigger) base::add_log_sink(trigger);
        // The pacer counts its sleeps over the whole process: a fresh one per run.
        pacer_ = std::make_shared<StoppingPacer>();
        pacer_->stop_at_sleep = kind == Pause ? n : 0;
        pacer_->driver = &driver_;
        base::set_pacer(pacer_);

        const auto events = run_once();
        if (trigger) base::remove_log_sink(trigger);
        const auto r = store::get_latest_search_run();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, "stopped");
        EXPECT_EQ(r->leads_found, 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE run_id = ?", r->id), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM parse_sessions WHERE run_id = ?", r->id), 0);
        std::int64_t sources = 0;
        for (const auto& e : events)
            if (details_json(e).value("status", "") == "discovery_round_finished")
                sources = details_json(e)["totalSourcesFound"];
        EXPECT_EQ(r->sources_found, sources);
        EXPECT_FALSE(driver_.is_running());
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().stage, "Управление");
        // Where it landed.
        auto has = [&](const std::string& stage, const std::string& status) {
            return std::any_of(events.begin(), events.end(), [&](const app::ProcessEvent& e) {
                return e.stage == stage && details_json(e).value("status", "") == status;
            });
        };
        switch (kind) {
            case Expansion:
                EXPECT_FALSE(has("Поиск", "expanded"));
                break;
            case Pause:
                EXPECT_FALSE(has("Сбор", "planned"));
                break;
            case Batch:
                EXPECT_TRUE(has("Канал", "stopped"));
                break;
            case Qualification:
                EXPECT_TRUE(has("Проверка", ""));
                break;
        }
        EXPECT_FALSE(has("Готово", ""));
    }
    // The channels stayed; a run without a stop completes on them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chats WHERE chat_type = 'channel' AND id > ?", 0), 3);
    pacer_->stop_at_sleep = 0;
    run_once();
    EXPECT_EQ(store::get_latest_search_run()->status, "completed");
    EXPECT_EQ(store::get_latest_search_run()->leads_found, 8);
}

TEST_F(SearchSandbox, AStopWhileABatchWaitsOnTelegramEndsWithTheChannelsStoppedThenTheRun) {
    // Comments are never answered: the batch waits on Telegram until the stop cancels it.
    sandbox_->faults().add(sandbox::fault_from_json(
        Json{{"method", "messages.getReplies"}, {"action", "no_answer"}, {"times", 100}}));
    StopWhen watcher(driver_, [](const app::ProcessEvent& e) {
        return e.stage == "Канал" && details_json(e).value("status", "") == "started";
    });
    const auto events = run_once();
    ASSERT_TRUE(watcher.fired());
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 1].message, "Поиск остановлен");
    EXPECT_EQ(events[events.size() - 2].message, "Поиск остановлен пользователем");
    // Before them, the stopped channels of the batch, each once.
    std::size_t i = events.size() - 2;
    std::set<std::string> stopped;
    while (i > 0 && events[i - 1].stage == "Канал" &&
           details_json(events[i - 1]).value("status", "") == "stopped")
        stopped.insert(details_json(events[--i]).value("source", ""));
    EXPECT_EQ(stopped.size(), 3u);
    const auto r = store::get_latest_search_run();
    EXPECT_EQ(r->status, "stopped");
    EXPECT_EQ(r->sources_found, 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE run_id = ?", r->id), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parse_sessions WHERE run_id = ?", r->id), 0);
}

TEST_F(SearchSandbox, TelegramAndAiFaultsNeitherLoseNorDuplicateLeads) {
    struct Case {
        const char* name;
        std::function<void(SearchSandbox&)> inject;
        std::vector<double> waits_include;
        std::string telegram_outcome;  // what the sandbox's call log must show
    };
    const Case cases[] = {
        {"a flood-wait storm on the channel search",
         [](SearchSandbox& t) {
             t.sandbox_->faults().add(telegram_fault("contacts.search", "FLOOD_WAIT_30", 3));
         },
         {35},
         "FLOOD_WAIT_30"},
        {"flood waits while reading comments",
         [](SearchSandbox& t) {
             t.sandbox_->faults().add(telegram_fault("messages.getReplies", "FLOOD_WAIT_30", 2));
         },
         {33},
         "FLOOD_WAIT_30"},
        {"a dropped connection while reading posts",
         [](SearchSandbox& t) {
             auto f = sandbox::fault_from_json(
                 Json{{"method", "messages.getHistory"}, {"action", "drop"}, {"after", 1}});
             t.sandbox_->faults().add(f);
         },
         {},
         "drop"},
        {"the AI service answers 429 and 500",
         [](SearchSandbox& t) {
             t.ai_.push_fault({429, std::nullopt, {}});
             t.ai_.push_fault({500, std::nullopt, {}});
         },
         {},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = std::make_shared<StoppingPacer>();
        fresh->driver = &driver_;
        pacer_ = fresh;
        base::set_pacer(pacer_);
        sandbox_->faults().clear();
        sandbox_->faults().clear_calls();
        c.inject(*this);
        run_once();
        const auto r = store::get_latest_search_run();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, "completed") << r->error_message.value_or("");
        EXPECT_EQ(r->leads_found, count("SELECT COUNT(*) FROM leads WHERE run_id = ?", r->id));
        EXPECT_EQ(count("SELECT COUNT(DISTINCT lower(username)) FROM leads WHERE run_id = ?", r->id),
                  r->leads_found);
        EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE run_id = ? AND status = 'new'", r->id), 0);
        std::vector<double> waits;
        for (const auto& w : pacer_->waits()) waits.push_back(w.count());
        for (double w : c.waits_include)
            EXPECT_NE(std::find(waits.begin(), waits.end(), w), waits.end()) << "no wait of " << w;
        if (!c.telegram_outcome.empty()) {
            const auto calls = sandbox_->faults().calls();
            EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const sandbox::CallRecord& call) {
                return call.outcome == c.telegram_outcome;
            }));
        }
    }
}

// Runs `then` on the thread that logs the first line holding `text`.
class OnLog final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    OnLog(std::string text, std::function<void()> then) : text_(std::move(text)), then_(std::move(then)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view line(msg.payload.data(), msg.payload.size());
        if (!done_ && line.find(text_) != std::string_view::npos) {
            done_ = true;
            then_();
        }
    }
    void flush_() override {}

  private:
    std::string text_;
    std::function<void()> then_;
    bool done_ = false;
};

// Issue #24: a session revoked during the run ended "completed" with nothing
// found and no word of it.
TEST_F(SearchSandbox, ASessionRevokedDuringTheRunFailsTheRunAndSaysHowToSignIn) {
    auto sink = std::make_shared<OnLog>("Запущена техническая Telegram-сессия для чтения", [this] {
        sandbox_->faults().add(telegram_fault("*", "AUTH_KEY_UNREGISTERED", 0));
    });
    base::add_log_sink(sink);
    const auto events = run_once();
    base::remove_log_sink(sink);
    const auto r = store::get_latest_search_run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "failed");
    EXPECT_THAT(r->error_message.value_or(""), ::testing::HasSubstr("Войдите в Telegram заново"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, r->error_message.value_or(""));
    EXPECT_EQ(events.back().level, "error");
}

// Issue #24: a Telegram that went bad once the contacts were in (its answers
// damaged, or the connection dead without closing) ended "completed". The
// fault hits the session check after collection, the call every run makes
// last; the time limit it falls to is the client's own.
struct LostCase {
    const char* action;
    const char* text;  // what the run ends with, before the count it kept
};

class TelegramLost : public SearchSandbox, public ::testing::WithParamInterface<LostCase> {};

TEST_P(TelegramLost, AfterCollectionFailsTheRunNamingWhatItKept) {
    sandbox_->faults().add(sandbox::fault_from_json(
        Json{{"method", "users.getUsers"}, {"action", GetParam().action}, {"after", 1}, {"times", 0}}));
    const auto events = run_once();
    const auto r = store::get_latest_search_run();
    ASSERT_TRUE(r);
    const auto kept = count("SELECT COUNT(*) FROM leads WHERE run_id = ?", r->id);
    EXPECT_GT(kept, 0);
    EXPECT_EQ(r->status, "failed");
    EXPECT_EQ(r->error_message.value_or(""), GetParam().text + std::to_string(kept));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, r->error_message.value_or(""));
    EXPECT_EQ(events.back().level, "error");
}

constexpr const char* NOT_ANSWERING =
    "Связь с Telegram потеряна во время поиска (не отвечает). Собранные контакты сохранены: ";
INSTANTIATE_TEST_SUITE_P(
    DamagedSilentOrForgotten, TelegramLost,
    ::testing::Values(LostCase{"corrupt", NOT_ANSWERING}, LostCase{"silence", NOT_ANSWERING},
                      LostCase{
                          "transport_error",
                          "Сессия Telegram отозвана или устарела (сервер не знает ключ сессии, код -404). "
                          "Войдите в Telegram заново в настройках. Собранные контакты сохранены: "}),
    [](const ::testing::TestParamInfo<LostCase>& p) { return std::string(p.param.action); });

// Issue #24: every lead an analysis error, and the run still "completed".
TEST_F(SearchSandbox, AQualificationThatScoredNothingFailsTheRunNamingTheServicesError) {
    for (int i = 0; i < 200; ++i) {
        fake_ai::Fault f;
        f.status = 500;
        ai_.push_fault(f);
    }
    const auto events = run_once();
    const auto r = store::get_latest_search_run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "failed");
    EXPECT_THAT(r->error_message.value_or(""), ::testing::HasSubstr("ИИ-сервис не оценил"));
    EXPECT_GT(count("SELECT COUNT(*) FROM leads WHERE run_id = ? AND status = 'analysis_error'", r->id), 0)
        << "the contacts are kept";
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, r->error_message.value_or(""));
}

// Issue #24: a stop while connecting was recorded "failed" with
// "Telegram-сессия не подключена".
TEST_F(SearchSandbox, AStopWhileConnectingIsRecordedStopped) {
    sandbox_->faults().add(
        sandbox::fault_from_json(Json{{"method", "users.getUsers"}, {"action", "no_answer"}, {"times", 0}}));
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done) {
            const auto calls = sandbox_->faults().calls();
            if (std::any_of(calls.begin(), calls.end(),
                            [](const sandbox::CallRecord& c) { return c.method == "users.getUsers"; })) {
                driver_.request_stop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    run_once();
    done = true;
    stopper.join();
    const auto r = store::get_latest_search_run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "stopped") << r->error_message.value_or("");
}

}  // namespace
