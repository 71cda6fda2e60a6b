#include "desktop/run_report_file.h"

#include "base/paths.h"
#include "desktop/qt_text.h"
#include "desktop/results_texts.h"
#include "desktop/run_charts.h"
#include "desktop/style_sheet.h"

#include <QBuffer>
#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace desktop {
namespace {

// Charts are drawn at twice the width they take on an A4 page, so that they
// stay sharp when printed.
constexpr int CHART_WIDTH = 1600;
constexpr int CHART_HEIGHT = 820;
constexpr int CHART_SHOWN_WIDTH = 500;  // an A4 page holds about 510 points of text width

QString esc(const std::string& text) {
    return q(text).toHtmlEscaped();
}

QString count_text(const std::optional<std::int64_t>& n) {
    return n ? QString::number(*n) : QString("—");
}

struct Chart {
    const char* name;
    QImage image;
};

std::vector<Chart> draw_charts(const store::RunReport& r) {
    const QSize size(CHART_WIDTH, CHART_HEIGHT);
    // Drawn at twice the window's text size to match the doubled pixels.
    constexpr double SCALE = 2.0;
    std::vector<Chart> charts;
    charts.push_back({"funnel", render_chart(make_funnel_chart(r.funnel, SCALE), size)});
    if (!r.channels.empty())
        charts.push_back({"channels", render_chart(make_channels_chart(r.channels, SCALE), size)});
    charts.push_back({"scores", render_chart(make_scores_chart(r.scores, SCALE), size)});
    return charts;
}

QString data_address(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return "data:image/png;base64," + QString::fromLatin1(bytes.toBase64());
}

QString html_with(const store::RunReport& r, const std::vector<Chart>& charts, bool embed) {
    const auto& run = r.run;
    QString h;
    h += "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">";
    h += "<title>Отчёт о запуске — " + esc(run.title) + "</title>";
    h += "<style>body{font-family:'" + QString(UI_FONT_FAMILY) +
         "','DejaVu Sans',sans-serif;color:#111111;}"
         "h1{font-size:18pt;margin:0 0 4px 0;}h2{font-size:13pt;margin:18px 0 6px 0;color:#0067c0;}"
         "table{border-collapse:collapse;}th{background:#20201f;color:#ffffff;text-align:left;}"
         "td,th{border:1px solid #d6d6d6;padding:3px 6px;font-size:9pt;}"
         ".muted{color:#555555;}</style></head><body>\n";
    h += "<h1>" + esc(run.title.empty() ? "Запуск #" + std::to_string(run.id) : run.title) + "</h1>\n";
    QStringList keywords;
    for (const auto& k : run.keywords) keywords << q(k).toHtmlEscaped();
    h += "<p class=\"muted\">" + q(run.statusLabel).toHtmlEscaped() + " · запуск " +
         human_run_started(run.startedAt).toHtmlEscaped() + " · окончание " +
         human_run_started(run.finishedAt).toHtmlEscaped() + " · длительность " +
         (run.duration.empty() ? QString("—") : esc(run.duration)) + "</p>\n";
    h +=
        "<p>Ключевые слова: " + (keywords.isEmpty() ? QString("не указаны") : keywords.join(", ")) + "</p>\n";
    h += "<p>Собрано: <b>" + QString::number(run.found) + "</b> · Проверено: <b>" +
         QString::number(run.checked) + "</b> · Лиды: <b>" + QString::number(run.qualified) + "</b></p>\n";

    h += "<h2>Воронка</h2>\n<table><tr><th>Этап</th><th>Количество</th></tr>\n";
    for (const auto& step : r.funnel)
        h += "<tr><td>" + esc(step.label) + "</td><td>" + count_text(step.count) + "</td></tr>\n";
    h += "</table>\n";

    for (const auto& c : charts) {
        const QString src = embed ? data_address(c.image) : QString("chart:") + c.name;
        h += "<p><img src=\"" + src + "\" width=\"" + QString::number(CHART_SHOWN_WIDTH) + "\" alt=\"" +
             c.name + "\"></p>\n";
    }

    h += "<h2>Лучшие лиды</h2>\n";
    if (r.top_leads.empty()) {
        h += "<p class=\"muted\">Подходящих лидов нет.</p>\n";
    } else {
        h += "<table><tr><th>№</th><th>Имя</th><th>Username</th><th>Качество</th><th>Почему подходит</th>"
             "<th>Исходная фраза</th></tr>\n";
        int i = 0;
        for (const auto& l : r.top_leads)
            h += "<tr><td>" + QString::number(++i) + "</td><td>" + esc(l.name) + "</td><td>" +
                 esc(l.username) + "</td><td>" + esc(l.qualityLabel) + "</td><td>" + esc(l.reason) +
                 "</td><td>" + esc(l.message) + "</td></tr>\n";
        h += "</table>\n";
    }

    h += "<h2>Источники</h2>\n";
    if (r.sources.empty()) {
        h += "<p class=\"muted\">Запуск не читал каналы.</p>\n";
    } else {
        h += "<table><tr><th>Канал</th><th>Итог</th><th>Посты</th><th>Комментарии</th><th>Лиды</th>"
             "<th>Подходящие</th></tr>\n";
        for (const auto& s : r.sources)
            h += "<tr><td>" + esc(s.title) +
                 (s.username.empty() ? QString() : " (@" + esc(s.username) + ")") + "</td><td>" +
                 esc(s.outcome) + "</td><td>" + count_text(s.posts) + "</td><td>" +
                 QString::number(s.comments) + "</td><td>" + QString::number(s.leads) + "</td><td>" +
                 QString::number(s.qualified) + "</td></tr>\n";
        h += "</table>\n";
    }
    h += "<p class=\"muted\">Отчёт Zentrik</p>\n</body></html>\n";
    return h;
}

[[noreturn]] void fail_writing(const std::filesystem::path& path, const QString& why) {
    throw std::runtime_error("Не удалось записать отчёт " + base::path_text(path) + ": " + why.toStdString());
}

// Qt names the failure in English: the system is asked first, and its reason
// said in Russian.
void ensure_writable(const std::filesystem::path& path) {
    errno = 0;
    std::FILE* f = base::open_file(path, "ab");
    if (!f) fail_writing(path, q(base::fs_failure_reason(errno)));
    std::fclose(f);
}

}  // namespace

ReportFormat report_format_for(const QString& path) {
    const QString lower = path.toLower();
    return lower.endsWith(".html") || lower.endsWith(".htm") ? ReportFormat::Html : ReportFormat::Pdf;
}

QString run_report_html(const store::RunReport& report, bool embed_images) {
    return html_with(report, draw_charts(report), embed_images);
}

void write_run_report(const store::RunReport& report, const std::filesystem::path& path,
                      ReportFormat format) {
    ensure_writable(path);
    const auto charts = draw_charts(report);
    const QString file = q(base::path_text(path));
    if (format == ReportFormat::Html) {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail_writing(path, out.errorString());
        const QByteArray bytes = html_with(report, charts, true).toUtf8();
        if (out.write(bytes) != bytes.size() || !out.flush()) fail_writing(path, out.errorString());
        return;
    }
    {
        // QPdfWriter says nothing when it cannot write: ask the file first.
        QFile probe(file);
        if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail_writing(path, probe.errorString());
    }
    QTextDocument doc;
    for (const auto& c : charts)
        doc.addResource(QTextDocument::ImageResource, QUrl(QString("chart:") + c.name), QVariant(c.image));
    doc.setHtml(html_with(report, charts, false));
    QPdfWriter writer(file);
    writer.setTitle("Отчёт о запуске — " + q(report.run.title));
    writer.setCreator("Zentrik");
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                     QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter));
    // Laid out in points, the unit the page's text sizes are given in.
    doc.setPageSize(writer.pageLayout().paintRectPoints().size());
    doc.print(&writer);
    if (!QFile::exists(file) || QFile(file).size() == 0) fail_writing(path, "файл не создан");
}

bool is_report_command(int argc, char** argv) {
    return argc > 1 && argv[1] && std::string_view(argv[1]) == "--report";
}

int report_command(int argc, char** argv) {
    std::optional<std::int64_t> run_id;
    std::optional<std::filesystem::path> database, output;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--report") {
            try {
                run_id = std::stoll(value);
            } catch (const std::exception&) {
            }
        } else if (name == "--database") {
            database = base::u8path(value);
        } else if (name == "--output") {
            output = base::u8path(value);
        }
    }
    if (!run_id || !database || !output || argc % 2 == 0) {
        std::fprintf(stderr, "Использование: zentrik --report RUN_ID --database FILE --output FILE\n");
        return 2;
    }
    try {
        const auto report = store::run_report(*database, *run_id);
        if (!report) {
            std::fprintf(stderr, "Запуск #%lld не найден\n", static_cast<long long>(*run_id));
            return 1;
        }
        write_run_report(*report, *output, report_format_for(q(base::path_text(*output))));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

}  // namespace desktop
