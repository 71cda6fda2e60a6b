// The texts of the results panel that depend only on a run or a lead record:
// dates as the tables show them, the context line and tooltip of a run, the
// default export file name, the export extension and format, and the post
// context of the contact card.
#pragma once

#include "store/lead_views.h"

#include <optional>
#include <string>

#include <QDateTime>
#include <QString>

namespace desktop {

// "—" when empty; dd.MM.yyyy HH:mm for an ISO date-time; else the first 16
// characters.
QString human_run_started(const QString& value);
QString human_run_started(const std::optional<std::string>& value);

QString opened_run_context_text(const store::HistoryRunItem* run);
QString run_tooltip(const store::HistoryRunItem& run);

// {safe title}_{stamp}.{format}; without a run the title is zentrik_export and
// the stamp is `now`.
QString default_export_filename(const store::HistoryRunItem* run, const QString& file_format,
                                const QDateTime& now = QDateTime::currentDateTime());
// The path with its last suffix (compared in lower case) made ".{format}".
QString ensure_export_extension(const QString& path, const QString& file_format);
// The save dialog's filter: CSV, JSON, else Excel (xlsx); `fallback` when the
// filter names none of them.
QString export_format_from_filter(const QString& filter, const QString& fallback = "xlsx");
// The dialog filter that preselects `file_format`.
QString export_filter_for(const QString& file_format);
inline constexpr const char* EXPORT_FILTERS = "Excel (*.xlsx);;CSV (*.csv);;JSON (*.json)";

// The post context of a lead (the JSON record of comment collection) as
// readable lines.
QString _format_context(const QString& raw);

// The public profile link of a "@name" username; empty for anything else.
QString telegram_profile_url(const QString& username);

}  // namespace desktop
