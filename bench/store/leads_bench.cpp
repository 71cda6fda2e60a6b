// Lead store at scale: inserts a million leads over 200 runs through
// create_lead, then times the lookups that must stay fast at that size: the
// duplicate checks of create_lead, get_reusable_lead_analysis and the run
// counters. The peer is the same reuse lookup with its index dropped.
//
//   bench_store_leads [--leads N] [--runs R] [--db FILE] [--without-run-counts] [--with-covering-index]
//
// The two switches measure the insert cost of what keeps the history's counts
// fast: --without-run-counts drops the triggers that keep them per run,
// --with-covering-index adds the (run_id, score, username) index that would
// be the other way to count them.
#include "base/json.h"
#include "base/log.h"
#include "store/db.h"
#include "store/records.h"
#include "store/runs.h"

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The person found as the k-th lead of a run: distinct within the run, and
// shared with other runs so that reuse has earlier results to find.
std::int64_t person(std::int64_t run_index, std::int64_t k) {
    return (run_index * 7919 + k) % 400000 + 1;
}

store::LeadFields lead_for(std::int64_t run_id, std::int64_t run_index, std::int64_t k) {
    const auto user = person(run_index, k);
    store::LeadFields f;
    f.telegram_user_id = user;
    f.username = "user_" + std::to_string(user);
    f.full_name = "Пользователь " + std::to_string(user);
    f.chat_id = user % 1000 + 1;
    f.run_id = run_id;
    f.source = user % 10 == 0 ? store::SOURCE_CHANNEL_ADMIN : store::SOURCE_CHANNEL_COMMENT;
    f.message_text = "Подскажите, как справиться с тревогой, пишу уже " + std::to_string(user % 97) + " день";
    f.message_context = base::dump_json({{"post_id", user % 5000}, {"comments", user % 40}});
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t total = 1000000, runs = 200;
    bool without_run_counts = false, with_covering_index = false;
    std::filesystem::path db =
        std::filesystem::temp_directory_path() / ("zk_bench_leads_" + std::to_string(::getpid()) + ".db");
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--without-run-counts"))
            without_run_counts = true;
        else if (!std::strcmp(argv[i], "--with-covering-index"))
            with_covering_index = true;
        else if (!std::strcmp(argv[i], "--leads") && has_value)
            total = std::stoll(argv[++i]);
        else if (!std::strcmp(argv[i], "--runs") && has_value)
            runs = std::stoll(argv[++i]);
        else if (!std::strcmp(argv[i], "--db") && has_value)
            db = argv[++i];
    }
    const auto per_run = total / runs;
    base::logger().set_level(spdlog::level::warn);  // a log line per lead would measure the log
    store::init_db(db);
    if (without_run_counts || with_covering_index) {
        auto s = store::get_session();
        if (without_run_counts)
            s->exec(
                "DROP TRIGGER tr_leads_run_counts_insert; DROP TRIGGER tr_leads_run_counts_delete;"
                " DROP TRIGGER tr_leads_run_counts_update");
        if (with_covering_index)
            s->exec("CREATE INDEX ix_leads_run_score_username ON leads (run_id, score, username)");
        s.commit();
    }
    std::printf("kept run counts: %s, covering index: %s\n", without_run_counts ? "no" : "yes",
                with_covering_index ? "yes" : "no");
    std::printf("database %s, %lld leads over %lld runs (%lld per run)\n", db.c_str(),
                static_cast<long long>(per_run * runs), static_cast<long long>(runs),
                static_cast<long long>(per_run));

    std::vector<std::int64_t> run_ids;
    auto t0 = Clock::now();
    auto chunk = Clock::now();
    std::int64_t stored = 0;
    for (std::int64_t r = 0; r < runs; ++r) {
        run_ids.push_back(store::create_search_run(std::vector<std::string>{"тревога"}, "bench").id);
        for (std::int64_t k = 0; k < per_run; ++k) {
            if (store::create_lead(lead_for(run_ids.back(), r, k))) ++stored;
            if (stored % 100000 == 0 && stored > 0) {
                std::printf("  %8lld leads: %8.0f inserts/s over the last 100000\n",
                            static_cast<long long>(stored), 100000 / seconds_since(chunk));
                std::fflush(stdout);
                chunk = Clock::now();
            }
        }
    }
    const double insert_s = seconds_since(t0);
    std::printf("create_lead (new leads):        %8.0f inserts/s (%lld in %.1f s)\n", stored / insert_s,
                static_cast<long long>(stored), insert_s);

    // Duplicates at full size: the same finds again, refused by the checks.
    t0 = Clock::now();
    const int dup_n = 20000;
    int refused = 0;
    for (int i = 0; i < dup_n; ++i) {
        const auto r = i % runs;
        if (!store::create_lead(lead_for(run_ids[static_cast<std::size_t>(r)], r, i % per_run))) ++refused;
    }
    std::printf("create_lead (duplicate in run): %8.1f us per call (%d of %d refused)\n",
                seconds_since(t0) * 1e6 / dup_n, refused, dup_n);
    t0 = Clock::now();
    int runless_refused = 0;
    for (int i = 0; i < dup_n; ++i) {
        auto f = lead_for(0, i % runs, i % per_run);
        f.run_id.reset();
        if (!store::create_lead(f)) ++runless_refused;
    }
    std::printf("create_lead (run-less check):   %8.1f us per call (%d of %d refused)\n",
                seconds_since(t0) * 1e6 / dup_n, runless_refused, dup_n);

    // A third of the leads carry an analysis of version 1.
    t0 = Clock::now();
    std::int64_t scored = 0;
    {
        auto s = store::get_session();
        scored = s->execute(
            "UPDATE leads SET score = id % 100, analysis_version = 1, status = 'queued' WHERE id % 3 = 0");
        s.commit();
    }
    std::printf("score update (one statement):   %8.2f us per lead (%lld leads)\n",
                seconds_since(t0) * 1e6 / static_cast<double>(scored), static_cast<long long>(scored));
    std::mt19937_64 rng(1);
    const auto max_id = [&] {
        auto c = store::open_read_only();
        return c.scalar_int("SELECT MAX(id) FROM leads");
    }();
    auto time_reuse = [&](int n) {
        int found = 0;
        const auto t = Clock::now();
        for (int i = 0; i < n; ++i)
            if (store::get_reusable_lead_analysis(
                    static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(max_id)) + 1, 1))
                ++found;
        return std::pair{seconds_since(t) * 1e6 / n, found};
    };
    const auto [reuse_us, reuse_found] = time_reuse(5000);
    std::printf("get_reusable_lead_analysis:     %8.1f us per call (%d of 5000 found a result)\n", reuse_us,
                reuse_found);

    t0 = Clock::now();
    {
        auto s = store::get_session();
        for (const auto id : run_ids) store::refresh_run_counts(s.conn(), id);
        s.commit();
    }
    std::printf("_refresh_run_counts:            %8.1f us per run\n", seconds_since(t0) * 1e6 / runs);
    t0 = Clock::now();
    for (const auto id : run_ids) store::finish_search_run(id, store::RUN_COMPLETED);
    std::printf("finish_search_run:              %8.1f us per run\n", seconds_since(t0) * 1e6 / runs);
    t0 = Clock::now();
    std::int64_t contacts = 0;
    for (const auto id : run_ids) contacts += store::count_run_contacts(id);
    std::printf("count_run_contacts:             %8.1f us per run (%lld contacts)\n",
                seconds_since(t0) * 1e6 / runs, static_cast<long long>(contacts));

    // The peer: the same reuse lookup without the (user, chat, source) index.
    {
        auto s = store::get_session();
        s->exec("DROP INDEX ix_leads_user_chat_source");
        s.commit();
    }
    const auto [peer_us, peer_found] = time_reuse(20);
    std::printf("peer: reuse without its index:  %8.1f us per call (%d of 20 found); ratio %.0fx\n", peer_us,
                peer_found, peer_us / reuse_us);

    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix, ec);
    return 0;
}
