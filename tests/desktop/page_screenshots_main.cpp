// Saves PNGs of the results panel (history, a run's leads), the contact card,
// the settings page, both sign-in dialogs (the QR one with a code drawn) and
// the help page, at scales 1.0 and 1.25, from a window on a sample database.
// scripts/screenshots runs it under Xvfb.
#include "app/app_paths.h"
#include "app/environment.h"
#include "app/keywords.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/process_env.h"
#include "desktop/help_page.h"
#include "desktop/lead_dialog.h"
#include "desktop/prompts.h"
#include "desktop/results_panel.h"
#include "desktop/settings_page.h"
#include "desktop/telegram_auth_dialog.h"
#include "desktop/telegram_qr_dialog.h"
#include "mtproto/session_file/session_file.h"
#include "run/run_plan.h"
#include "store/db.h"
#include "store/persons.h"
#include "store/records.h"
#include "store/run_plans.h"
#include "store/runs.h"
#include "store/source_outcomes.h"
#include "support/window_fixture.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QTableWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Ten rounds of event handling with 20 ms between them, about 200 ms in all. The pauses let timers
// and results queued by other threads arrive, which a single pass would miss. It is a fixed wait,
// not a check that the widget is ready.
void settle() {
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// grab() renders the widget itself, so a dialog that was never shown can be saved too. A failure
// is printed and returned, not thrown, so the remaining pictures are still made. The target folder
// must exist already.
bool save(QWidget& widget, const fs::path& file) {
    settle();
    const bool ok = widget.grab().save(QString::fromStdString(file.string()), "PNG");
    std::printf("%s %s\n", ok ? "saved" : "FAILED", file.string().c_str());
    return ok;
}

struct SampleLead {
    const char* name;
    const char* username;
    const char* message;
    int score;  // -1: not scored yet
    const char* reason;
};

// One round of a sample run. The texts and scores vary in length and range so that the table and
// card show different cases, and the last entry stays unscored.
const SampleLead LEADS[] = {
    {"Анна Смирнова", "anna_smirnova",
     "Подскажите хорошего психолога в Москве, после развода не могу прийти в себя", 92,
     "Прямо просит порекомендовать психолога"},
    {"Олег", "oleg_msk", "Уже полгода тревога по ночам, таблетки не помогают. Кто работал с таким?", 81,
     "Тревога, ищет специалиста"},
    {"Мария К.", "maria_k", "Как найти семейного психолога, чтобы муж тоже согласился пойти?", 74,
     "Ищет семейного психолога"},
    {"Дмитрий Волков", "dvolkov", "Спасибо за пост, очень откликается. Сам давно думаю сходить к специалисту",
     58, "Думает об обращении"},
    {"Елена", "lena_spb", "У ребенка страхи перед школой, к кому обратиться в Петербурге?", 66,
     "Запрос на детского психолога"},
    {"Сергей Петров", "spetrov", "Интересно, а онлайн-консультации работают так же, как очные?", 47,
     "Интерес к онлайн-консультациям"},
    {"Ирина", "irina_coach", "Выгорание на работе третий месяц, нужна помощь", 88,
     "Выгорание, просит помощи"},
    {"Павел", "pavel_1988", "Очень полезно, сохраню себе", 12, "Нет запроса на помощь"},
    {"Наталья Орлова", "n_orlova", "Кто может помочь с паническими атаками? Готова платить", 95,
     "Панические атаки, готова к платной работе"},
    {"Алексей", "alex_dev", "Подписался на канал, жду новых постов", -1, ""},
};

std::int64_t sample_run(const std::string& name, const std::vector<std::string>& keywords, int repeat,
                        std::int64_t first_user) {
    const auto run = store::create_search_run(keywords, name);
    store::ChatFields channel_fields;
    channel_fields.title = "Психология каждый день";
    channel_fields.username = "psy_every_day";
    const auto channel = store::get_or_create_chat(-1001234567, channel_fields);
    std::int64_t user = first_user;
    for (int r = 0; r < repeat; ++r) {
        for (const auto& l : LEADS) {
            store::LeadFields f;
            f.telegram_user_id = user++;
            f.username = std::string(l.username) + (r ? "_" + std::to_string(r) : "");
            f.full_name = l.name;
            f.source = r % 3 == 2 ? "channel_admin" : "channel_comment";
            f.message_text = l.message;
            f.chat_id = channel.id;
            f.message_context = base::dump_json(base::Json{
                {"channel", "Психология каждый день"},
                {"post_date", "2026-12-17 19:30"},
                {"post_text",
                 "Как понять, что пора к психологу? Пять признаков, что вам нужна поддержка специалиста."},
                {"post_id", 412},
                {"comment_id", 9000 + user}});
            f.run_id = run.id;
            const auto lead = store::create_lead(f);
            if (!lead || l.score < 0) continue;
            store::update_lead(
                lead->id, base::Json{{"score", l.score},
                                     {"pain_points", base::dump_json(base::Json::array({l.reason}))},
                                     {"ai_reasoning",
                                      std::string("Человек пишет: «") + l.message + "». " + l.reason + "."},
                                     {"status", "queued"}});
        }
    }
    store::finish_search_run(run.id, store::RUN_COMPLETED);
    return run.id;
}

// Why each source of the run gave what it gave, what its search units found,
// and its plan beside what it measured.
void sample_sources(std::int64_t run_id) {
    using R = store::SourceReason;
    struct Row {
        std::int64_t telegram_id;
        const char* title;
        const char* username;
        R reason;
        const char* detail;
        std::int64_t posts, comments, people, leads;
    };
    const Row rows[] = {
        {-1001234567, "Психология каждый день", "psy_every_day", R::Read, "", 30, 412, 96, 40},
        {-1001234568, "Тревога и сон", "anxiety_sleep", R::Read, "", 12, 88, 31, 17},
        {-1001234569, "Семейный психолог Анна", "family_anna", R::CommentsOff, "", 0, 0, 0, 0},
        {-1001234570, "Клуб мам Москвы", "moms_msk_club", R::DiscussionClosed, "", 0, 0, 0, 0},
        {-1001234571, "Психология отношений", "psy_relations", R::NoPosts, "", 0, 0, 0, 0},
        {-1001234572, "Мотивация каждый день", "motivation_daily", R::OnlyNoise, "", 6, 54, 0, 0},
        {-1001234573, "Детский психолог", "kids_psy", R::FloodWait, "", 0, 0, 0, 0},
        {-1001234574, "Гороскоп на неделю", "horoscope_week", R::Dropped, "нет признаков ниши", 0, 0, 0, 0},
        {-1001234575, "Выгорание: разговоры", "burnout_talks", R::TargetMet, "", 0, 0, 0, 0},
        {-1001234576, "Психолог онлайн", "psy_online", R::TimedOut, "", 0, 0, 0, 0},
        {-1001234577, "Кабинет психолога", "psy_cabinet", R::Stopped, "", 3, 21, 9, 4},
        {-1001234578, "Заметки психолога", "psy_notes", R::DescriptionOnly, "", 0, 0, 0, 1},
    };
    std::vector<store::SourceOutcomeRecord> records;
    for (const auto& r : rows) {
        store::SourceOutcomeRecord o;
        o.run_id = run_id;
        // The sample run's leads are of its first channel.
        if (r.telegram_id == -1001234567) o.chat_id = store::get_or_create_chat(r.telegram_id).id;
        o.telegram_id = r.telegram_id;
        o.title = r.title;
        o.username = r.username;
        o.reason = r.reason;
        o.detail = r.detail;
        o.posts = r.posts;
        o.comments = r.comments;
        o.people = r.people;
        o.leads = r.leads;
        records.push_back(o);
    }
    store::record_source_outcomes(records);
    store::record_search_units(run_id, {{"психолог", "query", 38, 21, 6},
                                        {"семейный психолог", "query", 17, 9, 2},
                                        {"#психология", "hashtag", 24, 11, 5},
                                        {"#тревога", "hashtag", 9, 2, 4}});
    auto plan = run::plan_run(run::plan_inputs());
    store::save_run_plan(run_id, run::keywords_key(app::get_keywords()), base::dump_json(plan.to_json()));
    run::RunMeasure m;
    m.queries = 2;
    m.hashtags = 2;
    m.rounds = 1;
    m.channels_read = 7;
    m.discovery.calls = {
        {"contacts.search", 2}, {"channels.searchPosts", 2}, {"channels.getFullChannel", 61}};
    m.discovery.pause_seconds = 17;
    m.collection.calls = {
        {"messages.getHistory", 7}, {"messages.getReplies", 48}, {"channels.getFullChannel", 7}};
    m.collection.pause_seconds = 41;
    store::save_run_actual(run_id, base::dump_json(m.to_json()));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const fs::path out = argc > 1 ? argv[1] : "build/screenshots";
    fs::create_directories(out);
    const auto data =
        fs::temp_directory_path() / ("zentrik_page_screens_" + std::to_string(base::current_process_id()));
    fs::remove_all(data);
    base::set_process_env("KORVANA_DATA_DIR", base::path_text(data));
    app::ensure_user_data();
    store::init_db(app::db_path());
    app::set_keywords({"психолог", "тревога", "семейный психолог"});
    const auto spring = sample_run("Коучи, весна", {"коуч", "карьера"}, 2, 1000);
    const auto run = sample_run("Психологи: Москва/СПб",
                                {"психолог", "тревога", "семейный психолог", "панические атаки", "выгорание",
                                 "детский психолог", "развод"},
                                4, 5000);
    sample_sources(run);
    {
        // Anna was met in the spring run too, in another channel; the
        // specialist has decided about a few people.
        store::ChatFields other;
        other.title = "Тревога и я";
        other.username = "anxiety_and_me";
        store::LeadFields f;
        f.telegram_user_id = 5000;
        f.username = "anna_s";
        f.full_name = "Анна Смирнова";
        f.source = "channel_comment";
        f.message_text = "Ищу психолога, который работает с последствиями развода";
        f.chat_id = store::get_or_create_chat(-1007654321, other).id;
        f.message_context = base::dump_json(base::Json{{"post_id", 88}, {"comment_id", 3100}});
        f.run_id = spring;
        if (const auto lead = store::create_lead(f))
            store::update_lead(lead->id, base::Json{{"score", 84}, {"status", "queued"}});
        store::set_person_status({5000}, "written");
        store::set_person_note(5000,
                               "Написала 18.12, предложила бесплатную встречу. Ответит после праздников.");
        store::set_person_score(5000, 96, "сама попросила созвониться");
        store::set_person_status({5008}, "client");
        store::set_person_status({5006}, store::PERSON_DO_NOT_CONTACT);
    }
    {
        std::ofstream env(data / ".env");
        env << "ACCOUNT_1_API_ID=12345\nACCOUNT_1_API_HASH=0123456789abcdef0123456789abcdef\n"
               "ACCOUNT_1_PHONE=+79161234567\nAI_PROVIDER=aitunnel\nAI_API_KEY=sk-sample-key-7f3a\n";
    }
    {
        // A signed-in session that met a flood wait this morning.
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        mtproto::SessionFile file(mtproto::session_file_path(data, "session_account_1"));
        mtproto::StoredSession session;
        session.home_dc = 2;
        session.user_id = 7101;
        session.auth_keys[2] = std::vector<std::uint8_t>(256, 7);
        file.save_session(session);
        mtproto::AccountLimits limits;
        limits.first_seen = now - 40 * 86400;
        limits.methods["contacts.resolveUsername"] = {now - 3 * 3600, 420, now - 3 * 3600 - 420, 0, {}, 0};
        limits.resolutions_day = mtproto::local_day(now);
        limits.resolutions = 37;
        limits.post_search = mtproto::PostSearchQuota{10, 6, 0, false, now};
        file.save_limits(limits);
    }

    auto& prompts = desktop::prompts();
    prompts.information = [](QWidget*, const QString&, const QString& t) {
        std::printf("information: %s\n", t.toStdString().c_str());
    };
    prompts.warning = [](QWidget*, const QString&, const QString& t) {
        std::printf("warning: %s\n", t.toStdString().c_str());
    };

    auto driver = std::make_shared<desktop_test::FakeDriver>();
    driver->ready = {true,
                     {{"Ключевые слова", true, false, "Ключевые слова заданы"},
                      {"Telegram", true, true, "Сессия подтверждена"}},
                     "Можно запускать поиск"};
    desktop::WindowOptions options;
    options.prepare_data = false;
    options.start_timers = false;
    options.message_sink = [](QMessageBox::Icon, const QString&, const QString& text) {
        std::printf("message: %s\n", text.toStdString().c_str());
    };
    desktop::ZentrikQtWindow window(driver, options);
    window.setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    window.show();
    auto* panel = dynamic_cast<desktop::ResultsPanelView*>(window.results_panel());
    auto* help = dynamic_cast<desktop::HelpPageView*>(window.help_page());

    bool ok = true;
    for (const double scale : {1.0, 1.25}) {
        const std::string s = scale == 1.0 ? "100" : "125";
        window.set_ui_scale(scale);
        window.switch_page(desktop::ZentrikQtWindow::page_parser);
        panel->show_history();
        ok &= save(window, out / ("history_" + s + ".png"));

        for (std::size_t i = 0; i < panel->runs().size(); ++i) {
            if (panel->runs()[i].id == run)
                desktop_test::child<QTableWidget>(*panel, "historyTable")
                    ->setCurrentCell(static_cast<int>(i), 1);
        }
        {
            QEventLoop loaded;
            QObject::connect(panel, &desktop::ResultsPanelView::leads_loaded, &loaded, &QEventLoop::quit);
            panel->open_selected_run();
            loaded.exec();
        }
        ok &= save(window, out / ("leads_" + s + ".png"));

        desktop_test::child<QTableWidget>(*panel, "leadsTable")->setCurrentCell(0, 1);
        panel->open_selected_lead();
        if (auto* card = panel->findChild<desktop::LeadDialog*>()) {
            ok &= save(*card, out / ("card_" + s + ".png"));
            auto* tabs = desktop_test::child<QTabWidget>(*card, "tabs");
            tabs->setCurrentWidget(desktop_test::child<QWidget>(*card, "personTab"));
            ok &= save(*card, out / ("card_person_" + s + ".png"));
            delete card;
        }
        {
            // Three rows chosen for one status at once.
            auto* table = desktop_test::child<QTableWidget>(*panel, "leadsTable");
            table->setCurrentCell(2, 1);
            for (int r : {3, 4})
                table->selectionModel()->select(table->model()->index(r, 1),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
            QEventLoop loaded;
            QObject::connect(panel, &desktop::ResultsPanelView::leads_loaded, &loaded, &QEventLoop::quit);
            panel->set_selected_status("answered");
            loaded.exec();
            table->setCurrentCell(2, 1);
            for (int r : {3, 4})
                table->selectionModel()->select(table->model()->index(r, 1),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
            ok &= save(window, out / ("leads_bulk_status_" + s + ".png"));
            store::set_person_status(panel->selected_person_ids(), "new");
        }

        panel->show_charts();
        if (auto* charts = panel->findChild<QDialog*>("chartsDialog")) {
            auto* tabs = charts->findChild<QTabWidget*>("chartTabs");
            for (int i = 0; i < 500 && tabs->count() < 4; ++i) settle();
            const char* names[] = {"funnel", "channels", "scores", "history"};
            for (int t = 0; t < tabs->count() && t < 4; ++t) {
                tabs->setCurrentIndex(t);
                ok &= save(*charts, out / ("charts_" + std::string(names[t]) + "_" + s + ".png"));
            }
            delete charts;
        }

        panel->show_sources();
        if (auto* sources = panel->findChild<QDialog*>("sourcesDialog")) {
            auto* table = sources->findChild<QTableWidget*>("sourcesTable");
            for (int i = 0; i < 500 && table->rowCount() == 0; ++i) settle();
            ok &= save(*sources, out / ("sources_" + s + ".png"));
            delete sources;
        }

        window.set_last_telegram_check(telegram::ConnectionCheck{true, "connected", "Telegram подключен",
                                                                 "Сессия работает. Можно запускать поиск."});
        window.switch_page(desktop::ZentrikQtWindow::page_settings);
        ok &= save(window, out / ("settings_" + s + ".png"));

        {
            desktop::TelegramAuthDialog code(&window);
            code.show();
            ok &= save(code, out / ("signin_code_" + s + ".png"));
        }
        {
            // Not shown on screen: showing starts the sign-in itself.
            desktop::TelegramQrAuthDialog qr(&window, true);
            telegram::QrReport token{"token", "Запрашиваем QR-код у Telegram...", std::nullopt, std::nullopt};
            qr._show_qr(token);
            telegram::QrReport scan{
                "scan", "QR-код готов. Отсканируйте его в Telegram на телефоне.",
                "tg://login?token=AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywt",
                std::nullopt};
            qr._show_qr(scan);
            ok &= save(qr, out / ("signin_qr_" + s + ".png"));
            qr._ask_2fa_password(std::make_shared<desktop::PasswordRequest>("Введите пароль"));
            ok &= save(qr, out / ("signin_qr_password_" + s + ".png"));
        }

        help->open_help_page();
        ok &= save(window, out / ("help_" + s + ".png"));
        help->show_help_section("telegram_api");
        ok &= save(window, out / ("help_telegram_" + s + ".png"));
        help->show_help_section("search");
        ok &= save(window, out / ("help_search_" + s + ".png"));
    }
    fs::remove_all(data);
    return ok ? 0 : 1;
}
