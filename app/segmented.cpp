#include "app/segmented.hpp"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <algorithm>
#include <numeric>

#include "app/util.hpp"

namespace kivora::app {

namespace {

// Room a segment keeps around its label: border, padding and a little air.
constexpr int PADDING = 12;
// Border and padding alone, on both sides.
constexpr int INNER = 8;
constexpr int HEIGHT = 30;

// `text` broken at blanks into lines at most `width` wide where it can be.
QString wrapped(const QString& text, const QFontMetrics& metrics, int width) {
  QStringList lines;
  QString line;
  for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
    const QString longer = line.isEmpty() ? word : line + ' ' + word;
    if (!line.isEmpty() && metrics.horizontalAdvance(longer) > width) {
      lines << line;
      line = word;
    } else {
      line = longer;
    }
  }
  lines << line;
  return lines.join('\n');
}

}  // namespace

int common_size(const std::function<bool(int)>& fits) {
  for (int px = LARGEST_PX; px >= SMALLEST_PX; --px) {
    if (fits(px)) return px;
  }
  return SMALLEST_PX;
}

Segmented::Segmented(QWidget* parent, const Choices& choices, std::string_view selected,
                     std::function<void(std::string)> picked)
    : QFrame(parent), group_(new QButtonGroup(this)) {
  setProperty("role", "segmented");
  setFixedHeight(HEIGHT);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(2);
  group_->setExclusive(true);
  for (const auto& [value, text] : choices) {
    auto* button = new QPushButton(T(text), this);
    button->setObjectName(QString::fromUtf8(value.data(), static_cast<int>(value.size())));
    button->setProperty("role", "segment");
    button->setAccessibleName(button->text());
    button->setCheckable(true);
    button->setChecked(value == selected);
    button->setAutoDefault(true);
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    button->setCursor(Qt::PointingHandCursor);
    button->installEventFilter(this);
    group_->addButton(button, static_cast<int>(values_.size()));
    values_.emplace_back(value);
    texts_ << button->text();
    row->addWidget(button);
  }
  // One Tab stop per choice, on its checked segment; a mouse click does not
  // leave a focus ring behind.
  const auto tab_stops = [this] {
    for (QAbstractButton* b : group_->buttons()) {
      b->setFocusPolicy(b->isChecked() ? Qt::TabFocus : Qt::NoFocus);
    }
  };
  tab_stops();
  connect(group_, &QButtonGroup::idToggled, this, tab_stops);
  connect(group_, &QButtonGroup::idClicked, this,
          [this, picked](int id) { picked(values_[static_cast<std::size_t>(id)]); });
}

bool Segmented::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QFrame::eventFilter(watched, event);
  const int key = static_cast<QKeyEvent*>(event)->key();
  int step = 0;
  if (key == Qt::Key_Left || key == Qt::Key_Up) step = -1;
  if (key == Qt::Key_Right || key == Qt::Key_Down) step = 1;
  const auto buttons = group_->buttons();
  const qsizetype from = buttons.indexOf(qobject_cast<QAbstractButton*>(watched));
  if (step == 0 || from < 0) return QFrame::eventFilter(watched, event);
  // The arrows pick the neighbouring segment, as they move a radio button;
  // at either end they stay put.
  for (qsizetype i = from + step; i >= 0 && i < buttons.size(); i += step) {
    if (!buttons[i]->isEnabled()) continue;
    buttons[i]->click();
    buttons[i]->setFocus(step < 0 ? Qt::BacktabFocusReason : Qt::TabFocusReason);
    break;
  }
  return true;
}

void Segmented::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  if (event->size().width() == event->oldSize().width()) return;
  if (on_resize) {
    on_resize();
  } else {
    fit(common_size([this](int px) { return fits(px); }));
  }
}

int Segmented::room() const {
  const auto* row = layout();
  const QMargins m = row->contentsMargins();
  return width() - m.left() - m.right() - row->spacing() * int(values_.size() - 1);
}

std::vector<int> Segmented::needs(int pixels) const {
  QFont type = font();
  type.setPixelSize(pixels);
  const QFontMetrics metrics(type);
  std::vector<int> out;
  for (const QString& text : texts_) out.push_back(metrics.horizontalAdvance(text) + PADDING);
  return out;
}

bool Segmented::fits(int pixels) const {
  const auto n = needs(pixels);
  return std::accumulate(n.begin(), n.end(), 0) <= room();
}

void Segmented::fit(int pixels) {
  auto* row = qobject_cast<QHBoxLayout*>(layout());
  const auto buttons = group_->buttons();
  if (buttons.isEmpty()) return;
  const std::vector<int> need = needs(pixels);
  const int total = std::accumulate(need.begin(), need.end(), 0);
  const int space = room();
  const int share = space / int(buttons.size());
  const bool equal = std::all_of(need.begin(), need.end(), [&](int n) { return n <= share; });
  QFont type = buttons.front()->font();
  type.setPixelSize(pixels);
  const QFontMetrics metrics(type);
  int lines = 1;
  for (int i = 0; i < buttons.size(); ++i) {
    const auto k = static_cast<std::size_t>(i);
    const int width = equal ? share : space * need[k] / std::max(total, 1);
    const QString& text = texts_[i];
    const QString shown = need[k] <= width + PADDING - INNER
                              ? text
                              : wrapped(text, metrics, std::max(width - INNER, 1));
    lines = std::max(lines, int(shown.count('\n')) + 1);
    buttons[i]->setFont(type);
    buttons[i]->setText(shown);
    row->setStretch(i, equal ? 1 : need[k]);
  }
  setFixedHeight(std::max(HEIGHT, lines * metrics.lineSpacing() + 10));
}

std::string Segmented::value() const {
  const int id = group_->checkedId();
  return id < 0 ? std::string() : values_[static_cast<std::size_t>(id)];
}

QStringList Segmented::labels() const { return texts_; }

QList<QAbstractButton*> Segmented::segments() const { return group_->buttons(); }

void Segmented::pick(std::string_view value) {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (values_[i] == value) group_->button(static_cast<int>(i))->click();
  }
}

void ChoiceGroup::add(Segmented* choice) {
  members_.push_back(choice);
  choice->on_resize = [this] { fit(); };
}

void ChoiceGroup::fit() {
  const int px = common_size([this](int pixels) {
    return std::all_of(members_.begin(), members_.end(),
                       [&](const Segmented* s) { return s->fits(pixels); });
  });
  for (Segmented* s : members_) s->fit(px);
}

void fit_captions(const std::vector<QLabel*>& captions, int width) {
  const int px = common_size([&](int pixels) {
    return std::all_of(captions.begin(), captions.end(), [&](const QLabel* caption) {
      QFont type = caption->font();
      type.setPixelSize(pixels);
      return QFontMetrics(type).horizontalAdvance(caption->text()) <= width;
    });
  });
  for (QLabel* caption : captions) {
    QFont type = caption->font();
    type.setPixelSize(px);
    caption->setFont(type);
    caption->setWordWrap(QFontMetrics(type).horizontalAdvance(caption->text()) > width);
  }
}

}  // namespace kivora::app
