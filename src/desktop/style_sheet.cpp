#include "desktop/style_sheet.h"

#include <string_view>

namespace desktop {

namespace {

// Written at the sizes of scale 1.0 as {base}, {small}, {metric} and {title};
// window_style_sheet puts the scaled sizes in their place.
constexpr std::string_view SHEET = R"(
QMainWindow, QWidget {
    background: #f6f7f9;
    color: #111111;
    font-family: "Segoe UI";
    font-size: {base}pt;
}
QLabel {
    background: transparent;
}
QMenuBar {
    background: #ffffff;
    border-bottom: 1px solid #d6d6d6;
    padding: 3px;
}
QMenuBar::item {
    padding: 5px 12px;
    background: transparent;
}
QMenuBar::item:selected {
    background: #e8f0fb;
}
QFrame#sidebar {
    background: #f3f4f6;
    border-right: 1px solid #cfd4da;
}
QPushButton {
    min-height: 28px;
    padding: 4px 14px;
    border: 1px solid #bfc5cc;
    background: #f7f7f7;
}
QPushButton:hover {
    background: #edf4ff;
    border: 1px solid #8ab4e8;
}
QPushButton:disabled {
    color: #888888;
    background: #eeeeee;
}
QPushButton[role="primaryButton"] {
    border: 1px solid #5aa0e6;
    background: #eef6ff;
}
QPushButton[role="primaryButton"]:hover {
    background: #edf4ff;
    border: 1px solid #8ab4e8;
}
QPushButton[role="primaryButton"]:disabled {
    color: #888888;
    background: #eeeeee;
}
QPushButton[nav="true"], QPushButton#hamburger {
    text-align: left;
    padding-left: 20px;
    border: none;
    border-radius: 0px;
    background: transparent;
}
QPushButton[nav="true"]:hover, QPushButton#hamburger:hover {
    background: #e9edf2;
}
QPushButton[nav="true"]:checked {
    background: #e6eef8;
    border-left: 3px solid #0078d4;
}
QLineEdit, QComboBox, QPlainTextEdit, QTextEdit {
    background: #ffffff;
    border: 1px solid #bfc5cc;
    padding: 4px;
    selection-background-color: #cfe8ff;
    selection-color: #111111;
}
QGroupBox {
    border: 1px solid #cfd4da;
    margin-top: 10px;
    padding: 10px;
    background: #fbfbfb;
    font-weight: 600;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 8px;
    padding: 0 4px;
}
QGroupBox > QWidget, QGroupBox QLabel, QGroupBox QCheckBox {
    font-weight: 400;
}
QTableWidget, QTableView {
    background: #ffffff;
    alternate-background-color: #fafafa;
    gridline-color: #e0e0e0;
    border: 1px solid #bfc5cc;
}
QTableWidget#readinessTable::item {
    padding-left: 8px;
    padding-right: 8px;
}
QHeaderView::section {
    background: #f5f5f5;
    border: none;
    border-right: 1px solid #d8d8d8;
    border-bottom: 1px solid #cfcfcf;
    padding: 6px;
    font-weight: 600;
}
QProgressBar {
    border: 1px solid #bfc5cc;
    background: #ffffff;
    color: #111111;
    height: 18px;
    text-align: center;
}
QProgressBar::chunk {
    background: #9cc9f5;
}
QLabel[role="sectionTitle"] {
    font-weight: 700;
}
QLabel[role="mutedText"] {
    color: #4b5563;
}
QLabel#pageTitle {
    font-size: {title}pt;
    font-weight: 700;
}
QFrame#liveSummary, QFrame#leadSummary, QFrame#helpSection, QFrame#helpNav {
    background: #ffffff;
    border: 1px solid #cfd4da;
}
QFrame[role="liveMetric"], QFrame#helpMockup {
    background: #f7f9fc;
    border: 1px solid #d8dee6;
}
QLabel#liveMetricCaption {
    color: #4b5563;
    font-size: {small}pt;
    font-weight: 600;
}
QLabel#liveMetricValue {
    color: #111111;
    font-size: {metric}pt;
    font-weight: 700;
}
QLabel#liveDetail {
    color: #374151;
    font-size: {base}pt;
}
QLabel#leadBadge {
    background: #eef6ff;
    border: 1px solid #b8d8f4;
    color: #111111;
    font-weight: 700;
    padding: 5px 12px;
}
QLabel#leadReason {
    color: #111111;
    font-weight: 600;
}
QPushButton[helpNav="true"] {
    text-align: left;
    padding-left: 10px;
    border: 1px solid transparent;
    background: transparent;
}
QPushButton[helpNav="true"]:hover {
    background: #f1f5fb;
    border: 1px solid #d8dee6;
}
QPushButton[helpNav="true"]:checked {
    background: #e6eef8;
    border: 1px solid #9bbfe8;
    color: #111111;
    font-weight: 600;
}
QLabel#helpSectionTitle {
    font-size: 11pt;
    font-weight: 700;
    color: #111111;
}
QFrame#helpSubsection {
    background: #fbfcfe;
    border: 1px solid #d8dee6;
}
QLabel#helpSubsectionTitle {
    font-size: {metric}pt;
    font-weight: 700;
    color: #111111;
}
QLabel#helpText {
    color: #1f2937;
    font-size: {base}pt;
}
QLabel#helpMockupTitle {
    color: #111111;
    font-weight: 700;
}
QLabel#helpMockupRow {
    background: #ffffff;
    border: 1px solid #d8dee6;
    padding: 6px;
    color: #111111;
}
QStatusBar {
    background: #ffffff;
    border-top: 1px solid #cfd4da;
}
QStatusBar::item {
    border: none;
}
QLabel#emptyHint {
    color: #6b7280;
    font-size: {metric}pt;
}
QLabel#statusCount, QLabel#statusTime {
    border-left: 1px solid #cfd4da;
    padding: 0px 10px;
}
QSplitter::handle:horizontal {
    background: #e3e7ec;
    border-left: 1px solid #cfd4da;
    border-right: 1px solid #cfd4da;
    margin: 40px 0px;
}
QSplitter::handle:horizontal:hover {
    background: #cfe0f5;
}
QScrollBar:vertical {
    background: #f0f2f5;
    width: 12px;
    margin: 0px;
}
QScrollBar:horizontal {
    background: #f0f2f5;
    height: 12px;
    margin: 0px;
}
QScrollBar::handle:vertical {
    background: #c2c8d0;
    min-height: 28px;
    margin: 2px;
    border-radius: 4px;
}
QScrollBar::handle:horizontal {
    background: #c2c8d0;
    min-width: 28px;
    margin: 2px;
    border-radius: 4px;
}
QScrollBar::handle:hover {
    background: #9aa3ad;
}
QScrollBar::add-line, QScrollBar::sub-line {
    width: 0px;
    height: 0px;
}
QScrollBar::add-page, QScrollBar::sub-page {
    background: none;
}
QComboBox {
    padding-right: 24px;
}
QComboBox::drop-down {
    subcontrol-origin: padding;
    subcontrol-position: center right;
    width: 22px;
    border-left: 1px solid #d5d9de;
    background: #f7f7f7;
}
QComboBox::down-arrow {
    image: url(:/zentrik/combo_arrow.png);
    width: 10px;
    height: 6px;
}
QComboBox::down-arrow:disabled {
    image: url(:/zentrik/combo_arrow_disabled.png);
}
QLineEdit:disabled, QComboBox:disabled, QPlainTextEdit:disabled, QTextEdit:disabled {
    background: #eef0f3;
    color: #80868e;
    border: 1px solid #d5d9de;
}
QCheckBox:disabled, QLabel:disabled {
    color: #80868e;
}
QLineEdit:focus, QComboBox:focus, QPlainTextEdit:focus, QTextEdit:focus, QTableWidget:focus {
    border: 1px solid #0067c0;
}
QPushButton:focus {
    border: 2px solid #0067c0;
    padding: 3px 13px;
}
QCheckBox {
    border: 1px solid transparent;
    padding: 2px 4px;
}
QCheckBox:focus {
    border: 1px dashed #0067c0;
}
)";

}  // namespace

// Copies the template from left to right in one pass, replacing slots on the way. Inserted text is
// not scanned again, and no size is checked here: a zero or negative value would go into the sheet
// as it is.
std::string window_style_sheet(const FontSizes& sizes) {
    // No slot name is the beginning of another, so the order of the table does not matter. A slot
    // added to the template needs a row here, or its braces stay in the sheet as text.
    const std::pair<std::string_view, int> slots[] = {{"{base}", sizes.base},
                                                      {"{small}", sizes.small},
                                                      {"{metric}", sizes.metric},
                                                      {"{title}", sizes.title}};
    std::string out;
    // A slot takes 6 to 8 characters and a usual size only one or two, so the result fits in the
    // reserved space without growing.
    out.reserve(SHEET.size() + 64);
    std::size_t i = 0;
    while (i < SHEET.size()) {
        bool replaced = false;
        // Style rules open with a brace too, so a brace alone proves nothing; only a full slot
        // name counts.
        if (SHEET[i] == '{') {
            for (const auto& [slot, size] : slots) {
                // Near the end of the template substr returns a shorter piece, which simply fails
                // to match. With base 10, "font-size: {base}pt" becomes "font-size: 10pt".
                if (SHEET.substr(i, slot.size()) == slot) {
                    out += std::to_string(size);
                    // Skips the whole slot, closing brace included, so the next round starts at
                    // the "pt" behind it.
                    i += slot.size();
                    replaced = true;
                    break;
                }
            }
        }
        // Everything else, the braces of the rules among it, is copied one character at a time.
        // This is also what moves the loop on when no slot matched.
        if (!replaced) out += SHEET[i++];
    }
    return out;
}

}  // namespace desktop
