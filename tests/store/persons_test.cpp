#include "store/persons.h"

#include "base/json.h"
#include "base/log.h"
#include "store/db.h"
#include "store/export.h"
#include "store/lead_views.h"
#include "store/records.h"
#include "store/runs.h"
#include "store/support/temp_db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

namespace {

using Persons = testing_store::TempDb;

std::int64_t channel(std::int64_t telegram_id, const std::string& username) {
    store::ChatFields f;
    f.title = "Канал " + username;
    f.username = username;
    f.chat_type = "channel";
    return store::get_or_create_chat(telegram_id, f).id;
}

std::optional<store::Lead> comment(std::int64_t user, const std::string& username, std::int64_t chat,
                                   std::int64_t run, const std::string& text, std::int64_t post = 7) {
    store::LeadFields f;
    f.telegram_user_id = user;
    f.username = username;
    f.full_name = "Анна";
    f.chat_id = chat;
    f.run_id = run;
    f.source = store::SOURCE_CHANNEL_COMMENT;
    f.message_text = text;
    f.message_context = base::dump_json(base::Json{{"post_id", post}, {"comment_id", 40 + run}});
    return store::create_lead(f);
}

std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(Persons, OnePersonAcrossRunsAndChannelsWithEveryUsernameAndBothEvidenceRows) {
    const auto a = channel(1001, "psy_one");
    const auto b = channel(1002, "psy_two");
    const auto run1 = store::create_search_run(std::vector<std::string>{"психолог"}).id;
    ASSERT_TRUE(comment(77, "anna_old", a, run1, "ищу психолога"));
    const auto run2 = store::create_search_run(std::vector<std::string>{"тревога"}).id;
    ASSERT_TRUE(comment(77, "anna_new", b, run2, "посоветуйте специалиста", 9));
    ASSERT_TRUE(comment(88, "other", b, run2, "спасибо"));

    const auto card = store::person_card(db_file_, 77);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->username, "@anna_new");
    EXPECT_EQ(card->usernames, (std::vector<std::string>{"@anna_new", "@anna_old"}));
    EXPECT_EQ(card->status, "new");
    EXPECT_EQ(card->status_label, "Новый");
    ASSERT_EQ(card->evidence.size(), 2u);
    EXPECT_EQ(card->evidence[0].text, "посоветуйте специалиста");
    EXPECT_EQ(card->evidence[0].channel_username, "@psy_two");
    EXPECT_EQ(card->evidence[0].run_id, run2);
    EXPECT_EQ(card->evidence[0].run_title, "тревога");
    EXPECT_EQ(card->evidence[0].link, "https://t.me/psy_two/9?comment=" + std::to_string(40 + run2));
    EXPECT_EQ(card->evidence[1].channel_username, "@psy_one");
    EXPECT_EQ(card->runs, (std::vector<std::int64_t>{run2, run1}));
    EXPECT_FALSE(store::person_card(db_file_, 12345));
}

TEST_F(Persons, DecisionsSurviveARestartAndTheMigrationBackFillsPeopleFromOldLeads) {
    const auto a = channel(1001, "psy_one");
    const auto run = store::create_search_run().id;
    ASSERT_TRUE(comment(77, "anna_old", a, run, "текст"));
    ASSERT_TRUE(comment(77, "anna_new", a, store::create_search_run().id, "текст"));
    ASSERT_TRUE(comment(88, "boris", a, run, "текст"));
    {
        // A file from before people were kept: only the leads.
        auto c = store::Connection::open(db_file_);
        c.exec(
            "DROP TRIGGER tr_leads_persons_insert; DROP TRIGGER tr_leads_persons_delete; DROP TABLE persons;"
            " DROP TABLE person_usernames; DROP TABLE person_events; DROP TABLE privacy_key;"
            " INSERT INTO blacklist (username, reason, added_at) VALUES ('boris', NULL, NULL)");
    }
    store::init_db(db_file_);
    auto card = store::person_card(db_file_, 77);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->username, "@anna_new");
    EXPECT_EQ(card->usernames.size(), 2u);
    EXPECT_EQ(store::person_card(db_file_, 88)->status, "do_not_contact");

    EXPECT_EQ(store::set_person_status({77, 77}, "written"), 1);
    EXPECT_EQ(store::set_person_status({77}, "written"), 0);
    store::set_person_note(77, "Написала в среду, ждём ответа");
    store::set_person_score(77, 90, "просила созвониться");
    EXPECT_THROW(store::set_person_status({77}, "friend"), store::StoreError);
    EXPECT_THROW(store::set_person_score(77, 101, ""), store::StoreError);

    store::init_db(db_file_);
    store::migrate_db();
    card = store::person_card(db_file_, 77);
    EXPECT_EQ(card->status, "written");
    EXPECT_EQ(card->status_label, "Написали");
    EXPECT_EQ(card->note, "Написала в среду, ждём ответа");
    EXPECT_EQ(card->manual_score, 90);
    EXPECT_EQ(card->manual_reason, "просила созвониться");
    ASSERT_EQ(card->events.size(), 3u);
    EXPECT_EQ(card->events[2].text, "Статус: Написали");
    EXPECT_FALSE(card->events[2].time.empty());
}

TEST_F(Persons, DoNotContactLeadsNeverWaitForQualification) {
    const auto a = channel(1001, "psy_one");
    const auto run1 = store::create_search_run().id;
    ASSERT_TRUE(comment(77, "anna", a, run1, "первый"));
    ASSERT_TRUE(comment(88, "boris", a, run1, "первый"));
    store::set_person_status({77}, store::PERSON_DO_NOT_CONTACT);
    // Already stored and not yet qualified: left out of the queue.
    auto queued = store::get_leads_by_status("new", 50, run1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].telegram_user_id, 88);
    EXPECT_EQ(store::get_unscored_leads_for_analysis(50, run1).size(), 1u);
    // Found again: kept as evidence, decided without the AI.
    const auto run2 = store::create_search_run().id;
    const auto again = comment(77, "anna", a, run2, "второй");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, store::LEAD_SKIPPED);
    EXPECT_TRUE(store::get_leads_by_status("new", 50, run2).empty());
}

TEST_F(Persons, CountsPerStatusTakeAStatusThisVersionDoesNotKnowAsNew) {
    const auto a = channel(1001, "psy_one");
    const auto run = store::create_search_run().id;
    for (std::int64_t user = 70; user < 76; ++user)
        ASSERT_TRUE(comment(user, "u" + std::to_string(user), a, run, "ищу психолога"));
    store::set_person_status({70, 71}, "written");
    store::set_person_status({72}, store::PERSON_DO_NOT_CONTACT);
    store::Connection::open(db_file_).exec("UPDATE persons SET status = 'vip' WHERE telegram_user_id = 73");
    std::map<std::string, std::int64_t> got;
    for (const auto& [status, n] : store::person_status_counts(db_file_)) got[status.key] = n;
    const std::map<std::string, std::int64_t> want{
        {"new", 3},    {"written", 2},        {"answered", 0},
        {"client", 0}, {"not_interested", 0}, {"do_not_contact", 1}};
    EXPECT_EQ(got, want);
}

TEST_F(Persons, ForgetLeavesNoTextInTheFileAndTheIdIsNeverCollectedAgain) {
    const auto a = channel(1001, "psy_one");
    const auto run = store::create_search_run().id;
    ASSERT_TRUE(comment(77, "anna_secret", a, run, "Мой секретный текст zqxj"));
    ASSERT_TRUE(comment(88, "boris", a, run, "другой текст"));
    store::set_person_note(77, "заметка-секрет wvut");
    EXPECT_EQ(store::forget_person(77), 1);

    EXPECT_FALSE(store::person_card(db_file_, 77));
    EXPECT_FALSE(store::get_lead(1));
    ASSERT_TRUE(store::person_card(db_file_, 88));
    // Under another name too: the id is what is excluded.
    EXPECT_FALSE(comment(77, "anna_renamed", a, store::create_search_run().id, "снова"));
    EXPECT_TRUE(comment(99, "vera", a, run, "новая"));
    {
        auto c = store::Connection::open(db_file_);
        c.exec("VACUUM");
    }
    const auto bytes = file_bytes(db_file_);
    ASSERT_NE(bytes.find("boris"), std::string::npos);
    for (const char* trace : {"zqxj", "anna_secret", "anna_renamed", "wvut"})
        EXPECT_EQ(bytes.find(trace), std::string::npos) << trace;
}

// The journal named each stored lead ("Создан лид … @name"): forgetting the
// person rewrites those lines away, and only those.
TEST_F(Persons, ForgetAlsoTakesThePersonOutOfTheJournal) {
    const auto logs = db_file_.parent_path() / "logs";
    base::setup_log_targets(logs);
    const auto a = channel(1001, "psy_one");
    const auto run = store::create_search_run().id;
    ASSERT_TRUE(comment(77, "Anna_Secret", a, run, "текст"));
    ASSERT_TRUE(comment(88, "anna_secretary", a, run, "другой текст"));
    ZK_LOG_INFO("  Лид: @anna_secret в «Канал»");
    store::forget_person(77);
    const auto journal = file_bytes(logs / "korvana.log");
    EXPECT_EQ(journal.find("@Anna_Secret"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("@anna_secret "), std::string::npos) << journal;
    EXPECT_NE(journal.find("@anna_secretary"), std::string::npos) << journal;
    EXPECT_NE(journal.find("Данные человека удалены"), std::string::npos) << journal;
}

TEST_F(Persons, OldMessageTextsGoAndTheLeadStays) {
    const auto a = channel(1001, "psy_one");
    const auto run = store::create_search_run().id;
    const auto lead = comment(77, "anna", a, run, "старый текст");
    ASSERT_TRUE(lead);
    {
        auto c = store::Connection::open(db_file_);
        c.execute("UPDATE leads SET created_at = '2001-01-01 10:00:00.000000', score = 70 WHERE id = ?",
                  lead->id);
    }
    ASSERT_TRUE(comment(88, "boris", a, run, "свежий текст"));
    EXPECT_EQ(store::apply_message_retention(base::Json{{"privacy", {{"keep_message_days", "30"}}}}), 0);
    EXPECT_EQ(store::apply_message_retention(base::Json{{"privacy", {{"keep_message_days", 0}}}}), 0);
    EXPECT_EQ(store::apply_message_retention(base::Json{{"privacy", {{"keep_message_days", 30}}}}), 1);
    const auto kept = store::get_lead(lead->id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->message_text, "");
    EXPECT_EQ(kept->score, 70);
    EXPECT_FALSE(kept->message_context);
    EXPECT_EQ(store::get_lead(lead->id + 1)->message_text, "свежий текст");
}

TEST_F(Persons, ResultsMarkSeenBeforeShowStatusesAndTheManualScoreWins) {
    const auto a = channel(1001, "psy_one");
    const auto run1 = store::create_search_run().id;
    const auto anna1 = comment(77, "anna", a, run1, "первый раз");
    const auto boris1 = comment(88, "boris", a, run1, "первый раз");
    const auto run2 = store::create_search_run().id;
    const auto anna2 = comment(77, "anna", a, run2, "второй раз");
    const auto vera2 = comment(99, "vera", a, run2, "впервые");
    const auto gleb2 = comment(55, "gleb", a, run2, "впервые");
    for (const auto& [lead, score] :
         {std::pair{anna1, 50}, {boris1, 70}, {anna2, 50}, {vera2, 60}, {gleb2, 40}})
        store::update_lead(lead->id, base::Json{{"score", score}});
    store::set_person_status({99}, "answered");

    store::LeadFilters f;
    f.runId = run2;
    auto page = store::list_leads(db_file_, f);
    ASSERT_EQ(page.total, 2);  // gleb is below the line
    EXPECT_EQ(page.items[0].username, "@vera");
    EXPECT_TRUE(page.items[0].seenBefore);  // a status is enough
    EXPECT_EQ(page.items[0].personStatusLabel, "Ответил");
    EXPECT_EQ(page.items[1].username, "@anna");
    EXPECT_TRUE(page.items[1].seenBefore);  // found in run 1
    EXPECT_EQ(page.items[1].personStatus, "new");
    EXPECT_EQ(page.items[1].personId, 77);
    f.runId = run1;
    for (const auto& it : store::list_leads(db_file_, f).items) EXPECT_FALSE(it.seenBefore) << it.username;

    // The specialist's score orders and filters the list; the AI's stays visible.
    store::set_person_score(55, 95, "сама попросила консультацию");
    f.runId = run2;
    page = store::list_leads(db_file_, f);
    ASSERT_EQ(page.total, 3);
    EXPECT_EQ(page.items[0].username, "@gleb");
    EXPECT_EQ(page.items[0].score, 95);
    EXPECT_EQ(page.items[0].aiScore, 40);
    EXPECT_EQ(page.items[0].qualityLabel, "Горячий · 95");
    EXPECT_EQ(page.items[0].reason, "сама попросила консультацию");
    EXPECT_FALSE(page.items[1].aiScore);
    const auto card = store::lead_detail(db_file_, gleb2->id);
    EXPECT_EQ(card->score, 95);
    EXPECT_EQ(card->aiScore, 40);

    f.personStatus = "answered";
    page = store::list_leads(db_file_, f);
    ASSERT_EQ(page.total, 1);
    EXPECT_EQ(page.items[0].username, "@vera");
}

TEST_F(Persons, ExportsLeaveOutDoNotContactUnlessAskedAndCanHashNames) {
    const auto a = channel(1001, "psy_one");
    const auto run = store::create_search_run().id;
    for (const auto& [user, name] : {std::pair{77, "anna"}, {88, "boris"}, {99, "vera"}})
        store::update_lead(comment(user, name, a, run, "нужна помощь")->id, base::Json{{"score", 70}});
    store::update_lead(comment(77, "anna", a, store::create_search_run().id, "снова")->id,
                       base::Json{{"score", 60}});
    store::set_person_status({88}, store::PERSON_DO_NOT_CONTACT);
    store::LeadFilters all;
    all.scope = "all";
    const auto out = dir_ / "out.csv";

    auto r = store::export_leads(db_file_, dir_, all, "csv", out);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(file_bytes(out).find("boris"), std::string::npos);
    store::ExportOptions with;
    with.include_do_not_contact = true;
    EXPECT_EQ(store::export_leads(db_file_, dir_, all, "csv", out, with).count, 4);
    EXPECT_NE(file_bytes(out).find("boris"), std::string::npos);
    // The list itself still shows them, marked.
    EXPECT_EQ(store::list_leads(db_file_, all).total, 4);

    with.hash_names = true;
    r = store::export_leads(db_file_, dir_, all, "json", out, with);
    const auto first = base::parse_json(file_bytes(out));
    ASSERT_EQ(first.size(), 4u);
    std::map<std::string, int> names;
    for (const auto& row : first) {
        EXPECT_EQ(row["username"].get<std::string>().find("anna"), std::string::npos);
        ++names[row["username"].get<std::string>()];
    }
    EXPECT_EQ(names.size(), 3u);  // anna's two leads read as one person
    EXPECT_EQ(file_bytes(out).find("Анна"), std::string::npos);
    store::export_leads(db_file_, dir_, all, "json", out, with);
    EXPECT_NE(base::parse_json(file_bytes(out))[0]["username"], first[0]["username"]);  // keyed per export
}

}  // namespace
