#include "desktop/table_columns.h"

#include <QEvent>
#include <QHeaderView>
#include <QTableWidget>
#include <QVariantList>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace desktop {

namespace {

// A column that is not key may be this narrow (at 100 %) before the table
// scrolls sideways.
constexpr int STRIP_WIDTH = 36;
// The header's sort-less padding on both sides of its text.
constexpr int HEADER_PADDING = 18;

class Fitter final : public QObject {
  public:
    Fitter(QTableWidget* table, std::vector<ColumnSpec> specs, std::function<double()> scale)
        : QObject(table), table_(table), specs_(std::move(specs)), scale_(std::move(scale)) {
        QVariantList keys;
        for (std::size_t i = 0; i < specs_.size(); ++i)
            if (specs_[i].key) keys << static_cast<int>(i);
        table_->setProperty("keyColumns", keys);
        table_->horizontalHeader()->setStretchLastSection(false);
        table_->horizontalHeader()->setTextElideMode(Qt::ElideRight);
        table_->viewport()->installEventFilter(this);
        table_->installEventFilter(this);
        // A table on a stack's hidden page is sized when it is shown; till
        // then it is fitted to the stack.
        if (auto* parent = table_->parentWidget()) parent->installEventFilter(this);
        fit();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type == QEvent::Resize || type == QEvent::FontChange || type == QEvent::StyleChange ||
            type == QEvent::Show)
            fit();
        return QObject::eventFilter(watched, event);
    }

  private:
    void fit() {
        if (fitting_) return;
        fitting_ = true;
        const auto* header = table_->horizontalHeader();
        const QFontMetrics metrics(header->font());
        std::vector<int> needs;
        for (int c = 0; c < static_cast<int>(specs_.size()); ++c) {
            const auto* item = table_->horizontalHeaderItem(c);
            needs.push_back(item ? metrics.horizontalAdvance(item->text()) + HEADER_PADDING : 0);
        }
        int width = table_->viewport()->width();
        if (!table_->isVisible() && table_->parentWidget())
            width = table_->parentWidget()->width() - 2 * table_->frameWidth();
        const auto widths = fit_column_widths(specs_, needs, width, scale_ ? scale_() : 1.0);
        // The header would widen any column below its style's minimum (the
        // Windows style's is about 60 px), and the sum would no longer fit.
        if (!widths.empty()) {
            auto* sections = table_->horizontalHeader();
            const int narrowest = *std::min_element(widths.begin(), widths.end());
            if (narrowest > 0 && sections->minimumSectionSize() > narrowest)
                sections->setMinimumSectionSize(narrowest);
        }
        for (int c = 0; c < static_cast<int>(widths.size()); ++c) {
            if (table_->columnWidth(c) != widths[static_cast<std::size_t>(c)])
                table_->setColumnWidth(c, widths[static_cast<std::size_t>(c)]);
        }
        fitting_ = false;
    }

    QTableWidget* table_;
    std::vector<ColumnSpec> specs_;
    std::function<double()> scale_;
    bool fitting_ = false;
};

}  // namespace

namespace {

// Shrinks `widths` toward `floor` by one share so that they sum to `room`
// (the first column that has room above its floor takes the rounding).
void shrink(std::vector<int>& widths, const std::vector<int>& floor, int room) {
    const int total = std::accumulate(widths.begin(), widths.end(), 0);
    const int least = std::accumulate(floor.begin(), floor.end(), 0);
    if (total <= room) return;
    if (least >= room) {
        widths = floor;
        return;
    }
    const double keep = static_cast<double>(room - least) / static_cast<double>(total - least);
    int used = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        widths[i] = floor[i] + static_cast<int>(std::floor((widths[i] - floor[i]) * keep));
        used += widths[i];
    }
    for (std::size_t i = 0; i < widths.size() && used < room; ++i) {
        ++widths[i];
        ++used;
    }
}

}  // namespace

std::vector<int> fit_column_widths(const std::vector<ColumnSpec>& specs, const std::vector<int>& header,
                                   int width, double scale) {
    const std::size_t n = specs.size();
    std::vector<int> out(n), need(n), strip(n);
    std::size_t last_key = 0;
    bool any_key = false;
    for (std::size_t i = 0; i < n; ++i) {
        need[i] = i < header.size() ? header[i] : 0;
        out[i] = std::max(static_cast<int>(specs[i].preferred * scale), need[i]);
        strip[i] =
            specs[i].key ? need[i] : std::min(need[i], static_cast<int>(std::lround(STRIP_WIDTH * scale)));
        if (specs[i].key) {
            last_key = i;
            any_key = true;
        }
    }
    if (n == 0) return out;
    const int total = std::accumulate(out.begin(), out.end(), 0);
    if (total <= width) {
        out.back() += width - total;
        return out;
    }
    // Every header whole, if the viewport holds them all.
    if (std::accumulate(need.begin(), need.end(), 0) <= width) {
        shrink(out, need, width);
        return out;
    }
    // Otherwise the columns up to the last key one stay in view and those
    // after it keep their headers and leave the view to the right.
    const std::size_t lead = any_key ? last_key + 1 : n;
    std::vector<int> head(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lead));
    const std::vector<int> tail(need.begin() + static_cast<std::ptrdiff_t>(lead), need.end());
    const std::vector<int> head_need(need.begin(), need.begin() + static_cast<std::ptrdiff_t>(lead));
    if (std::accumulate(head_need.begin(), head_need.end(), 0) <= width) {
        shrink(head, head_need, width);
    } else {
        // Not even their headers fit: the columns between the key ones
        // become narrow strips (their texts stay as tooltips).
        shrink(head, std::vector<int>(strip.begin(), strip.begin() + static_cast<std::ptrdiff_t>(lead)),
               width);
    }
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(lead));
    return out;
}

void fit_columns(QTableWidget* table, std::vector<ColumnSpec> specs, std::function<double()> scale) {
    new Fitter(table, std::move(specs), std::move(scale));
}

}  // namespace desktop
