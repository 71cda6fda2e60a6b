// Classification of realistic candidates against the filter terms of a full
// expansion, and the final selection over a full pool.
//   build/release/bin/discovery_bench
#include "discovery/candidates.h"
#include "discovery/search_expansion.h"
#include "discovery/source_filter.h"

#include "base/text.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using discovery::ChannelCandidate;
using Strings = std::vector<std::string>;

// Mixes Cyrillic with punctuation, emoji, hashtags and digits, so the text code meets multi-byte
// characters and word edges of several kinds. Repeated entries weight the draw: "на" stands here
// three times and is picked three times as often as a word listed once.
const Strings WORDS{"сегодня",
                    "поговорим",
                    "о",
                    "том",
                    "как",
                    "справляться",
                    "с",
                    "тревогой",
                    "и",
                    "страхом",
                    "когда",
                    "кажется",
                    "что",
                    "ничего",
                    "не",
                    "получается",
                    "Многие",
                    "мои",
                    "клиенты",
                    "рассказывают",
                    "про",
                    "бессонницу",
                    "усталость",
                    "раздражение",
                    "в",
                    "отношениях",
                    "с",
                    "партнером",
                    "детьми",
                    "родителями",
                    "Записаться",
                    "на",
                    "консультацию",
                    "можно",
                    "в",
                    "личных",
                    "сообщениях",
                    "Работаю",
                    "онлайн",
                    "по",
                    "всему",
                    "миру",
                    "Опыт",
                    "10",
                    "лет",
                    "КПТ",
                    "гештальт",
                    "схема-терапия",
                    "—",
                    "«подробнее»",
                    "👇",
                    "✨",
                    "эмоции",
                    "границы",
                    "самооценка",
                    "выгорание",
                    "на",
                    "работе",
                    "депрессия",
                    "пары",
                    "семья",
                    "развод",
                    "ссоры",
                    "ребенок",
                    "подросток",
                    "школа",
                    "упражнение",
                    "дыхание",
                    "медитация",
                    "чек-лист",
                    "бесплатный",
                    "эфир",
                    "вопрос-ответ",
                    "психология",
                    "терапия",
                    "сессия",
                    "запрос",
                    "Telegram",
                    "онлайн-курс",
                    "марафон",
                    "отзывы",
                    "ответы",
                    "на",
                    "вопросы",
                    "подписчиков",
                    "#психология",
                    "#тревога",
                    "новости",
                    "скидка",
                    "20%",
                    "до",
                    "пятницы",
                    "!",
                    "?",
                    ",",
                    "."};

// Joins random words with spaces until the text is long enough, then cuts the overshoot, which may
// split the last word. For 10 characters, "сегодня" gives 7, the space 8 and "как" 11, so the
// result is "сегодня ка".
std::string prose(std::mt19937& rng, std::size_t chars) {
    // Both bounds are inclusive, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, WORDS.size() - 1);
    std::string s;
    std::size_t n = 0;
    while (n < chars) {
        if (!s.empty()) {
            s += ' ';
            ++n;
        }
        const std::string& w = WORDS[pick(rng)];
        s += w;
        // Counted apart from s.size(), which gives bytes and would count a Cyrillic letter twice.
        n += base::length(w);
    }
    return base::cut(s, chars);
}

// Builds the lists by combining stems with endings: 6 by 4 gives 24 channel queries and 15 by 4
// gives 60 target terms. With 16 hashtags and 3 keywords, 103 entries go into the filter terms.
discovery::SearchExpansion full_expansion() {
    discovery::SearchExpansion e;
    e.user_keywords = {"психолог", "семейный психолог", "тревога"};
    const Strings q1{"психолог",         "психотерапевт",   "семейный психолог",
                     "детский психолог", "психолог онлайн", "клинический психолог"};
    // The empty ending keeps the bare stem; the others bring their own leading space, so
    // "психолог" also becomes "психолог москва".
    const Strings q2{"", " москва", " отзывы", " консультации"};
    for (const auto& a : q1)
        for (const auto& b : q2) e.channel_queries.push_back(a + b);
    // Written without the # sign and without spaces, some with underscores, so they differ in
    // shape from the phrases in the other lists.
    e.hashtags = {"паническиеатаки", "личныеграницы", "семейныйпсихолог", "психологонлайн",
                  "тревожность",     "психотерапия",  "самооценка_и_я",   "выгорание_на_работе",
                  "детскийпсихолог", "отношенияпары", "кпт_терапия",      "гештальттерапия",
                  "психологиядетей", "страхиифобии",  "депрессияпомощь",  "эмоциональноевыгорание"};
    const Strings t1{"тревога",
                     "панические атаки",
                     "выгорание",
                     "депрессия",
                     "самооценка",
                     "личные границы",
                     "кризис в отношениях",
                     "развод",
                     "ссоры с партнером",
                     "детские истерики",
                     "подростковый возраст",
                     "страх",
                     "фобия",
                     "бессонница",
                     "апатия"};
    const Strings t2{"", " помощь", " консультация", " как справиться"};
    for (const auto& a : t1)
        for (const auto& b : t2) e.target_terms.push_back(a + b);
    return e;
}

// Owns its texts. The classifier is given a pointer to posts, so a source has to stay alive during
// the call.
struct Source {
    std::string title;
    std::string username;
    std::string description;
    Strings posts;
};

std::vector<Source> sources() {
    // The fixed seed gives the same texts on each run with the same standard library, which keeps
    // timings comparable.
    std::mt19937 rng(42);
    // Titles on the topic stand beside unrelated ones, so the classifier does not see just one
    // kind of source.
    const Strings titles{"Психолог Анна | тревога и границы",
                         "Мама на грани",
                         "Daily Motivation",
                         "Семейный психолог Ирина",
                         "Крипто сигналы 💰",
                         "Заметки терапевта",
                         "Night Hot Vibes",
                         "Жизнь без паники",
                         "Психология отношений",
                         "Новости Москвы"};
    std::vector<Source> out;
    for (int i = 0; i < 64; ++i) {
        Source s;
        // Ten titles serve 64 sources in turn, so sources 0 and 10 share one while their usernames
        // and texts differ.
        s.title = titles[static_cast<std::size_t>(i) % titles.size()];
        s.username = "channel_user" + std::to_string(i);
        s.description = prose(rng, 500);
        // Eight posts of 600 characters and a description of 500 make 5,300 characters of text per
        // source.
        for (int p = 0; p < 8; ++p) s.posts.push_back(prose(rng, 600));
        out.push_back(std::move(s));
    }
    return out;
}

void BM_ClassifySource(benchmark::State& state) {
    const auto e = full_expansion();
    // Built once before the loop, so preparing the terms is not part of the time for a source.
    const auto terms =
        discovery::build_filter_terms({e.target_terms, e.channel_queries, e.hashtags, e.user_keywords});
    const auto all = sources();
    std::size_t i = 0;
    for (auto _ : state) {
        // Goes through the sources in a circle: round 64 is back at source 0. This averages over
        // different texts instead of timing a single one.
        const Source& s = all[i++ % all.size()];
        auto d = discovery::classify_source({.title = s.title,
                                             .username = s.username,
                                             .description = s.description,
                                             .posts = &s.posts,
                                             .members_count = 1500},
                                            terms);
        benchmark::DoNotOptimize(d);
    }
    // One source per round, so the items per second reported are sources classified per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Shown beside the time, so results can be compared knowing how long the term list was.
    state.counters["filter_terms"] = static_cast<double>(terms.size());
}
BENCHMARK(BM_ClassifySource);

void BM_SelectSourceCandidates(benchmark::State& state) {
    // A seed of its own, so the pool does not change when the source texts do.
    std::mt19937 rng(5);
    discovery::CandidatePool pool;
    discovery::Buckets buckets;
    // The names must match those built in the loop below, where numbers from 0 to 39 are drawn.
    for (int b = 0; b < 40; ++b) buckets.add_bucket("запрос " + std::to_string(b));
    std::uniform_int_distribution<int> status(0, 9);
    std::uniform_int_distribution<int> small(0, 300);
    std::uniform_int_distribution<int> bucket(0, 39);
    for (std::int64_t id = 1; id <= 500; ++id) {
        // The numbers are drawn in a fixed order from one generator, so adding or moving a draw
        // changes all the later candidates.
        ChannelCandidate c;
        c.telegram_id = id * 7919;
        // Only 301 numbers are possible for 500 candidates, so some titles are certain to repeat.
        c.title = "Канал номер " + std::to_string(small(rng));
        c.members_count = small(rng) * 100;
        c.activity_score = small(rng);
        c.max_post_replies = small(rng);
        c.posts_with_replies = small(rng) % 8;
        discovery::SourceDecision d;
        const int s = status(rng);
        // Draws 0 to 3 are taken, 4 to 7 go to the reserve, 8 and 9 are dropped: about 40, 40 and
        // 20 percent of the pool.
        d.status = s < 4 ? "take" : s < 8 ? "reserve" : "drop";
        // With these draws, taken sources score 88 to 91 and reserves 56 to 59, so the two groups
        // never overlap.
        d.score = d.status == "take" ? 88 + s : d.status == "reserve" ? 52 + s : 0;
        // Draws 4, 5, 6 and 7 give ranks 2, 3, 1 and 2, so the middle rank comes up twice as
        // often; 0 marks a source outside the reserve.
        d.reserve_rank = d.status == "reserve" ? 1 + s % 3 : 0;
        d.reserve_level = d.reserve_rank == 1   ? "Высокий"
                          : d.reserve_rank == 2 ? "Средний"
                          : d.reserve_rank == 3 ? "Слабый"
                                                : "";
        c.decision = d;
        // The candidate is moved away here, so the lines below compute its id again instead of
        // reading it from c.
        pool.insert(std::move(c));
        // A candidate is added one to three times: id 3 once, id 4 twice, id 5 three times. The
        // buckets are drawn independently, so the same one can come up twice.
        for (int k = 0; k <= static_cast<int>(id % 3); ++k)
            buckets.add("запрос " + std::to_string(bucket(rng)), id * 7919);
    }
    for (auto _ : state) {
        // About 400 of the 500 candidates are expected to be taken or in reserve, more than the
        // 300 asked for, so the selection has to choose.
        auto result = discovery::select_source_candidates(pool, buckets, 300);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SelectSourceCandidates)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main and runs the benchmarks registered above.
BENCHMARK_MAIN();
