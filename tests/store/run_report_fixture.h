// One finished run on a fixed database, for the report's figures and the
// charts and files drawn from them: three channels (one read, one stopped,
// one without comments), eight leads of the run and two of an earlier run.
#pragma once

#include "store/lead_views_fixture.h"

#include <cstdint>
#include <string>

namespace zk_test {

struct ReportWorld {
    std::int64_t earlier_run = 0;
    std::int64_t run = 0;
};

inline ReportWorld fill_report_world(TempDb& db) {
    ReportWorld w;
    const auto psy = db.add_chat("Психология каждый день", 12000, std::nullopt);
    const auto law = db.add_chat("Семейный юрист", 800, std::nullopt);
    const auto quiet = db.add_chat(std::nullopt, 50, std::nullopt);
    db.exec("UPDATE chats SET username = 'psy_daily' WHERE id = " + std::to_string(psy));
    db.exec("UPDATE chats SET username = 'quiet_room' WHERE id = " + std::to_string(quiet));

    w.earlier_run = db.add_run("2025-03-01 10:00:00.000000", "2025-03-01 10:20:00.000000", R"(["психолог"])");
    for (std::int64_t score : {80, 10}) {
        LeadRow r;
        r.run_id = w.earlier_run;
        r.score = score;
        r.chat_id = psy;
        db.add_lead(r);
    }

    w.run = db.add_run("2025-03-07 10:00:00.000000", "2025-03-07 10:42:00.000000",
                       R"(["психолог", "тревога"])", std::string("Психологи Москва"));
    db.exec("UPDATE search_runs SET sources_found = 3 WHERE id = " + std::to_string(w.run));
    const auto session = [&](std::int64_t chat, const char* status, const char* posts, int comments,
                             int leads) {
        db.exec(
            "INSERT INTO parse_sessions (chat_id, run_id, started_at, finished_at, messages_parsed, "
            "leads_found,"
            " status, posts_read) VALUES (" +
            std::to_string(chat) + ", " + std::to_string(w.run) +
            ", '2025-03-07 10:05:00', '2025-03-07 10:15:00', " + std::to_string(comments) + ", " +
            std::to_string(leads) + ", '" + status + "', " + posts + ")");
    };
    session(psy, "done", "10", 40, 6);
    session(law, "stopped", "3", 5, 2);
    session(quiet, "done", "4", 0, 0);

    struct Lead {
        std::int64_t chat;
        std::optional<std::int64_t> score;
        const char* name;
        const char* username;
    };
    const Lead leads[] = {
        {psy, 90, "Ольга Тревожная", "olga_t"},
        {psy, 85, "Марина <b>Смелая</b>", "marina"},
        {psy, 70, "Игорь", "igor"},
        {psy, 50, "Светлана", "sveta"},
        {psy, 30, "Пётр", "petr"},
        {psy, std::nullopt, "Новый", "novy"},
        {law, 66, "Анна Юрьевна", "anna_yu"},
        {law, 20, "Борис", "boris"},
    };
    for (const auto& l : leads) {
        LeadRow r;
        r.run_id = w.run;
        r.chat_id = l.chat;
        r.score = l.score;
        r.full_name = l.name;
        r.username = l.username;
        r.status = l.score ? "queued" : "new";
        r.pain_points = std::string(R"(["тревога по ночам"])");
        db.add_lead(r);
    }
    return w;
}

}  // namespace zk_test
