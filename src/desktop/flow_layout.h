// A row of buttons that wraps onto further lines when the panel is too
// narrow for it, so that no button is squeezed below its text. Items keep
// their size hints; a stretch item (addStretch) pushes what follows it to
// the right end of its line.
#pragma once

#include <QLayout>
#include <QList>

namespace desktop {

class FlowLayout : public QLayout {
  public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 8);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    void addWidget(QWidget* widget) { QLayout::addWidget(widget); }
    // The items after it go to the right end of their line.
    void addStretch();
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

  private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int spacing_;
};

}  // namespace desktop
