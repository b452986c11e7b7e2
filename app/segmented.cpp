#include "app/segmented.hpp"

#include <QButtonGroup>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <algorithm>

#include "app/util.hpp"

namespace kivora::app {

Segmented::Segmented(QWidget* parent, const Choices& choices, std::string_view selected,
                     std::function<void(std::string)> picked)
    : QFrame(parent), group_(new QButtonGroup(this)) {
  setProperty("role", "segmented");
  setFixedHeight(30);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(2);
  group_->setExclusive(true);
  for (const auto& [value, text] : choices) {
    auto* button = new QPushButton(T(text), this);
    button->setObjectName(QString::fromUtf8(value.data(), static_cast<int>(value.size())));
    button->setProperty("role", "segment");
    button->setCheckable(true);
    button->setChecked(value == selected);
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    button->setCursor(Qt::PointingHandCursor);
    group_->addButton(button, static_cast<int>(values_.size()));
    values_.emplace_back(value);
    row->addWidget(button);
  }
  connect(group_, &QButtonGroup::idClicked, this,
          [this, picked](int id) { picked(values_[static_cast<std::size_t>(id)]); });
}

void Segmented::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  fit();
}

void Segmented::fit() {
  auto* row = qobject_cast<QHBoxLayout*>(layout());
  const auto buttons = group_->buttons();
  if (buttons.isEmpty()) return;
  const QMargins m = row->contentsMargins();
  const int room = width() - m.left() - m.right() - row->spacing() * int(buttons.size() - 1);
  constexpr int PADDING = 12;
  QFont font = buttons.front()->font();
  std::vector<int> needs;
  for (int px = 13; px >= 10; --px) {
    font.setPixelSize(px);
    const QFontMetrics metrics(font);
    needs.clear();
    int total = 0;
    for (QAbstractButton* b : buttons) {
      needs.push_back(metrics.horizontalAdvance(b->text()) + PADDING);
      total += needs.back();
    }
    if (total <= room) break;
  }
  const int share = room / int(buttons.size());
  const bool equal = std::all_of(needs.begin(), needs.end(), [&](int n) { return n <= share; });
  for (int i = 0; i < buttons.size(); ++i) {
    buttons[i]->setFont(font);
    row->setStretch(i, equal ? 1 : needs[static_cast<std::size_t>(i)]);
  }
}

std::string Segmented::value() const {
  const int id = group_->checkedId();
  return id < 0 ? std::string() : values_[static_cast<std::size_t>(id)];
}

QStringList Segmented::labels() const {
  QStringList out;
  for (QAbstractButton* b : group_->buttons()) out << b->text();
  return out;
}

void Segmented::pick(std::string_view value) {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (values_[i] == value) group_->button(static_cast<int>(i))->click();
  }
}

}  // namespace kivora::app
