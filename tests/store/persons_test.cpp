#include "store/persons.h"

#include "base/json.h"
#include "store/db.h"
#include "store/records.h"
#include "store/runs.h"
#include "store/support/temp_db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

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
    EXPECT_EQ(store::drop_old_message_texts(30), 1);
    const auto kept = store::get_lead(lead->id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->message_text, "");
    EXPECT_EQ(kept->score, 70);
    EXPECT_FALSE(kept->message_context);
    EXPECT_EQ(store::get_lead(lead->id + 1)->message_text, "свежий текст");
}

}  // namespace
