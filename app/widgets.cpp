#include "app/widgets.hpp"

#include <QEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QStyleOptionComboBox>
#include <algorithm>

namespace kivora::app {

void LanguageMenu::paintEvent(QPaintEvent* event) {
  QComboBox::paintEvent(event);
  // A styled drop-down loses the style's arrow; draw a chevron in its place.
  QStyleOptionComboBox option;
  initStyleOption(&option);
  const QRect box =
      style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, this);
  const QPointF c = QRectF(box).center();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(
      QPen(palette().color(QPalette::ButtonText), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPolyline(QPolygonF{c + QPointF(-4, -2), c + QPointF(0, 2), c + QPointF(4, -2)});
}

Anchor::Anchor(QWidget* parent, QWidget* block, double relx, double rely, double relwidth)
    : QWidget(parent), block_(block), relx_(relx), rely_(rely), relwidth_(relwidth) {
  block_->setParent(this);
  block_->installEventFilter(this);
}

void Anchor::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

bool Anchor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == block_ && event->type() == QEvent::LayoutRequest) place();
  return QWidget::eventFilter(watched, event);
}

void Anchor::place() {
  const int w = relwidth_ > 0 ? static_cast<int>(width() * relwidth_)
                              : std::min(block_->sizeHint().width(), width());
  const int h =
      block_->hasHeightForWidth() ? block_->heightForWidth(w) : block_->sizeHint().height();
  const int x = static_cast<int>(width() * relx_ - w / 2.0);
  const int y = std::max(0, static_cast<int>(height() * rely_ - h / 2.0));
  block_->setGeometry(x, y, w, h);
}

}  // namespace kivora::app
