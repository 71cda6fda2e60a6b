#include "discovery/search_expansion.h"

#include "base/json.h"
#include "base/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <deque>
#include <fstream>
#include <sstream>

namespace discovery {
namespace {

using Strings = std::vector<std::string>;

// Answers from a script and records every request it was given.
class ScriptedClient : public base::ChatClient {
  public:
    struct Shared {
        std::deque<std::function<std::string()>> answers;
        std::vector<base::ChatRequest> requests;
    };
    // The queue and the record live in shared state because the client itself is handed over as a
    // unique_ptr and may be gone before the test looks at the requests.
    explicit ScriptedClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::string complete(const base::ChatRequest& request) override {
        // The request is recorded before anything can throw, so failed attempts count in
        // requests.size() as well.
        shared_->requests.push_back(request);
        if (shared_->answers.empty()) throw base::AiError(base::AiErrorKind::Service, 500, "script ran out");
        auto next = std::move(shared_->answers.front());
        // The answer leaves the queue before it runs. A scripted failure is thus used up when it
        // throws, and the next attempt gets the next answer.
        shared_->answers.pop_front();
        return next();
    }
    std::vector<std::string> list_models() override { return {}; }

  private:
    std::shared_ptr<Shared> shared_;
};

struct FakeAi {
    std::shared_ptr<ScriptedClient::Shared> shared = std::make_shared<ScriptedClient::Shared>();
    std::string model = "deepseek-chat";
    int factory_calls = 0;

    FakeAi& reply(std::string text) {
        shared->answers.push_back([text] { return text; });
        return *this;
    }
    FakeAi& fail(const std::string& message, base::AiErrorKind kind = base::AiErrorKind::Service) {
        shared->answers.push_back([message, kind]() -> std::string {
            throw base::AiError(kind, kind == base::AiErrorKind::Service ? 400 : 0, message);
        });
        return *this;
    }
    AiClientFactory factory() {
        return [this] {
            ++factory_calls;
            return base::AiClientHandle{std::make_unique<ScriptedClient>(shared), model};
        };
    }
};

// Fails while the client is being made, before any request exists, which is a different path from
// a client whose complete() throws.
AiClientFactory no_key() {
    return []() -> base::AiClientHandle { throw std::runtime_error("Не указан API ключ ИИ."); };
}

TEST(HashtagVariants, CompactAndUnderscoreForms) {
    // The joined form comes first and the underscore form second. The underscore form appears only
    // if the input had an inner underscore; a blank between words gives the joined form alone.
    EXPECT_EQ(hashtag_variants("личные_границы"), (Strings{"личныеграницы", "личные_границы"}));
    EXPECT_EQ(hashtag_variants("личные границы"), Strings{"личныеграницы"});
    EXPECT_EQ(hashtag_variants("##Панические__Атаки!"), (Strings{"паническиеатаки", "панические_атаки"}));
    // Outer underscores are trimmed and the rest must have at least three letters: \"ab\" is
    // dropped here, while \"abc\" below passes.
    EXPECT_EQ(hashtag_variants("_ab_"), Strings{});
    EXPECT_EQ(hashtag_variants("_abc_"), Strings{"abc"});  // underscore form equals the compact one
    EXPECT_EQ(hashtag_variants("#"), Strings{});
    EXPECT_EQ(hashtag_variants("hr"), Strings{});
    EXPECT_EQ(compact_hashtag("Личные_Границы!"), "личные_границы");
}

TEST(BasicExpansion, KeywordsQueriesAndHashtags) {
    // The first two entries are equal once case and outer blanks are gone, so they count once, and
    // the empty one disappears. \"hr\" stays as a query but is too short for a hashtag, which
    // leaves four queries and three hashtags.
    const auto e =
        build_basic_expansion({"Психолог", " психолог ", "семейный  психолог", "коуч", "hr", ""}, "n");
    EXPECT_EQ(e.user_keywords, (Strings{"психолог", "семейный психолог", "коуч", "hr"}));
    EXPECT_EQ(e.channel_queries, e.user_keywords);
    EXPECT_EQ(e.hashtags, (Strings{"психолог", "семейныйпсихолог", "коуч"}));
    EXPECT_EQ(e.target_terms, e.user_keywords);
    ASSERT_NE(find_sources(e.hashtag_sources, "семейныйпсихолог"), nullptr);
    // A source is the keyword as normalised, with its blank, so a joined hashtag can be traced
    // back to the phrase it came from.
    EXPECT_EQ(*find_sources(e.hashtag_sources, "семейныйпсихолог"), Strings{"семейный психолог"});
    EXPECT_EQ(*find_sources(e.query_sources, "hr"), Strings{"hr"});
    EXPECT_EQ(e.generated_by, "basic");
    EXPECT_EQ(e.generation_note, "n");
    EXPECT_TRUE(e.matched_profiles.empty());
}

TEST(BasicExpansion, LimitsApplyToManyKeywords) {
    Strings many;
    // Thirty distinct keywords overrun the query and hashtag limits but not the one for target
    // terms, so all thirty survive there. The source map is cut together with the queries.
    for (int i = 0; i < 30; ++i) many.push_back("слово" + std::to_string(i));
    const auto e = build_basic_expansion(many);
    EXPECT_EQ(e.channel_queries.size(), MAX_CHANNEL_QUERIES);
    EXPECT_EQ(e.hashtags.size(), MAX_HASHTAGS);
    EXPECT_EQ(e.target_terms.size(), 30u);
    EXPECT_EQ(e.query_sources.size(), MAX_CHANNEL_QUERIES);
}

TEST(QueryAndHashtagRules, Rejections) {
    struct Case {
        const char* text;
        bool bad_query;
        bool bad_hashtag;
    };
    // The two rules are independent. \"психолог\" is refused only as a hashtag, yet passes inside
    // \"семейныйпсихолог\", so that word is compared whole, while \"какао\" and \"никак\" are
    // refused although \"как\" is just a part of them. Five words make an acceptable query and six
    // do not. Length is not judged here: \"ab\" passes both.
    const std::vector<Case> cases{
        {"как найти психолога", true, false},
        {"психолог?", true, false},
        {"один два три четыре пять шесть", true, false},
        {"один два три четыре пять", false, false},
        {"тревога", true, true},
        {"психолог", false, true},
        {"семейныйпсихолог", false, false},
        {"личные_границы", false, false},
        {"какао", false, true},
        {"никак", false, true},
        {"что делать", true, false},
        {"ab", false, false},
        {"психолог2024", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(_bad_channel_query(c.text), c.bad_query);
        EXPECT_EQ(_bad_hashtag(c.text), c.bad_hashtag);
    }
}

TEST(CleanStringList, KindsLimitsAndJunk) {
    const auto list = base::Json::parse(
        R"(["Психолог", "психолог", "x", 55, null, true, {"a": 1}, "как найти психолога", "  Семейный   психолог "])");
    // Scalars and objects become text, while null and the one-letter \"x\" are dropped. The
    // question phrase survives as Plain; as Query it would be refused.
    EXPECT_EQ(_clean_string_list(list, 60, ListKind::Plain),
              (Strings{"психолог", "55", "true", "{\"a\": 1}", "как найти психолога", "семейный психолог"}));
    // The limit counts accepted strings and not input positions: the third one, \"true\", is the
    // sixth entry of the list.
    EXPECT_EQ(_clean_string_list(list, 3, ListKind::Query), (Strings{"психолог", "55", "true"}));
    const auto tags =
        base::Json::parse(R"(["паническиеатаки", "#панические_атаки", "психолог", "личные_границы",
                                            "тревога", "ab", "семейный психолог"])");
    // Hashtags are reduced to the joined form before repeats are removed, so \"#панические_атаки\"
    // falls together with the first entry.
    EXPECT_EQ(_clean_string_list(tags, 16, ListKind::Hashtag),
              (Strings{"паническиеатаки", "личныеграницы", "семейныйпсихолог"}));
    EXPECT_TRUE(_clean_string_list(base::Json("психолог"), 16, ListKind::Plain).empty());
    base::Json huge = base::Json::array();
    for (int i = 0; i < 10000; ++i) huge.push_back("запрос " + std::to_string(i));
    EXPECT_EQ(_clean_string_list(huge, 24, ListKind::Query).size(), 24u);
}

TEST(ContextAllowedExcludes, UserNicheKeepsItsOwnTopic) {
    // \"криптовалюта\" and \"крипта\" are different strings, so the link between them is their
    // topic. Excluding the user's own niche would work against the search; the other topics stay
    // excluded.
    EXPECT_EQ(_remove_context_allowed_excludes({"криптовалюта", "ставки на спорт", "коучинг"}, {"крипта"}),
              (Strings{"ставки на спорт", "коучинг"}));
    EXPECT_EQ(_remove_context_allowed_excludes({"криптовалюта"}, {"психолог"}), Strings{"криптовалюта"});
}

TEST(ExpansionRequest, PromptMessageTemperatureAndFormat) {
    // Binary mode keeps line feeds untranslated, because the prompt is compared byte for byte.
    std::ifstream in(std::string(ZENTRIK_SOURCE_DIR) + "/tests/discovery/data/expansion_system_prompt.txt",
                     std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string golden = buffer.str();
    // An unreadable file also ends up as an empty string, and front() below must not be called on
    // one, so the test stops here.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(expansion_system_prompt(), golden);
    // 55 lines between a leading and a trailing line feed.
    EXPECT_EQ(std::count(golden.begin(), golden.end(), '\n'), 56);
    EXPECT_EQ(golden.front(), '\n');

    const auto r = build_expansion_request("deepseek-chat", {"психолог"}, true);
    EXPECT_EQ(r.model, "deepseek-chat");
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].role, "system");
    EXPECT_EQ(r.messages[1].role, "user");
    // The whole message is compared, so key order, the blanks after colons and commas, and
    // unescaped Cyrillic are part of what is checked.
    EXPECT_EQ(r.messages[1].content,
              "Сгенерируй поисковое ядро для Telegram по этим словам пользователя:\n"
              R"({"user_keywords": ["психолог"], "limits": {"channel_queries": 24, "hashtags": 16, )"
              R"("target_terms": 60}, "output_language": "ru"})");
    EXPECT_EQ(r.temperature, 0.75);
    EXPECT_TRUE(r.json_object);
    EXPECT_FALSE(r.max_tokens.has_value());
    // The temperature depends on the model name: it is left unset for gpt-5-mini and set for
    // gpt-4o.
    const auto gpt5 = build_expansion_request("gpt-5-mini", {"психолог"}, false);
    EXPECT_FALSE(gpt5.temperature.has_value());
    EXPECT_FALSE(gpt5.json_object);
    EXPECT_TRUE(build_expansion_request("gpt-4o", {}, false).temperature.has_value());
}

TEST(ReplyExtraction, FencesSurroundingTextAndFailures) {
    EXPECT_EQ(extract_reply_object("```json\n{\"a\": 1}\n```")["a"], 1);
    EXPECT_EQ(extract_reply_object("```\n{\"a\": 2}```")["a"], 2);
    // The object ends at the last brace, not the first closing one, or the nested object would be
    // cut in half.
    EXPECT_EQ(extract_reply_object("Вот карта: {\"a\": {\"b\": 3}} — готово")["a"]["b"], 3);
    EXPECT_THROW(extract_reply_object("[1, 2]"), std::runtime_error);
    EXPECT_THROW(extract_reply_object("не json"), std::runtime_error);
    // Both braces are present but in the wrong order, so a search for the first opening and last
    // closing brace yields no range.
    EXPECT_THROW(extract_reply_object("} {"), std::runtime_error);
    EXPECT_THROW(extract_reply_object(""), std::runtime_error);
    try {
        extract_reply_object("[1]");
        FAIL();
    } catch (const std::runtime_error& e) {
        // The exact text matters because expand_search_terms puts it into the note that ends up in
        // the result.
        EXPECT_STREQ(e.what(), "ИИ вернул JSON не в виде объекта");
    }
}

TEST(AiExpansion, MergesCleansAndNotes) {
    FakeAi ai;
    ai.reply(R"(```json
{"niche": "Семейная  психология", "client_profile": "пары",
 "core_queries": ["семейный психолог", "как сохранить брак", "тревога"],
 "pain_queries": ["ссоры в семье"],
 "service_queries": ["консультация психолога", "терапия пар"],
 "channel_queries": ["психология отношений"],
 "hashtags": ["семейныйпсихолог", "семейный_психолог", "психолог", "тревога", "личные_границы"],
 "target_terms": ["кризис в отношениях"],
 "exclude_terms": ["криптовалюта", "коучинг"],
 "source_priority_rules": "не список",
 "note": "  Фокус на парах. "}
```)");
    const auto e = generate_ai_search_expansion({"Психолог"}, ai.factory());
    EXPECT_EQ(e.generated_by, "ai");
    EXPECT_EQ(e.user_keywords, Strings{"психолог"});
    // The order is the model's channel queries, then core, then service queries, and the user's
    // keywords last. \"как сохранить брак\" and \"тревога\" fail the query rule, and the pain
    // query goes to target terms only.
    EXPECT_EQ(e.channel_queries, (Strings{"психология отношений", "семейный психолог",
                                          "консультация психолога", "терапия пар", "психолог"}));
    // The underscore spelling repeats the first tag, and \"психолог\" and \"тревога\" are refused
    // as hashtags, so two of five remain.
    EXPECT_EQ(e.hashtags, (Strings{"семейныйпсихолог", "личныеграницы"}));
    EXPECT_EQ(e.target_terms, (Strings{"кризис в отношениях", "семейный психолог", "ссоры в семье",
                                       "консультация психолога", "терапия пар", "психолог"}));
    EXPECT_EQ(e.matched_profiles, Strings{"семейная психология"});
    EXPECT_EQ(e.generation_note, "семейная психология. Фокус на парах. Стоп-темы: криптовалюта, коучинг");
    // Strings proposed by the model have no keyword of their own, so they are credited to what the
    // user typed.
    for (const auto& q : e.channel_queries)
        EXPECT_EQ(*find_sources(e.query_sources, q), Strings{"психолог"}) << q;
    for (const auto& h : e.hashtags) EXPECT_EQ(*find_sources(e.hashtag_sources, h), Strings{"психолог"}) << h;

    ASSERT_EQ(ai.shared->requests.size(), 1u);
    EXPECT_TRUE(ai.shared->requests[0].json_object);
}

TEST(AiExpansion, EmptyModelListsFallBackToTheBasicMap) {
    FakeAi ai;
    // The only query is refused as a question and hashtags is not a list, so both come out empty
    // and the user's phrase has to fill them.
    ai.reply(R"({"channel_queries": ["как найти психолога?"], "hashtags": 7})");
    const auto e = generate_ai_search_expansion({"семейный психолог"}, ai.factory());
    EXPECT_EQ(e.channel_queries, Strings{"семейный психолог"});
    EXPECT_EQ(e.hashtags, Strings{"семейныйпсихолог"});
    EXPECT_EQ(e.target_terms, Strings{"семейный психолог"});
    EXPECT_EQ(e.generation_note, "");
    EXPECT_TRUE(e.matched_profiles.empty());
}

TEST(AiExpansion, FullModelListLeavesNoRoomForUserKeywordsAndNoteIsCut) {
    base::Json reply;
    for (int i = 0; i < 30; ++i) reply["channel_queries"].push_back("канал номер " + std::to_string(i));
    for (int i = 0; i < 50; ++i) reply["exclude_terms"].push_back("стоп" + std::to_string(i));
    reply["note"] = std::string(3000, 'x');
    FakeAi ai;
    ai.reply(base::dump_json(reply));
    const auto e = generate_ai_search_expansion({"психолог"}, ai.factory());
    EXPECT_EQ(e.channel_queries.size(), 24u);
    // User keywords are appended after the model's queries, so 30 proposals take all 24 places
    // before \"психолог\" is reached.
    EXPECT_EQ(std::count(e.channel_queries.begin(), e.channel_queries.end(), "психолог"), 0);
    EXPECT_EQ(e.target_terms, Strings{"психолог"});
    EXPECT_EQ(e.generation_note.size(), 1000u);
}

TEST(AiExpansion, SecondAttemptGoesWithoutJsonFormat) {
    FakeAi ai;
    ai.model = "gpt-5";
    ai.fail("response_format unsupported").reply(R"({"niche": "психология"})");
    const auto e = generate_ai_search_expansion({"психолог"}, ai.factory());
    EXPECT_EQ(e.generated_by, "ai");
    ASSERT_EQ(ai.shared->requests.size(), 2u);
    EXPECT_TRUE(ai.shared->requests[0].json_object);
    EXPECT_FALSE(ai.shared->requests[1].json_object);
    EXPECT_FALSE(ai.shared->requests[1].temperature.has_value());
    // The retry drops the JSON format but must ask the same question.
    EXPECT_EQ(ai.shared->requests[0].messages[1].content, ai.shared->requests[1].messages[1].content);
}

TEST(ExpandSearchTerms, NeverFailsAndRecordsWhy) {
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    base::add_log_sink(sink);

    struct Case {
        const char* name;
        std::function<void(FakeAi&)> script;
        bool use_ai;
        std::string note_start;
        std::string generated_by;
        std::size_t requests;
    };
    const std::vector<Case> cases{
        {"a JSON list", [](FakeAi& a) { a.reply("[1]"); }, true,
         "ИИ-генерация недоступна: ИИ вернул JSON не в виде объекта", "basic", 1},
        {"two failed attempts", [](FakeAi& a) { a.fail("первый").fail("второй отказ"); }, true,
         "ИИ-генерация недоступна: второй отказ", "basic", 2},
        // Issue #24: a hanging service was waited out twice.
        {"one time-out is enough",
         [](FakeAi& a) { a.fail("ИИ-сервис не ответил вовремя", base::AiErrorKind::Timeout).reply("{}"); },
         true, "ИИ-генерация недоступна: ИИ-сервис не ответил вовремя", "basic", 1},
        {"not JSON", [](FakeAi& a) { a.reply("извините"); }, true, "ИИ-генерация недоступна: ", "basic", 1},
        {"AI switched off", [](FakeAi& a) { a.reply("{}"); }, false, "", "basic", 0},
        {"a good reply", [](FakeAi& a) { a.reply(R"({"note": "ок"})"); }, true, "ок", "ai", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAi ai;
        c.script(ai);
        const auto e = expand_search_terms({"психолог"}, ai.factory(), c.use_ai);
        EXPECT_EQ(e.generated_by, c.generated_by);
        EXPECT_EQ(e.generation_note.rfind(c.note_start, 0), 0u) << e.generation_note;
        EXPECT_EQ(ai.shared->requests.size(), c.requests);
        EXPECT_EQ(e.channel_queries, Strings{"психолог"});
    }
    const auto e = expand_search_terms({"психолог"}, no_key());
    EXPECT_EQ(e.generation_note, "ИИ-генерация недоступна: Не указан API ключ ИИ.");
    EXPECT_NE(log.str().find("Не удалось сгенерировать поисковое ядро через ИИ: Не указан API ключ ИИ."),
              std::string::npos);

    FakeAi untouched;
    const auto empty = expand_search_terms({}, untouched.factory());
    EXPECT_TRUE(empty.channel_queries.empty());
    EXPECT_EQ(empty.generated_by, "basic");
    EXPECT_EQ(untouched.factory_calls, 0);
    base::remove_log_sink(sink);
}

}  // namespace
}  // namespace discovery
