// "Источники": the run's plan against what it measured, why each source of
// it gave what it gave (a sortable
// table of the channels it touched with the reason in plain Russian and
// their counts) and what each search unit found, kept and dropped; "Экспорт"
// writes both as an Excel, CSV or JSON file.
//
// The rows are read on the window's thread pool, as is the export; the
// dialog shows "Загружаем…" until they arrive and the failure text if the
// read fails.
#pragma once

#include <QDialog>

#include <cstdint>
#include <filesystem>

class QLabel;
class QPushButton;
class QTableWidget;

namespace desktop {

class SourcesDialog : public QDialog {
  public:
    SourcesDialog(QWidget* parent, std::filesystem::path db, std::int64_t run_id, QString export_folder,
                  double scale = 1.0);

  private:
    void export_sources();

    std::filesystem::path db_;
    std::int64_t run_id_;
    QString export_folder_;
    QLabel* state_label_;
    QTableWidget* sources_table_;
    QTableWidget* units_table_;
    QTableWidget* plan_table_;
    QPushButton* export_button_;
};

}  // namespace desktop
