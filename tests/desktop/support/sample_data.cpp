#include "sample_data.h"

#include "base/json.h"
#include "store/db.h"

namespace desktop_test {

using base::Json;

// An empty finished_at is stored as NULL, which marks a run without an end; an empty string would
// be a value. The keywords are stored as one JSON array, and the lead counters start at zero
// whatever insert_leads adds later.
std::int64_t insert_run(const std::string& name, const std::string& status, const std::string& started_at,
                        const std::string& finished_at, const std::vector<std::string>& keywords,
                        std::int64_t sources_found) {
    auto session = store::get_session();
    session->execute(
        "INSERT INTO search_runs (name, started_at, finished_at, status, keywords_json, sources_found, "
        "leads_found, "
        "leads_checked, leads_qualified) VALUES (?, ?, ?, ?, ?, ?, 0, 0, 0)",
        name, started_at,
        finished_at.empty() ? std::optional<std::string>() : std::optional<std::string>(finished_at), status,
        Json(keywords).dump(), sources_found);
    // Read right after the insert and on the same session, because the last row id belongs to the
    // connection.
    const auto id = session->last_insert_rowid();
    session.commit();
    return id;
}

void insert_sessions(std::int64_t run_id, int total, int done) {
    auto session = store::get_session();
    for (int i = 0; i < total; ++i) {
        // Gives each run its own block of ids: run 2 with i = 3 makes chat 200003 and telegram id
        // 1200003. The blocks stay apart as long as a run has no more than 100000 channels.
        const std::int64_t chat_id = run_id * 100000 + i;
        // A channel that already exists is left as it is, so a repeated call for the same run
        // reuses the chats and adds only collection records.
        session->execute(
            "INSERT OR IGNORE INTO chats (id, telegram_id, title, username, is_active) VALUES (?, ?, ?, ?, "
            "1)",
            chat_id, 1000000 + chat_id, "Канал " + std::to_string(i + 1), "channel_" + std::to_string(i));
        // The first `done` records get an end time, 40 messages and 3 leads; the rest have NULL,
        // zeros and the status "running". With total = 5 and done = 2, records 0 and 1 are
        // finished.
        session->execute(
            "INSERT INTO parse_sessions (chat_id, run_id, started_at, finished_at, messages_parsed, "
            "leads_found, status) "
            "VALUES (?, ?, '2026-12-18 20:00:00.000000', ?, ?, ?, ?)",
            chat_id, run_id,
            i < done ? std::optional<std::string>("2026-12-18 20:05:00.000000")
                     : std::optional<std::string>(),
            i < done ? 40 : 0, i < done ? 3 : 0, i < done ? "done" : "running");
    }
    session.commit();
}

void insert_leads(std::int64_t run_id, std::int64_t count, std::int64_t first_user_id) {
    auto session = store::get_session();
    // Prepared once and reused for every row, which spares parsing the statement again when many
    // leads are inserted.
    auto statement = session->prepare(
        "INSERT INTO leads (telegram_user_id, username, full_name, run_id, source, message_text, score, "
        "status, "
        "created_at) VALUES (?, ?, ?, ?, 'channel_comment', ?, ?, ?, '2026-12-18 20:10:00.000000')");
    for (std::int64_t i = 0; i < count; ++i) {
        // User ids run on from first_user_id. A second call that should add other people needs a
        // start beyond the last one: 1 with a count of 50 uses up 1 to 50.
        const std::int64_t user = first_user_id + i;
        // A statement that has run must be reset before SQLite accepts new bindings.
        statement.reset();
        // Leads 0, 3, 6 and so on get a score and the status "new"; the others have a NULL score
        // and are "queued". Scores lie between 30 and 99: i = 3 gives 33, i = 69 gives 99 and i =
        // 72 starts over with 32.
        statement.bind_all(
            user, "user_" + std::to_string(user), "Человек " + std::to_string(user), run_id,
            "Подскажите, где найти хорошего специалиста?",
            i % 3 == 0 ? std::optional<std::int64_t>(30 + i % 70) : std::optional<std::int64_t>(),
            i % 3 == 0 ? "new" : "queued");
        statement.run();
    }
    session.commit();
}

void emit_sample_run(app::EventBus& bus) {
    // Builds the fields shared by the events of one search word. The totals are fixed to match the
    // "expanded" event below: two words of the user became six search words. `index` counts the
    // six and `userIndex` the two.
    const auto unit = [](const char* status, int index, const char* keyword, const char* display,
                         int user_index) {
        return Json{{"kind", "source_search"},   {"status", status}, {"keyword", keyword},
                    {"displayKeyword", display}, {"index", index},   {"total", 6},
                    {"userIndex", user_index},   {"userTotal", 2}};
    };
    bus.emit("Поиск", "Запускаем поиск лидов");
    bus.emit("Подключение", "Подключаемся к Telegram");
    bus.emit("Сбор", "Нужно набрать до 4000 кандидатов, чтобы отобрать лучшие 2000 для квалификации", 4000,
             "info",
             {{"kind", "comments"}, {"status", "target"}, {"target", 4000}, {"qualificationLimit", 2000}});
    bus.emit("Поиск", "Ищем подходящие места: раунд 1, лимит источников до 300", std::nullopt, "info",
             {{"kind", "source_search"},
              {"status", "discovery_round_started"},
              {"round", 1},
              {"sourceLimit", 300},
              {"contacts", 0},
              {"target", 4000}});
    bus.emit(
        "Поиск", "Подготовили поиск", std::nullopt, "info",
        {{"kind", "source_search"}, {"status", "expanded"}, {"userKeywords", 2}, {"expandedKeywords", 6}});
    bus.emit("Поиск", "Ищем каналы: психолог", std::nullopt, "info",
             unit("keyword_started", 1, "психолог", "психолог", 1));
    // Starts from the shared fields and adds the result, so the event still names its word and
    // position.
    Json found = unit("keyword_finished", 1, "психолог", "психолог", 1);
    found["found"] = 14;
    bus.emit("Поиск", "Нашли каналы: психолог", 14, "info", found);
    Json pause = unit("pause", 1, "психолог", "психолог", 1);
    pause["delay"] = 1.5;
    bus.emit("Поиск", "Пауза перед следующим словом", std::nullopt, "info", pause);
    // A derived hashtag keeps the user's own word as its display keyword and the same user index.
    // No event reports its end, so the stream also holds a word that only started.
    bus.emit("Поиск", "Ищем каналы: #психология", std::nullopt, "info",
             unit("keyword_started", 2, "#психология", "психолог", 1));
    bus.emit("Поиск", "Ищем каналы: коуч", std::nullopt, "info",
             unit("keyword_started", 3, "коуч", "коуч", 2));
    Json coach = unit("keyword_finished", 3, "коуч", "коуч", 2);
    coach["found"] = 9;
    bus.emit("Поиск", "Нашли каналы: коуч", 9, "info", coach);
    bus.emit("Поиск", "Выбрали источники", 40, "info",
             {{"kind", "source_search"},
              {"status", "selected"},
              {"selected", 40},
              {"candidates", 64},
              {"totalLimit", 300}});
    bus.emit("Поиск", "Раунд 1: найдено новых источников: 40", 40, "info",
             {{"kind", "source_search"},
              {"status", "discovery_round_finished"},
              {"round", 1},
              {"newSources", 40}});
    bus.emit("Сбор", "Раунд 1: проверим еще 40 каналов по текущим словам и хэштегам", 40, "info",
             {{"kind", "comments"},
              {"status", "planned"},
              {"round", 1},
              {"total", 40},
              {"available", 120},
              {"processed", 0},
              {"limit", 300},
              {"target", 4000},
              {"qualificationLimit", 2000}});
    bus.emit(
        "Сбор", "Берем пачку каналов 1-40 из 40", 40, "info",
        {{"kind", "comments"}, {"status", "batch_planned"}, {"batch", 1}, {"batches", 1}, {"total", 40}});
    bus.emit("Сбор", "Собираем людей из комментариев");
    bus.emit("Сбор", "Проверяем комментарии каналов", 40, "info",
             {{"kind", "comments"}, {"status", "batch_started"}, {"total", 40}});
    const char* titles[] = {"Психология каждый день", "Коучинг и карьера", "Мама и психолог",
                            "Разговор с собой"};
    for (int i = 0; i < 4; ++i) {
        // The fields that name the channel, copied into both of its events so that they can be
        // matched.
        const Json channel{
            {"kind", "comments"}, {"source", titles[i]}, {"username", "channel_" + std::to_string(i)}};
        Json started = channel;
        started["status"] = "started";
        started["comments"] = 0;
        started["leads"] = 0;
        bus.emit("Канал", std::string("Читаем комментарии: ") + titles[i], std::nullopt, "info", started);
        // The fourth channel is started but never finished, which leaves the run in the middle of
        // its work. The other three report 12, 19 and 26 comments with 3, 4 and 5 leads.
        if (i < 3) {
            Json done = channel;
            done["status"] = "finished";
            done["comments"] = 12 + i * 7;
            done["leads"] = 3 + i;
            bus.emit("Канал", std::string("Канал проверен: ") + titles[i], 3 + i, "info", done);
        }
    }
}

}  // namespace desktop_test
