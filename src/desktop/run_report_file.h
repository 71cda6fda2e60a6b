// A run's report as a file the user can send or print: the run's name,
// keywords and dates, its funnel and charts, its best leads with their
// reasons and what each channel gave. PDF through Qt's own PDF writer, or HTML
// with the charts inside the file (for e-mail).
//
// Call on the GUI thread (the charts are drawn there) with figures already
// read off it. Failures throw std::runtime_error with a Russian message.
#pragma once

#include "store/run_report.h"

#include <QString>

#include <filesystem>

namespace desktop {

enum class ReportFormat { Pdf, Html };

// The format a path asks for by its suffix: ".html" or ".htm" for HTML,
// anything else PDF.
ReportFormat report_format_for(const QString& path);

// The report's HTML. `embed_images` puts the charts into the text as data
// addresses; otherwise it refers to them as "chart:funnel", "chart:channels"
// and "chart:scores", the names the PDF writer registers.
QString run_report_html(const store::RunReport& report, bool embed_images);

void write_run_report(const store::RunReport& report, const std::filesystem::path& path, ReportFormat format);

// Whether the program was started to write a report and no window.
bool is_report_command(int argc, char** argv);
// `zentrik --report RUN_ID --database FILE --output FILE` (what korvana's
// --report starts): writes the report and answers the exit status, saying
// what went wrong on standard error. Needs a QApplication, no display.
int report_command(int argc, char** argv);

}  // namespace desktop
