// "Графики": the charts of one run (its funnel, leads per channel, the
// distribution of its scores) and of the history (found and qualified counts
// of the runs over time), each on a tab of its own.
//
// The figures are read on the window's thread pool; the dialog shows
// "Загружаем…" until they arrive and the failure text if the read fails.
#pragma once

#include <QDialog>

#include <cstdint>
#include <filesystem>
#include <optional>

class QTabWidget;

namespace desktop {

class ChartsDialog : public QDialog {
  public:
    // Without a run only the history's chart is shown.
    ChartsDialog(QWidget* parent, std::filesystem::path db, std::optional<std::int64_t> run_id, double scale);

  private:
    QTabWidget* tabs_;
};

}  // namespace desktop
