#include "desktop/live_events.h"

#include "base/json.h"
#include "base/time.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

using app::ProcessEvent;
using base::Json;

ProcessEvent event(std::string stage, Json details = Json::object(), std::string message = "",
                   std::optional<std::int64_t> count = std::nullopt,
                   std::string time = "2026-12-18T14:05:09") {
    ProcessEvent e;
    e.time = std::move(time);
    e.stage = std::move(stage);
    e.message = std::move(message);
    e.count = count;
    e.details = app::details_from_json(details);
    return e;
}

// The username is a Json value, not a string, so that a case can pass null as well as "" and a
// real name. Comments and leads are always present, even as 0.
Json channel(const char* kind, const char* status, const char* source, Json username, int comments = 0,
             int leads = 0) {
    return Json{{"kind", kind},         {"status", status},     {"source", source},
                {"username", username}, {"comments", comments}, {"leads", leads}};
}

// Two positions are filled in, 7/30 and the user's own pair, so an expected "2/5" shows that the
// user's pair wins. The keyword and its display form can differ in the same way. Fields in `extra`
// are merged last and replace those of the same name.
Json unit(const char* status, const char* keyword, int user_index, int user_total,
          Json extra = Json::object()) {
    Json d{{"kind", "source_search"},
           {"status", status},
           {"keyword", keyword},
           {"displayKeyword", "психолог"},
           {"index", 7},
           {"total", 30},
           {"userIndex", user_index},
           {"userTotal", user_total}};
    d.update(extra);
    return d;
}

// Reduces events to their row text, so a whole log can be compared as one list, order included.
std::vector<std::string> texts(const std::vector<ProcessEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(process_event_row(e).text);
    return out;
}

// A known stage is enough by itself. With an empty stage a kind such as "comments" decides, and an
// empty kind counts as none. "Система" is a stage that stays out of the process log.
TEST(LiveEvents, ProcessEventsByStageOrKind) {
    struct Case {
        const char* stage;
        Json details;
        bool expected;
    };
    const Case cases[] = {
        {"Управление", Json::object(), true},   {"Подключение", Json::object(), true},
        {"Сбор", Json::object(), true},         {"Канал", Json::object(), true},
        {"Поиск", Json::object(), true},        {"Готово", Json::object(), true},
        {"Ошибка", Json::object(), true},       {"Проверка", Json::object(), true},
        {"Система", Json::object(), false},     {"", Json::object(), false},
        {"", Json{{"kind", "comments"}}, true}, {"", Json{{"kind", ""}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage + c.details.dump());
        EXPECT_EQ(is_process_event(event(c.stage, c.details)), c.expected);
    }
}

// Nine events become five rows. A later event of the same channel or keyword removes the earlier
// row and takes its own place in time: "психолог" goes from started to finished with 4 found, and
// its pause leaves no row. "коуч" finished with 0 found, so that event is left out and the started
// row "3/5" stays.
TEST(LiveEvents, CompactLogKeepsOneRowPerChannelAndUnit) {
    const std::vector<ProcessEvent> events = {
        event("Канал", channel("comments", "started", "Психология", "psy")),
        event("Канал", channel("comments", "started", "Стоп", nullptr)),
        event("Поиск", unit("keyword_started", "психолог", 2, 5)),
        event("Поиск", unit("keyword_started", "коуч", 3, 5)),
        event("Поиск", unit("pause", "психолог", 2, 5, {{"delay", 1.5}})),
        event("Поиск", unit("keyword_finished", "психолог", 2, 5, {{"found", 4}})),
        event("Поиск", unit("keyword_finished", "коуч", 3, 5, {{"found", 0}})),
        event("Канал", channel("comments", "finished", "Психология", "psy", 12, 3)),
        event("Канал", channel("comments", "stopped", "Стоп", nullptr, 2, 0)),
    };
    const auto compact = compact_process_events(events);
    EXPECT_EQ(texts(compact), (std::vector<std::string>{
                                  "проверяем комментарии",  // the stopped channel keeps its started row
                                  "направление 3/5: проверяем",
                                  "направление 2/5: оставили 4 каналов для отбора",
                                  "комментариев: 12, контактов: 3",
                                  "проверка остановлена",
                              }));
    // The same kind of channel event gets a different type by status: index 3 is the finished
    // check of "psy", index 0 the started check of "Стоп".
    EXPECT_EQ(process_event_row(compact[3]).type, "Канал");
    EXPECT_EQ(process_event_row(compact[0]).type, "В работе");
    // The full log shows every one of them.
    EXPECT_EQ(live_log_rows(events, true).size(), events.size());
}

TEST(LiveEvents, CompactLogTellsChannelsApartByKindTitleAndUsername) {
    const std::vector<ProcessEvent> events = {
        event("Канал", channel("comments", "started", "Один", "one")),
        event("Канал", channel("admins", "started", "Один", "one")),
        event("Канал", channel("comments", "started", "Один", "other")),
        event("Канал", channel("admins", "wait", "Один", "one")),
        event("Канал", channel("comments", "unavailable", "Один", "one")),
    };
    const auto compact = compact_process_events(events);
    ASSERT_EQ(compact.size(), 3u);
    EXPECT_EQ(details_json(compact[0])["username"], "other");
}

// The expected row lists time, type, source and text in that order. The comparison covers the
// whole row, so a change to any of the four shows up here.
TEST(LiveEvents, RowTypeSourceAndTextByStageAndKind) {
    struct Case {
        const char* name;
        ProcessEvent e;
        EventRow expected;
    };
    // A username is added as "(@psy)" only when it is neither null nor empty, and "—" stands for a
    // missing source. Where kind and status give no text of their own, the event's message is
    // used. Error texts are the exception: a traceback or a raw Telegram code such as
    // AUTH_KEY_UNREGISTERED is replaced by a general sentence, so the user does not see it.
    const Case cases[] = {
        {"channel comments with username",
         event("Канал", channel("comments", "finished", "Психология", "psy", 12, 3)),
         {"14:05:09", "Канал", "Психология (@psy)", "комментариев: 12, контактов: 3"}},
        {"channel without username",
         event("Канал", channel("comments", "started", "Психология", nullptr)),
         {"14:05:09", "В работе", "Психология", "проверяем комментарии"}},
        {"channel admins",
         event("Канал", channel("admins", "finished", "Психология", "", 0, 2)),
         {"14:05:09", "Описание", "Психология", "контактов: 2"}},
        {"channel other kind",
         event("Канал", Json{{"source", "X"}}, "Источник пропущен"),
         {"14:05:09", "Источник", "X", "Источник пропущен"}},
        {"unit shows the user's keyword",
         event("Поиск", unit("keyword_started", "#психология", 2, 5)),
         {"14:05:09", "Поиск мест", "психолог", "направление 2/5: проверяем"}},
        {"unit without keywords",
         event("Поиск", Json{{"kind", "source_search"}, {"status", "expanded"}, {"userKeywords", 3}}),
         {"14:05:09", "Поиск мест", "—", "подготовили поиск по 3 словам"}},
        {"collection comments",
         event("Сбор", Json{{"kind", "comments"}, {"status", "batch_started"}, {"total", 50}}),
         {"14:05:09", "Сбор комментариев", "—", "каналов к проверке: 50"}},
        {"collection admins",
         event(
             "Сбор",
             Json{
                 {"kind", "admins"}, {"status", "batch_progress"}, {"done", 5}, {"total", 50}, {"leads", 2}}),
         {"14:05:09", "Проверка описаний", "—", "обработано 5/50, контактов: 2"}},
        {"search without kind",
         event("Поиск", Json::object(), "Запускаем поиск лидов"),
         {"14:05:09", "Поиск мест", "—", "Запускаем поиск лидов"}},
        {"qualification",
         event("Проверка", Json::object(), "Проверяем найденных людей через ИИ"),
         {"14:05:09", "Оценка качества", "—", "Проверяем найденных людей через ИИ"}},
        {"done",
         event("Готово", Json::object(), "Поиск лидов завершен"),
         {"14:05:09", "Завершено", "—", "Поиск лидов завершен"}},
        {"failure hides the trace",
         event("Ошибка", Json::object(), "Процесс остановился: Traceback (most recent)"),
         {"14:05:09", "Нужна проверка", "—", "Процесс остановился. Подробности скрыты."}},
        {"telegram error",
         event("Подключение", Json::object(), "Telegram says: AUTH_KEY_UNREGISTERED"),
         {"14:05:09", "Подключение", "—", "Telegram вернул ошибку подключения."}},
        {"no stage", event("", Json{{"kind", "x"}}, "что-то"), {"14:05:09", "Событие", "—", "что-то"}},
        {"no time",
         event("Готово", Json::object(), "", std::nullopt, ""),
         {"--:--:--", "Завершено", "—", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(process_event_row(c.e), c.expected);
    }
}

// A readable time is brought to hours, minutes and seconds: fractions are dropped, missing seconds
// become 00 and a bare date becomes midnight. An offset is ignored, not converted, so
// 14:05:09+03:00 stays 14:05:09.
TEST(LiveEvents, EventTimeReadsIsoTimesAndCutsTheRest) {
    struct Case {
        const char* value;
        const char* expected;
    };
    // Text that is not a valid time is cut to eight characters, not bytes: "вчера ве" is eight
    // letters and spaces but fifteen bytes in UTF-8. Month 13 makes the whole value unreadable, so
    // "2026-13-" is left, and "12:00" is short enough to stay whole.
    const Case cases[] = {
        {"", "--:--:--"},
        {"2026-12-18T14:05:09", "14:05:09"},
        {"2026-12-18 14:05:09.123456", "14:05:09"},
        {"2026-12-18T14:05", "14:05:00"},
        {"2026-12-18", "00:00:00"},
        {"2026-12-18T14:05:09+03:00", "14:05:09"},
        {"вчера вечером", "вчера ве"},
        {"2026-13-18T14:05:09", "2026-13-"},
        {"12:00", "12:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(event_time(c.value), c.expected);
    }
}

TEST(LiveEvents, CommentsResultTexts) {
    struct Case {
        Json details;
        const char* expected;
    };
    // The planned text depends on how three numbers compare. With 40 taken of 120 available, the
    // choice was cut and both are named. With 40 of 40 under a limit of 300, the words themselves
    // ran out. With 300 of 300 the limit is full and needs no mention. A limit given as the string
    // "300" is read as a number. Further down, batch 0 counts as no batch number, missing comments
    // and leads read as 0, and errors are named only when given.
    const Case cases[] = {
        {{{"status", "planned"}, {"total", 40}, {"available", 120}, {"limit", 300}},
         "в работу взято 40 из 120 каналов по этим словам, лимит запуска 300"},
        {{{"status", "planned"}, {"total", 40}, {"available", 40}, {"limit", 300}},
         "по этим словам доступно 40 из лимита 300, чужие ниши не добавляем"},
        {{{"status", "planned"}, {"total", 300}, {"available", 300}, {"limit", 300}},
         "в работу взято 300 каналов"},
        {{{"status", "planned"}, {"total", 0}, {"available", 0}, {"limit", "300"}},
         "по этим словам доступно 0 из лимита 300, чужие ниши не добавляем"},
        {{{"status", "target"}, {"target", 4000}, {"qualificationLimit", 2000}},
         "цель сбора: до 4000 кандидатов, затем отбор лучших 2000"},
        {{{"status", "target"}, {"target", 4000}}, "цель сбора: до 4000 кандидатов"},
        {{{"status", "batch_planned"}, {"batch", 2}, {"batches", 3}, {"total", 120}},
         "пачка каналов 2/3, всего в работе 120"},
        {{{"status", "batch_planned"}, {"batch", 0}, {"batches", 3}, {"total", 120}},
         "берем следующую пачку каналов, всего в работе 120"},
        {{{"status", "target_progress"}, {"contacts", 150}, {"target", 4000}},
         "собрано 150 из 4000 кандидатов для отбора"},
        {{{"status", "target_progress"}, {"contacts", 150}}, "собрано контактов: 150"},
        {{{"status", "target_reached"}, {"contacts", 4100}, {"target", 4000}, {"qualificationLimit", 2000}},
         "кандидатов достаточно: 4100/4000, проверим лучшие 2000"},
        {{{"status", "target_reached"}, {"contacts", 4100}, {"target", 4000}},
         "кандидатов достаточно: 4100/4000, переходим к проверке"},
        {{{"status", "batch_started"}, {"total", 50}}, "каналов к проверке: 50"},
        {{{"status", "batch_finished"}, {"comments", 300}, {"leads", 20}, {"errors", 2}},
         "комментариев: 300, контактов: 20, ошибок: 2"},
        {{{"status", "sources_exhausted"}}, "комментариев: 0, контактов: 0"},
        {{{"status", "stopped"}}, "проверка остановлена"},
        {{{"status", "private"}}, "Канал закрыт"},
    };
    // This event supplies only the fallback message, which the unknown status "private" gets. The
    // figures come from the details passed beside it.
    const auto e = event("Канал", Json::object(), "Канал закрыт");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.details.dump());
        EXPECT_EQ(channel_comments_result(c.details, e), c.expected);
    }
}

// Two functions share one table because they have the same signature and the same fallback
// message. The `admins` flag picks which one runs.
TEST(LiveEvents, AdminsAndSourceSearchResultTexts) {
    const auto e = event("Поиск", Json::object(), "Сообщение");
    struct Case {
        bool admins;
        Json details;
        const char* expected;
    };
    // Optional figures shorten the text or change it. Progress without "done" gives just the
    // contacts, and "limit" without totalLimit falls back to the message. The user's pair is
    // preferred, 1/2 over 4/9, and the plain index and total serve when it is absent. Seconds
    // print without needless decimals: 1.5 stays "1.5с" and 20 is "20с".
    const Case cases[] = {
        {true, {{"status", "started"}}, "проверяем описание"},
        {true, {{"status", "wait"}}, "Сообщение"},
        {true, {{"status", "batch_started"}, {"total", 9}}, "каналов к проверке: 9"},
        {true, {{"status", "batch_progress"}, {"total", 9}, {"leads", 1}}, "контактов: 1"},
        {true, {{"status", "finished"}, {"leads", 4}}, "контактов: 4"},
        {false, {{"status", "limit"}, {"totalLimit", 300}}, "ищем новые каналы, лимит запуска 300"},
        {false, {{"status", "limit"}}, "Сообщение"},
        {false, {{"status", "expanded"}, {"userKeywords", 0}}, "подготовили расширенный поиск"},
        {false, {{"status", "keyword_started"}, {"index", 4}, {"total", 9}}, "направление 4/9: проверяем"},
        {false,
         {{"status", "keyword_finished"},
          {"userIndex", 1},
          {"userTotal", 2},
          {"index", 4},
          {"total", 9},
          {"found", 5}},
         "направление 1/2: оставили 5 каналов для отбора"},
        {false,
         {{"status", "candidate_limit_reached"}, {"foundTotal", 310}, {"totalLimit", 300}},
         "подготовили 310/300 вариантов, переходим к отбору"},
        {false,
         {{"status", "candidate_limit_reached"}},
         "подготовили достаточно вариантов, переходим к отбору"},
        {false,
         {{"status", "selected"}, {"selected", 40}, {"candidates", 64}, {"totalLimit", 300}},
         "выбрано 40 из 64 кандидатов, лимит запуска 300"},
        {false,
         {{"status", "selected"}, {"selected", 40}, {"candidates", 64}},
         "выбрано 40 из 64 кандидатов"},
        {false, {{"status", "pause"}, {"delay", 1.5}}, "пауза 1.5с перед следующим словом"},
        {false,
         {{"status", "hashtag_timeout"}, {"timeoutSeconds", 20}},
         "Telegram не ответил на поиск по хэштегу за 20с"},
        {false, {{"status", "hashtag_timeout"}}, "Telegram долго отвечает на поиск по хэштегу"},
        {false,
         {{"status", "hashtag_search_skipped"}},
         "поиск по хэштегам пропущен, продолжаем по найденным каналам"},
        {false, {{"status", "discovery_round_started"}}, "Сообщение"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.details.dump());
        EXPECT_EQ(c.admins ? channel_admins_result(c.details, e) : source_search_result(c.details, e),
                  c.expected);
    }
}

TEST(LiveEvents, StreamReaders) {
    const Json planned{
        {"kind", "comments"}, {"status", "planned"}, {"total", 40}, {"available", 120}, {"limit", 300}};
    // The stream holds rival values for the same figure: two counts of sources, two plans, and
    // leads both in a batch and in single channels. The checks below show which of them each
    // reader picks.
    const std::vector<ProcessEvent> events = {
        event("Поиск", Json::object(), "", 7),
        event("Поиск", unit("keyword_started", "коуч", 1, 2)),
        event("Поиск", Json{{"kind", "source_search"}, {"status", "selected"}, {"selected", 40}}, "", 40),
        event("Сбор", planned),
        event("Сбор", Json{{"kind", "comments"}, {"status", "planned"}, {"total", 0}, {"limit", 300}}),
        event(
            "Сбор",
            Json{{"kind", "admins"}, {"status", "batch_progress"}, {"done", 2}, {"total", 9}, {"leads", 4}}),
        event("Канал", channel("comments", "finished", "A", nullptr, 10, 3)),
        event("Канал", channel("comments", "finished", "B", nullptr, 10, 2)),
    };
    // The position is the user's pair from the keyword event, not its inner 7/30.
    EXPECT_EQ(latest_keyword_progress(events), "1/2");
    // The selection is newer than the plain search event with count 7, so its 40 is the answer.
    EXPECT_EQ(latest_sources_found(events), 40);
    EXPECT_EQ(latest_planned_channel_count(events), "");  // the newest plan took no channel
    // The newest plan, with total 0, does not blank this text as it does the count above. The 40
    // is the older plan's total.
    EXPECT_EQ(latest_channel_plan_text(events), "в работе 40 из лимита 300");
    EXPECT_EQ(latest_leads_found(events), 5);  // 3 + 2 channels over the batch's 4

    // A plain search event's count is accepted as the number of sources. The next check gives a
    // keyword event a count of 9, and that is ignored, leaving 0.
    EXPECT_EQ(latest_sources_found({event("Поиск", Json::object(), "", 7)}), 7);
    EXPECT_EQ(latest_sources_found({event("Поиск", unit("keyword_started", "коуч", 1, 2), "", 9)}), 0);
    EXPECT_EQ(latest_planned_channel_count({event("Сбор", planned)}), "40");

    struct PlanCase {
        Json details;
        const char* expected;
    };
    // The available number is named only when it exceeds the limit: 500 against 300 is shown here,
    // while the plan above, with 120 against 300, says only "из лимита 300". Without a limit the
    // text ends with the bare channel count.
    const PlanCase plans[] = {
        {{{"total", 40}, {"available", 500}, {"limit", 300}}, "в работе 40 из 500, лимит 300"},
        {{{"total", 40}, {"limit", 300}}, "в работе 40, лимит 300"},
        {{{"total", 40}}, "в работе 40 каналов"},
    };
    for (const auto& c : plans) {
        // The table holds only the figures. Kind and status are added to a copy, since the readers
        // recognise a plan by them.
        Json d = c.details;
        d["kind"] = "comments";
        d["status"] = "planned";
        EXPECT_EQ(latest_channel_plan_text({event("Сбор", d)}), c.expected);
    }
}

// The third and second numbers of RunCounts make "3/12". When the second is 0, the sixth stands
// alone as "40", and with nothing to show the result is empty, not "0".
TEST(LiveEvents, ChannelCountAndElapsed) {
    EXPECT_EQ(format_channel_count(std::nullopt), "");
    EXPECT_EQ(format_channel_count(RunCounts{0, 12, 3, 0, 0, 40}), "3/12");
    EXPECT_EQ(format_channel_count(RunCounts{0, 0, 0, 0, 0, 40}), "40");
    EXPECT_EQ(format_channel_count(RunCounts{}), "");
    // The clock is read once and passed in, so the difference is exact: 3725 seconds are 3600 +
    // 120 + 5, or 01:02:05.
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(running_elapsed_text(std::nullopt, now), "00:00:00");
    EXPECT_EQ(running_elapsed_text(now - std::chrono::seconds(3725), now), "01:02:05");
    // A negative time, as after a clock change, shows as zero. Hours are not wrapped at a day:
    // 360000 / 3600 gives 100.
    EXPECT_EQ(format_elapsed(-5), "00:00:00");
    EXPECT_EQ(format_elapsed(std::int64_t{360000}), "100:00:00");
    EXPECT_EQ(format_elapsed(std::nullopt), "00:00:00");
}

// The summary lists state, keywords, channels, leads and detail. Before the first event the flag
// for a running process decides between waiting and starting, and counts already known are used at
// once: 40 channels and 2 leads. The elapsed time is shown only while running.
TEST(LiveEvents, SummaryWithoutEvents) {
    EXPECT_EQ(live_summary({}, false, std::nullopt, "00:00:00"),
              (LiveSummary{"Ожидаем запуск", "—", "0", "0", LIVE_DETAIL_INITIAL}));
    EXPECT_EQ(live_summary({}, true, RunCounts{2, 0, 0, 0, 0, 40}, "00:01:00"),
              (LiveSummary{"Запускаем", "—", "40", "2", "Подключаемся и готовим поиск · идет 00:01:00"}));
}

TEST(LiveEvents, SummaryFromTheNewestEvent) {
    const Json planned{
        {"kind", "comments"}, {"status", "planned"}, {"total", 40}, {"available", 120}, {"limit", 300}};
    // Each figure comes from a different event: 2/2 from the keyword, 40 from the plan and 3 from
    // the finished channel. State and detail follow the newest event, here the channel.
    std::vector<ProcessEvent> events = {
        event("Поиск", unit("keyword_finished", "коуч", 2, 2, {{"found", 3}})),
        event("Сбор", planned),
        event("Канал", channel("comments", "finished", "Психология", "psy", 12, 3)),
    };
    // Without counts the figures come from the stream.
    EXPECT_EQ(
        live_summary(events, true, std::nullopt, "00:02:05"),
        (LiveSummary{"Канал", "2/2", "40", "3",
                     "в работе 40 из лимита 300 · Психология (@psy) · комментариев: 12, контактов: 3 · идет "
                     "00:02:05"}));
    // With counts of the current run they win; a finished run loses the "идет".
    EXPECT_EQ(
        live_summary(events, false, RunCounts{17, 12, 3, 0, 0, 40}, "00:02:05"),
        (LiveSummary{"Канал", "2/2", "3/12", "17",
                     "в работе 40 из лимита 300 · Психология (@psy) · комментариев: 12, контактов: 3"}));
    // The plan goes in front of the detail unless the detail already says it.
    events = {event("Сбор", planned)};
    // The plan event's own text also names 40 channels, but in other words, so the plan text still
    // goes in front.
    EXPECT_EQ(
        live_summary(events, false, std::nullopt, "").detail,
        "в работе 40 из лимита 300 · в работу взято 40 из 120 каналов по этим словам, лимит запуска 300");
    // The first event's plan text is "в работе 40 каналов". The second event's message contains
    // exactly these words, so nothing is put in front of it.
    events = {event("Сбор", Json{{"kind", "comments"}, {"status", "planned"}, {"total", 40}}),
              event("Сбор", Json::object(), "Сейчас в работе 40 каналов")};
    EXPECT_EQ(live_summary(events, false, std::nullopt, "").detail, "Сейчас в работе 40 каналов");
    // A unit event gives its own position.
    events = {event("Поиск", unit("keyword_started", "коуч", 1, 4))};
    EXPECT_EQ(live_summary(events, false, std::nullopt, "").keywords, "1/4");
    // With no keyword or plan in the stream, the keywords fall back to "—" and the channels to
    // "0", although format_channel_count itself returns an empty string.
    events = {event("Управление", Json::object(), "Останавливаем поиск сейчас")};
    EXPECT_EQ(live_summary(events, false, std::nullopt, "").keywords, "—");
    EXPECT_EQ(live_summary(events, false, std::nullopt, "").channels, "0");
}

TEST(LiveEvents, LogReadsTheLast120AndShowsTheLast90NewestFirst) {
    std::vector<ProcessEvent> history;
    // The messages carry their index so that the cut can be read off the result. These events have
    // no kind, so compacting does not merge them.
    for (int i = 0; i < 300; ++i)
        history.push_back(event("Сбор", Json::object(), "шаг " + std::to_string(i)));
    history.push_back(event("Система", Json::object(), "не процесс"));
    // The window of 120 is taken before filtering. Of 301 events it covers indexes 181 to 300, and
    // the last is the "Система" event, which is then dropped: 119 remain, starting at "шаг 181".
    const auto compact = live_log_events(history, false);
    ASSERT_EQ(compact.size(), 119u);
    EXPECT_EQ(compact.front().message, "шаг 181");
    // Events stay oldest first until here, where the newest 90 become rows in reverse: 299 down to
    // 210.
    const auto rows = live_log_rows(compact, false);
    ASSERT_EQ(rows.size(), 90u);
    EXPECT_EQ(rows.front().text, "шаг 299");
    EXPECT_EQ(rows.back().text, "шаг 210");

    // The full log has neither cut, but it still leaves out the one event that is not part of the
    // process.
    const auto full = live_log_events(history, true);
    EXPECT_EQ(full.size(), 300u);
    EXPECT_EQ(live_log_rows(full, true).size(), 300u);
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

TEST(LiveEvents, ARunningWaitIsCountedDownUntilItsStepMovesOn) {
    const auto now = *base::parse_local("2026-12-18T14:06:00");
    auto wait = [](const char* kind, const char* source, int seconds) {
        Json d = channel(kind, "wait", source, nullptr);
        d["waitSeconds"] = seconds;
        return event("Канал", d, "", std::nullopt, "2026-12-18T14:05:00");
    };
    Json unit_wait = unit("wait", "психология", 1, 2, {{"waitSeconds", 300}});
    struct Case {
        const char* name;
        std::vector<ProcessEvent> events;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"a channel's wait, 4 min left",
         {wait("comments", "Канал А", 300),
          event("Канал", channel("comments", "started", "Канал Б", nullptr))},
         "Ждём Telegram: «Канал А» · осталось 4:00"},
        {"a unit's wait of an hour",
         {event(
             "Поиск",
             [&] {
                 Json d = unit_wait;
                 d["waitSeconds"] = 3700;
                 return d;
             }(),
             "", std::nullopt, "2026-12-18T14:05:00")},
         "Ждём Telegram: поиск «психолог» · осталось 1:00:40"},
        {"a description's wait",
         {wait("admins", "Канал В", 90)},
         "Ждём Telegram: описание «Канал В» · осталось 0:30"},
        {"over by the clock", {wait("comments", "Канал А", 30)}, std::nullopt},
        {"a few seconds are not shown", {wait("comments", "Канал А", 5)}, std::nullopt},
        {"the channel went on",
         {wait("comments", "Канал А", 300),
          event("Канал", channel("comments", "finished", "Канал А", nullptr))},
         std::nullopt},
        {"discovery went on",
         {event("Поиск", unit_wait, "", std::nullopt, "2026-12-18T14:05:00"),
          event("Поиск", unit("keyword_started", "психолог", 2, 2))},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(running_wait_text(c.events, now), c.text);
    }
}

}  // namespace
}  // namespace desktop
