#include "desktop/results_texts.h"
#include "desktop/qt_text.h"

#include "base/json_text.h"

#include <QDate>
#include <QRegularExpression>
#include <QStringList>
#include <QTime>
#include <QUrl>

namespace desktop {
namespace {

// ISO forms the store writes and Python-style readers accept: a date, or a
// date and time with "T" or a blank, optional seconds, fraction and offset.
std::optional<QDateTime> parse_iso(const QString& text) {
    // The offset is matched but not captured, so the clock time is shown as written:
    // "2024-05-01T10:00:00+03:00" gives 10:00.
    static const QRegularExpression re(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d{1,6})?)?(?:Z|[+-]\d{2}:?\d{2})?)?$)");
    const auto m = re.match(text.trimmed());
    if (!m.hasMatch()) return std::nullopt;
    const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // Groups missing from a date-only value capture as empty text and convert to 0, which makes
    // the time midnight.
    const QTime t(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    // The pattern checks digits only. A date such as 2024-02-30 is turned away here, and the
    // caller then shows the raw text.
    if (!d.isValid() || !t.isValid()) return std::nullopt;
    return QDateTime(d, t);
}

// Counts code points, not UTF-16 units, so the cut cannot split a character stored as a surrogate
// pair.
QString first_chars(const QString& s, qsizetype n) {
    const auto cps = s.toUcs4();
    if (cps.size() <= n) return s;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.constData()), n);
}

// Blank keywords are dropped before counting. Seven words with shown = 5 give the first five and "
// +2"; a shown of 0 or less lists them all.
QString run_keywords_text(const std::vector<std::string>& keywords, qsizetype shown) {
    QStringList words;
    for (const auto& k : keywords) {
        const QString t = q(k).trimmed();
        if (!t.isEmpty()) words << t;
    }
    if (words.isEmpty()) return {};
    if (shown <= 0 || words.size() <= shown) return words.join(", ");
    return words.mid(0, shown).join(", ") + " +" + QString::number(words.size() - shown);
}

}  // namespace

QString human_run_started(const QString& value) {
    if (value.isEmpty()) return "—";
    if (auto dt = parse_iso(value)) return dt->toString("dd.MM.yyyy HH:mm");
    return first_chars(value, 16);
}

QString human_run_started(const std::optional<std::string>& value) {
    return human_run_started(value ? q(*value) : QString());
}

// Joins status, start and at most five keywords, with the title in front if there is one. A null
// run is allowed.
QString opened_run_context_text(const store::HistoryRunItem* run) {
    if (!run) return "запуск не выбран";
    QString words = run_keywords_text(run->keywords, 5);
    if (words.isEmpty()) words = "ключевые слова не указаны";
    const QString status = run->statusLabel.empty() ? QString("Запуск") : q(run->statusLabel);
    QString text = QStringList{status, human_run_started(run->startedAt), words}.join(" · ");
    const QString title = q(run->title).trimmed();
    if (!title.isEmpty()) text = title + " · " + text;
    return text;
}

// Unlike the context line, this lists every keyword uncut and untrimmed. The name line disappears
// when both title and name are empty.
QString run_tooltip(const store::HistoryRunItem& run) {
    QStringList lines;
    QString name = q(run.title).trimmed();
    if (name.isEmpty()) name = q(run.name);
    if (!name.isEmpty()) lines << "Название: " + name;
    lines << (run.statusLabel.empty() ? QString("Запуск") : q(run.statusLabel));
    lines << "Запуск: " + human_run_started(run.startedAt);
    lines << "Длительность: " + (run.duration.empty() ? QString("—") : q(run.duration));
    QStringList all;
    for (const auto& k : run.keywords) all << q(k);
    lines << "Ключевые слова: " + (run.keywords.empty() ? QString("не указаны") : all.join(", "));
    lines << "Собрано: " + QString::number(run.found);
    lines << "Проверено: " + QString::number(run.checked);
    lines << "Лиды: " + QString::number(run.qualified);
    return lines.join("\n");
}

QString default_export_filename(const store::HistoryRunItem* run, const QString& file_format,
                                const QDateTime& now) {
    QString title;
    QString stamp;
    if (run) {
        title = run->title.empty() ? "search_" + QString::number(run->id) : q(run->title);
        stamp = human_run_started(run->startedAt);
        // "01.05.2024 09:07" becomes "01-05-2024_09-07", leaving no colon or blank, and no dot
        // that could be taken for the start of the extension.
        stamp.replace(':', '-').replace('.', '-').replace(' ', '_');
    } else {
        title = "zentrik_export";
        stamp = now.toString("yyyy-MM-dd_HH-mm");
    }
    // Letters and digits of any alphabet stay, so Cyrillic titles keep their
    // words; everything a file system might object to becomes "_".
    QList<uint> safe;
    // Works on code points so that letters outside the basic plane are tested whole: "Кафе /
    // Москва" becomes "Кафе___Москва".
    for (uint cp : title.toUcs4()) {
        const bool keep = QChar::isLetterOrNumber(cp) || cp == '-' || cp == '_';
        safe.push_back(keep ? cp : uint('_'));
    }
    while (!safe.isEmpty() && safe.front() == '_') safe.pop_front();
    while (!safe.isEmpty() && safe.back() == '_') safe.pop_back();
    // The limit covers the title alone; stamp and extension are added afterwards and stay
    // complete.
    if (safe.size() > 50) safe.resize(50);
    QString safe_title = QString::fromUcs4(reinterpret_cast<const char32_t*>(safe.constData()), safe.size());
    // A title made up only of blanks or symbols has been trimmed to nothing by now.
    if (safe_title.isEmpty()) safe_title = "zentrik_export";
    return safe_title + "_" + stamp + "." + file_format;
}

QString ensure_export_extension(const QString& path, const QString& file_format) {
    const QString wanted = "." + file_format.toLower();
    // Both separators count. Without either, slash is -1, so the suffix test below asks for a dot
    // after position 0.
    const qsizetype slash = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    const qsizetype dot = path.lastIndexOf('.');
    // A dot that starts the name (".xlsx") or sits in a folder name is no suffix.
    const bool has_suffix = dot > slash + 1;
    // "leads.CSV" stays as typed for csv, "leads.txt" becomes "leads.csv", and "/a.b/leads" has
    // the extension appended.
    if (has_suffix && path.mid(dot).toLower() == wanted) return path;
    return (has_suffix ? path.left(dot) : path) + wanted;
}

// Matching is case-sensitive and relies on the names used in export_filter_for and EXPORT_FILTERS;
// change them together.
QString export_format_from_filter(const QString& filter, const QString& fallback) {
    if (filter.contains("CSV")) return "csv";
    if (filter.contains("JSON")) return "json";
    if (filter.contains("Excel")) return "xlsx";
    return fallback;
}

// The returned text must equal an entry of EXPORT_FILTERS exactly for the dialog to preselect it.
// An unknown format selects Excel.
QString export_filter_for(const QString& file_format) {
    if (file_format == "csv") return "CSV (*.csv)";
    if (file_format == "json") return "JSON (*.json)";
    return "Excel (*.xlsx)";
}

QString _format_context(const QString& raw) {
    if (raw.isEmpty()) return "Контекст поста не сохранен.";
    const auto j = base::read_json_fields(raw.toStdString());
    if (!j.is_json) return raw;
    if (!j.is_object) return q(j.text);
    auto text_of = [&](const char* key) -> QString {
        const auto* v = j.find(key);
        return v && *v ? q(**v) : QString();
    };
    QStringList lines;
    const QString channel = text_of("channel");
    if (j.find("topic")) {
        // A group's message: no post above it, perhaps a forum topic.
        const QString topic = text_of("topic");
        const QString day = text_of("post_date");
        lines << "Группа: " + (channel.isEmpty() ? QString("не указана") : channel);
        if (!topic.isEmpty()) lines << "Тема: " + topic;
        lines << "Дата сообщения: " + (day.isEmpty() ? QString("не указана") : day);
        return lines.join("\n");
    }
    const QString date = text_of("post_date");
    const QString note = text_of("post_context_note");
    const QString post = text_of("post_text");
    lines << "Канал: " + (channel.isEmpty() ? QString("не указан") : channel);
    lines << "Дата поста: " + (date.isEmpty() ? QString("не указана") : date);
    if (!note.isEmpty()) lines << "Примечание: " + note;
    lines << ""
          << "Текст поста:";
    lines << (post.isEmpty() ? QString("Текст поста короткий или недоступен.") : post);
    return lines.join("\n");
}

QString telegram_profile_url(const QString& username) {
    // The size test rejects a lone "@". Encoding the rest keeps characters such as "/" or "?" from
    // changing the structure of the link.
    const QString u = username.trimmed();
    if (!u.startsWith('@') || u.size() < 2) return {};
    return "https://t.me/" + QString::fromUtf8(QUrl::toPercentEncoding(u.mid(1)));
}

}  // namespace desktop
