// classify_source against a plain Python rendering of the same rules
// (bench/peers/classify_source.py), on the same realistic candidates and
// filter terms of a full expansion. Every decision of the peer is checked
// against ours field by field, then the times are compared pair by pair: one
// round of ours and the peer's process right after it.
//
//   classify_peer_bench [--pairs N] [--only ours]   (ours: our times alone, for profiling)
#include "base/json.h"
#include "base/text.h"
#include "discovery/source_filter.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr const char* PYTHON = "/usr/bin/python3";
constexpr int ROUNDS = 5;

const Strings WORDS{"сегодня",    "поговорим",   "о",          "том",
                    "как",        "справляться", "с",          "тревогой",
                    "и",          "страхом",     "когда",      "кажется",
                    "что",        "ничего",      "не",         "получается",
                    "Многие",     "мои",         "клиенты",    "рассказывают",
                    "про",        "бессонницу",  "усталость",  "раздражение",
                    "в",          "отношениях",  "партнером",  "детьми",
                    "родителями", "Записаться",  "на",         "консультацию",
                    "можно",      "личных",      "сообщениях", "Принимаю",
                    "онлайн",     "по",          "всему",      "миру",
                    "пятницы",    "!",           "?",          ",",
                    ".",          "#психология", "Ёлка",       "семья",
                    "🌿",          "😘",           "семье",      "family"};

std::string prose(std::mt19937& rng, std::size_t chars) {
    std::uniform_int_distribution<std::size_t> pick(0, WORDS.size() - 1);
    std::string s;
    std::size_t n = 0;
    while (n < chars) {
        if (!s.empty()) {
            s += (rng() % 17 == 0) ? "\n" : " ";
            ++n;
        }
        const std::string& w = WORDS[pick(rng)];
        s += w;
        n += base::length(w);
    }
    return base::cut(s, chars);
}

struct Groups {
    Strings targets, queries, hashtags, keywords;
};

Groups full_expansion() {
    Groups g;
    g.keywords = {"психолог", "семейный психолог", "тревога"};
    for (const auto& a : Strings{"психолог", "психотерапевт", "семейный психолог", "детский психолог",
                                 "психолог онлайн", "family psychologist"})
        for (const auto& b : Strings{"", " москва", " отзывы", " консультации"}) g.queries.push_back(a + b);
    g.hashtags = {"#паническиеатаки", "личныеграницы", "семейныйпсихолог", "психологонлайн",
                  "тревожность",      "психотерапия",  "самооценка_и_я",   "выгорание_на_работе",
                  "детскийпсихолог",  "отношенияпары", "кпт_терапия",      "гештальттерапия",
                  "психологиядетей",  "страхиифобии",  "депрессияпомощь"};
    for (const auto& a :
         Strings{"тревога", "панические атаки", "выгорание", "депрессия", "самооценка", "личные границы",
                 "кризис в отношениях", "развод", "ссоры с партнером", "детские истерики",
                 "подростковый возраст", "страх", "фобия", "бессонница", "работа с тревогой"})
        for (const auto& b : Strings{"", " помощь", " консультация", " как справиться"})
            g.targets.push_back(a + b);
    return g;
}

struct Candidate {
    std::string title, username, description;
    Strings posts;
    long long members = 0;
};

// What channel search and hashtag search bring: niche channels, look-alikes
// off topic, crypto and news, bait profiles, empty ones.
std::vector<Candidate> candidates() {
    std::mt19937 rng(42);
    const Strings titles{"Психолог Анна | тревога и границы",
                         "Мама на грани",
                         "Daily Motivation",
                         "Семейный психолог Ирина",
                         "Крипто сигналы 💰 трейдинг",
                         "Заметки терапевта",
                         "Night Hot Vibes 💋",
                         "Жизнь без паники",
                         "Психология отношений",
                         "Новости Москвы 24",
                         "Late night kiss",
                         "Family Psychologist Blog",
                         "Вакансии психологов",
                         "",
                         "Знакомства 18+",
                         "Юмор и мемы"};
    const Strings users{"psy_anna",
                        "mama_na_grani",
                        "dailymotivation",
                        "familypsychologist",
                        "cryptosignals",
                        "therapist_notes",
                        "hotnight",
                        "bezpaniki",
                        "psyrelations",
                        "news_msk",
                        "kissmelate",
                        "annasmithsonia77",
                        "",
                        "psy_jobs",
                        "dating_night",
                        "memes"};
    std::vector<Candidate> out;
    for (int i = 0; i < 96; ++i) {
        Candidate c;
        c.title = titles[static_cast<std::size_t>(i) % titles.size()];
        c.username = users[static_cast<std::size_t>(i * 7) % users.size()];
        c.description = i % 9 == 8 ? "" : prose(rng, 150 + static_cast<std::size_t>(rng() % 450));
        if (i % 11 == 3) c.description += " Бесплатная консультация психолога";
        if (i % 13 == 5) c.description += " 🍑🍆";
        if (i % 7 == 2) c.description += " Последние новости, скидки и ставки";
        const int posts = static_cast<int>(rng() % 10);
        for (int p = 0; p < posts; ++p)
            c.posts.push_back(prose(rng, 100 + static_cast<std::size_t>(rng() % 700)));
        c.members = i % 3 == 0 ? 500 : 1000 + static_cast<long long>(rng() % 50000);
        out.push_back(std::move(c));
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

base::Json decision_json(const discovery::SourceDecision& d) {
    return {{"status", d.status},
            {"score", d.score},
            {"reason", d.reason},
            {"reserve_level", d.reserve_level},
            {"reserve_rank", d.reserve_rank},
            {"adult_level", d.adult_level},
            {"adult_reasons", d.adult_reasons},
            {"stop_topics", d.stop_topics},
            {"title_matches", d.title_matches},
            {"username_matches", d.username_matches},
            {"description_matches", d.description_matches},
            {"post_matches", d.post_matches}};
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 5;
    bool ours_only = false;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--pairs")) pairs = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--only")) ours_only = !std::strcmp(argv[i + 1], "ours");
    }
    const Groups g = full_expansion();
    const auto terms = discovery::build_filter_terms({g.targets, g.queries, g.hashtags, g.keywords});
    const auto all = candidates();

    std::vector<discovery::SourceDecision> ours_decisions;
    auto classify_all = [&] {
        ours_decisions.clear();
        for (const auto& c : all)
            ours_decisions.push_back(discovery::classify_source({.title = c.title,
                                                                 .username = c.username,
                                                                 .description = c.description,
                                                                 .posts = &c.posts,
                                                                 .members_count = c.members},
                                                                terms));
    };
    base::Json cases = {{"groups", {g.targets, g.queries, g.hashtags, g.keywords}},
                        {"candidates", base::Json::array()}};
    for (const auto& c : all)
        cases["candidates"].push_back({{"title", c.title},
                                       {"username", c.username},
                                       {"description", c.description},
                                       {"posts", c.posts},
                                       {"members_count", c.members}});
    const fs::path file =
        fs::temp_directory_path() / ("zk_classify_peer_" + std::to_string(::getpid()) + ".json");
    std::ofstream(file) << base::dump_json(cases);
    const std::string cmd = std::string(PYTHON) + " '" + ZENTRIK_SOURCE_DIR +
                            "/bench/peers/classify_source.py' '" + file.string() + "' " +
                            std::to_string(ROUNDS);

    std::vector<double> ours, peer, ratio;
    std::size_t checked = 0, differing = 0;
    for (int p = 0; p < pairs; ++p) {
        // Enough repetitions that a round of ours lasts a few milliseconds.
        std::vector<double> rounds;
        for (int r = 0; r < ROUNDS; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int k = 0; k < 20; ++k) classify_all();
            rounds.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                (20.0 * static_cast<double>(all.size())));
        }
        const double mine = median(rounds);
        if (ours_only) {
            ours.push_back(mine);
            continue;
        }
        std::string out;
        if (FILE* pipe = popen(cmd.c_str(), "r")) {
            char buf[65536];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
            if (pclose(pipe) != 0) out.clear();
        }
        if (out.empty()) {
            std::fprintf(stderr, "the Python model did not run (%s)\n", PYTHON);
            fs::remove(file);
            return 1;
        }
        const base::Json result = base::parse_json(out);
        if (p == 0) {
            if (result["filter_terms"].get<std::size_t>() != terms.size())
                std::printf("filter terms differ: ours %zu, model %zu\n", terms.size(),
                            result["filter_terms"].get<std::size_t>());
            for (std::size_t i = 0; i < all.size(); ++i) {
                ++checked;
                const base::Json mine_json = decision_json(ours_decisions[i]);
                if (mine_json != result["decisions"][i]) {
                    if (++differing <= 5)
                        std::printf("candidate %zu differs:\n  ours  %s\n  model %s\n", i,
                                    base::dump_json(mine_json).c_str(),
                                    base::dump_json(result["decisions"][i]).c_str());
                }
            }
        }
        const double theirs = result["us_per_candidate"].get<double>();
        ours.push_back(mine);
        peer.push_back(theirs);
        ratio.push_back(theirs / mine);
    }
    fs::remove(file);
    if (ours_only) {
        std::printf("classify_source alone, %d rounds: %.2f us per candidate (%.2f-%.2f)\n", pairs,
                    median(ours), *std::min_element(ours.begin(), ours.end()),
                    *std::max_element(ours.begin(), ours.end()));
        return 0;
    }
    std::size_t takes = 0, reserves = 0;
    for (const auto& d : ours_decisions) {
        takes += d.is_take();
        reserves += d.is_reserve();
    }
    std::map<std::string, int> reasons;
    for (const auto& d : ours_decisions) ++reasons[d.reason.substr(0, 120)];
    for (const auto& [r, n] : reasons) std::printf("  %3d  %s\n", n, r.c_str());
    const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("classify_source on %zu candidates (%zu take, %zu reserve), %zu filter terms, %d pairs\n",
                all.size(), takes, reserves, terms.size(), pairs);
    std::printf("  decisions checked against the model: %zu, differing: %zu\n", checked, differing);
    std::printf("  ours                 %10.2f us per candidate\n", median(ours));
    std::printf("  Python model         %10.2f us per candidate\n", median(peer));
    std::printf("  model / ours         %10.1fx (%.1f-%.1f)  goal >= 500x: %s\n", median(ratio), *lo, *hi,
                median(ratio) >= 500 ? "met" : "NOT MET");
    return differing == 0 ? 0 : 2;
}
