/*
 * Checks lead scoring from the request to the saved fields with fixed inputs and no model call. A
 * lead is either settled by local_decision or described to the model by scoring_user_message,
 * whose reply parse_scoring_answer turns into results. Raw scores from both paths come under the
 * same guardrails, which lower a score the comment does not support, and analysis_fields then
 * turns a result into values to store, using a threshold the caller passes. The case tables run
 * under SCOPED_TRACE, so a failure names its case.
 */
#include "scoring/lead_scoring.h"

#include "base/json.h"

#include <gtest/gtest.h>

namespace scoring {
namespace {

ScoringLead lead(std::int64_t id, std::string text, std::string source = "channel_comment") {
    ScoringLead l;
    l.id = id;
    l.source = std::move(source);
    l.username = "user" + std::to_string(id);
    l.message_text = std::move(text);
    return l;
}

// Builds one model result as it looks after JSON parsing. The reason is fixed at "причина", so a
// note the guardrails put before it shows up in a plain string comparison.
base::Json raw(int score, const char* signal, const char* target, const std::string& quote) {
    return base::Json{{"score", score},
                      {"signal", signal},
                      {"request_target", target},
                      {"evidence_quote", quote},
                      {"reason", "причина"}};
}

TEST(LocalDecision, DecidesEmptyCommentsAndBareReactionsOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<int> score;  // nothing: goes to the model
        const char* signal;
    };
    // Seven letters and 34 marks make 41 code points. A letter takes two bytes in UTF-8 but "!"
    // takes one, so dropping the last byte for the 40-character case removes one code point and
    // splits no letter.
    const std::string long_reaction = "Спасибо" + std::string(34, '!');  // 41 code points
    const Case cases[] = {
        {"thanks", "Спасибо!", 20, "weak_interest"},
        {"capitals and emoji", "СПАСИБО 🙏🙏", 20, "weak_interest"},
        {"two-word phrase", "  благодарю вас…", 20, "weak_interest"},
        {"skin tone and heart", "Супер 👍🏽❤️", 20, "weak_interest"},
        {"words after the phrase", "Спасибо, очень помогло", std::nullopt, ""},
        {"41 characters", long_reaction, std::nullopt, ""},
        {"40 characters", long_reaction.substr(0, long_reaction.size() - 1), 20, "weak_interest"},
        {"two phrases", "спасибо класс", std::nullopt, ""},
        {"other emoji", "спасибо 😂", std::nullopt, ""},
        {"empty", "", 0, "none"},
        {"only white space", " \n\t ", 0, "none"},
        {"ordinary comment", "Посоветуйте психолога", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty result means the model has to judge the comment. A decision comes back in the
        // same raw form as a model result, so it passes the guardrails before it has a final score
        // and qualification.
        auto d = local_decision(lead(1, c.text));
        ASSERT_EQ(d.has_value(), c.score.has_value());
        if (!d) continue;
        const ScoredResult r = apply_score_guardrails(*d, lead(1, c.text));
        EXPECT_EQ(r.score, *c.score);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_EQ(r.qualification, "not_lead");
    }
}

TEST(LocalDecision, ThanksIsSkippedWithItsOwnQuote) {
    const auto l = lead(3, "Спасибо!");
    const ScoredResult r = apply_score_guardrails(*local_decision(l), l);
    EXPECT_EQ(r.evidence_quote, "Спасибо!");
    EXPECT_EQ(r.reason, "Только короткая реакция без личного запроса или боли.");
    EXPECT_EQ(r.id, 3);
    const base::Json f = analysis_fields(r, LEAD_MIN_SCORE);
    EXPECT_EQ(f["status"], "skipped");
    EXPECT_EQ(f["niche"], "not_lead");
    EXPECT_EQ(f["analysis_version"], 2);
}

// Each cap is a ceiling, not a deduction. A quoted open request keeps 95, one to the author or an
// unknown target stops at 89, a story of 85 stops at 79, a missing quote or weak interest at 64,
// and promo, an unlisted signal or a channel description contact at 44.
TEST(Guardrails, CapScoresTheEvidenceDoesNotCarry) {
    const std::string comment = "Посоветуйте хорошего психолога, сама уже не справляюсь";
    struct Case {
        const char* name;
        base::Json raw;
        std::string source;
        int score;
        const char* qualification;
        // Compared with the whole reason, so it holds the note, the ". " that joins it and the
        // model's own text.
        const char* reason_prefix;
    };
    const Case cases[] = {
        {"open request with quote",
         raw(95, "direct_request", "open_market", "посоветуйте хорошего психолога"), "channel_comment", 95,
         "hot", "причина"},
        {"addressed to the author",
         raw(95, "direct_request", "channel_author", "посоветуйте хорошего психолога"), "channel_comment", 89,
         "hot", "запрос адресован автору канала. причина"},
        {"quote not in comment", raw(95, "direct_request", "open_market", "нужен коуч"), "channel_comment",
         64, "cool", "нет точной цитаты из комментария. причина"},
        {"story", raw(85, "personal_story", "unknown", "сама уже не справляюсь"), "channel_comment", 79,
         "warm", "причина"},
        {"promo", raw(70, "promo", "open_market", "сама уже не справляюсь"), "channel_comment", 44,
         "not_lead", "причина"},
        {"description contact", raw(95, "direct_request", "open_market", "посоветуйте хорошего психолога"),
         "channel_admin", 44, "not_lead",
         "контакт из описания канала не считается конечным клиентом. причина"},
        {"unknown target", raw(95, "direct_request", "unknown", "посоветуйте хорошего психолога"),
         "channel_comment", 89, "hot", "причина"},
        {"weak interest", raw(90, "weak_interest", "not_applicable", "сама уже не справляюсь"),
         "channel_comment", 64, "cool", "причина"},
        {"signal with capitals", raw(95, " Direct_Request ", "Open_Market", "посоветуйте хорошего психолога"),
         "channel_comment", 95, "hot", "причина"},
        {"signal outside the set", raw(95, "complaint", "open_market", "посоветуйте хорошего психолога"),
         "channel_comment", 44, "not_lead", "причина"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScoredResult r = apply_score_guardrails(c.raw, lead(7, comment, c.source));
        EXPECT_EQ(r.score, c.score);
        EXPECT_EQ(r.qualification, c.qualification);
        EXPECT_EQ(r.reason, c.reason_prefix);
    }
}

TEST(Guardrails, ReadsScoresOfAnyShape) {
    const std::string comment = "Посоветуйте психолога";
    struct Case {
        const char* name;
        base::Json score;
        int expected;
    };
    // A fraction loses its decimals, so 87.9 gives 87, and text counts when it is a whole number,
    // with spaces around it allowed. Out-of-range values end at 0 or 100; 1e300 has to be limited
    // before it becomes an int, as C++ leaves that conversion undefined for a value that does not
    // fit.
    const Case cases[] = {
        {"float truncated", 87.9, 87}, {"text", " 91 ", 91},           {"text not a number", "много", 0},
        {"above range", 250, 100},     {"below range", -5, 0},         {"null", nullptr, 0},
        {"huge float", 1e300, 100},    {"fraction as text", "9.5", 0}, {"object", base::Json::object(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::Json r = raw(0, "direct_request", "open_market", "посоветуйте психолога");
        r["score"] = c.score;
        EXPECT_EQ(apply_score_guardrails(r, lead(1, comment)).score, c.expected);
    }
}

TEST(Guardrails, EmptyReasonWithoutNotesGetsTheDefault) {
    base::Json r = raw(95, "direct_request", "open_market", "посоветуйте психолога");
    r["reason"] = "";
    EXPECT_EQ(apply_score_guardrails(r, lead(1, "Посоветуйте психолога")).reason,
              "ИИ не нашел явный клиентский сигнал.");
    // Now the missing-quote note is the only text: it stands without a trailing ". ", and the
    // default reason is not added to it.
    r["evidence_quote"] = "";
    EXPECT_EQ(apply_score_guardrails(r, lead(1, "Посоветуйте психолога")).reason,
              "нет точной цитаты из комментария");
}

// The normalised quote is searched as a plain substring, so "abc" is found inside "xabcx" with no
// regard to word borders. Quotes under three characters are refused even when present, and the
// length is in characters: "да" takes four bytes and is still too short. Quotation marks inside
// the quote are ignored too, not just those at its ends.
TEST(QuoteCheck, IgnoresCaseYoGuillemetsAndEdgePunctuation) {
    struct Case {
        const char* quote;
        const char* comment;
        bool found;
    };
    const Case cases[] = {
        {"«Ещё не знаю, к кому идти»", "Я ЕЩЕ не знаю, к кому идти!!!", true},
        {"(к кому идти?)", "не знаю к кому   идти", true},
        {"да", "да, да", false},
        {"ab", "ab", false},
        {"abc", "xabcx", true},
        {"к кому ехать", "не знаю к кому идти", false},
        {"\"не 'знаю'\"", "Не знаю", true},
        {"", "что угодно", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quote);
        EXPECT_EQ(quote_found(c.quote, c.comment), c.found);
    }
}

TEST(Answer, ReadsEveryShapeTheModelSends) {
    const std::vector<ScoringLead> leads = {lead(1, "Посоветуйте психолога"), lead(2, "У меня тревога")};
    // The second item has its id and score as strings, and both must come back as numbers. Each
    // quote occurs in its own lead's comment, so 95 and 84 pass the guardrails unchanged.
    const std::string obj =
        R"({"results": [{"id": 1, "score": 95, "signal": "direct_request", "request_target": "open_market",
            "evidence_quote": "Посоветуйте психолога", "reason": "r1"},
           {"id": "2", "score": "84", "signal": "personal_pain", "request_target": "unknown",
            "evidence_quote": "тревога", "reason": "r2"}]})";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"plain", obj},
        {"fenced json", "```json\n" + obj + "\n```"},
        {"fenced", "```\n" + obj + "```"},
        {"text around", "Вот оценка:\n" + obj + "\nГотово."},
        {"bare array", base::dump_json(base::parse_json(obj)["results"])},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto results = parse_scoring_answer(c.text, leads);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].score, 95);
        EXPECT_EQ(results[1].id, 2);
        EXPECT_EQ(results[1].score, 84);
        EXPECT_EQ(results[1].signal, "personal_pain");
    }
}

TEST(Answer, LaterDuplicateWinsAndMissingLeadsScoreZero) {
    const std::vector<ScoringLead> leads = {lead(1, "Посоветуйте психолога"), lead(2, "Что-то ещё")};
    // The string item and the null id are passed over, and 1.0 names the same lead as 1, so the
    // later 95 replaces 10. Lead 2 has no item and gets a zero result that also passes the
    // guardrails, which is why the missing-quote note comes before its reason.
    const auto results = parse_scoring_answer(
        R"({"results": [{"id": 1, "score": 10, "signal": "none"}, "junk", {"id": null},
                        {"id": 1.0, "score": 95, "signal": "direct_request", "request_target": "open_market",
                         "evidence_quote": "психолога"}]})",
        leads);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].score, 95);
    EXPECT_EQ(results[1].score, 0);
    EXPECT_EQ(results[1].reason, "нет точной цитаты из комментария. ИИ не вернул оценку для этого контакта.");
    EXPECT_EQ(analysis_fields(results[1], 45)["status"], "skipped");
}

TEST(Answer, UnreadableAnswersFailTheAttempt) {
    const std::vector<ScoringLead> leads = {lead(1, "Посоветуйте психолога")};
    struct Case {
        const char* name;
        std::string text;
        const char* message;  // "" when any message will do
    };
    const Case cases[] = {
        {"no json at all", "Извините, не могу помочь", ""},
        {"brace only at the start", "{ не json", ""},
        {"closing brace before opening", "} и {", ""},
        {"a number", "42", "ИИ вернул JSON не в виде объекта"},
        {"results not a list", R"({"results": {"id": 1}})", "Поле results должно быть списком"},
        {"five megabytes of text", std::string(5 * 1024 * 1024, 'a'), ""},
        {"invalid utf-8", "\xff\xfe{\"results\": [\xc3", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse_scoring_answer(c.text, leads);
            ADD_FAILURE() << "expected a failure";
        } catch (const ScoringAnswerError& e) {
            if (*c.message) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

TEST(Answer, InvalidUtf8InsideAnObjectIsReadNotRejected) {
    const std::vector<ScoringLead> leads = {lead(1, "Посоветуйте психолога")};
    // The byte c3 opens a two-byte sequence that 28 cannot finish, so the reason is broken text in
    // otherwise valid JSON. The missing signal caps 50 at 44, which is below the 64 that a missing
    // quote alone would allow.
    const auto results =
        parse_scoring_answer("{\"results\": [{\"id\": 1, \"score\": 50, \"reason\": \"\xc3\x28\"}]}", leads);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].score, 44);  // signal missing: none
}

TEST(Request, UserMessageHoldsPrettyCandidatesInLeadOrder) {
    // Runs of spaces and line breaks in the comment become single spaces, and the context key "x"
    // is not passed on. The second lead's context is not JSON, so its channel comes out empty
    // instead of failing the whole request.
    ScoringLead a = lead(5, "  Нужна   помощь \n психолога ");
    a.full_name = "Анна";
    a.message_context =
        R"({"channel": "Психология", "post_text": "Пост", "post_context_note": "заметка", "x": 1})";
    ScoringLead b = lead(9, std::string(800, 'z'));
    b.message_context = "not json";
    const std::string msg = scoring_user_message({a, b});
    const std::string head =
        "Оцени кандидатов. Каждый id должен быть в ответе ровно один раз.\n"
        "Комментарий человека важнее темы канала и текста поста.\n"
        "Если точной цитаты из комментария нет, ставь низкий score.\n\nКАНДИДАТЫ:\n[\n  {\n    \"id\": 5,\n"
        "    \"source\": \"channel_comment\",\n    \"username\": \"user5\",\n    \"name\": \"Анна\",\n"
        "    \"channel\": \"Психология\",\n    \"post_excerpt\": \"Пост\",\n    \"post_note\": \"заметка\",\n"
        "    \"comment\": \"Нужна помощь психолога\"\n  },\n  {\n    \"id\": 9,";
    EXPECT_EQ(msg.substr(0, head.size()), head);
    // The array must be the last thing in the message: the parse below, like candidate_ids in the
    // test support, reads from the marker to the end.
    EXPECT_EQ(msg.back(), ']');
    const base::Json parsed =
        base::parse_json(msg.substr(msg.find("КАНДИДАТЫ:\n") + std::string("КАНДИДАТЫ:\n").size()));
    ASSERT_TRUE(parsed.is_array());
    EXPECT_EQ(parsed[1]["channel"], "");
    EXPECT_EQ(parsed[1]["comment"], std::string(700, 'z') + "...");
}

TEST(Request, SystemPromptFramesTheReplyFormat) {
    const std::string p = SCORING_SYSTEM_PROMPT;
    EXPECT_EQ(p.substr(0, 1), "\n");
    EXPECT_EQ(p.substr(p.size() - 3), "\n}\n");
    EXPECT_NE(p.find("Главная формула: оценка = сила потребности * открытость запроса."), std::string::npos);
}

TEST(Request, ReplyBudgetGrowsWithTheBatch) {
    // The figures fit a floor of 180 plus 90 per lead: 8 leads need 900 and keep the configured
    // 1000, while 12 leads need 1260 and raise it. A setting of 0 counts as 1000, and 5000 is cut
    // to 2000.
    EXPECT_EQ(reply_budget(1000, 8), 1000);
    EXPECT_EQ(reply_budget(1000, 12), 1260);
    EXPECT_EQ(reply_budget(0, 1), 1000);
    EXPECT_EQ(reply_budget(5000, 1), 2000);
    EXPECT_EQ(reply_budget(100, 2), 360);
    // A negative setting is capped and then raised like any other (issue #12).
    EXPECT_EQ(reply_budget(-50, 3), 450);
}

TEST(Compact, CutsByCodePoints) {
    EXPECT_EQ(compact_text("  а  б  ", 10), "а б");
    // The first four code points are "абв " with a trailing space, which does not appear before
    // the dots. The dots come on top of the limit, and text of exactly four code points stays
    // whole.
    EXPECT_EQ(compact_text("абв где", 4), "абв...");
    EXPECT_EQ(compact_text("абвг", 4), "абвг");
}

TEST(Saving, PainPointsAndReasoningListWhatIsKnown) {
    ScoredResult r;
    r.score = 70;
    r.qualification = "warm";
    r.signal = "question";
    r.request_target = "unknown";
    r.evidence_quote = "цитата";
    r.reason = "вопрос";
    const base::Json f = analysis_fields(r, 70);
    // The field is a string that holds a JSON array, so the spacing counts too. The target has a
    // different label here than in ai_reasoning.
    EXPECT_EQ(f["pain_points"],
              R"(["вопрос", "Сигнал: question", "Кому адресован запрос: unknown", "Цитата: цитата"])");
    EXPECT_EQ(f["ai_reasoning"], "вопрос | Сигнал: question | Цель запроса: unknown | Цитата: цитата");
    EXPECT_EQ(f["status"], "queued");
    EXPECT_EQ(f["is_business_owner"], false);
    r.score = 68;
    EXPECT_EQ(analysis_fields(r, 70)["status"], "skipped");
    // The threshold is inclusive, so 70 was queued and 68 is skipped. 68 is still warm, because
    // the qualification follows the score alone and not the threshold given to analysis_fields.
    EXPECT_EQ(qualification_from_score(68).first, "warm");
}

}  // namespace
}  // namespace scoring
