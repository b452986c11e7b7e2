// The segmented choice of card 3 and the rules that fit its labels.
#pragma once

#include <QFrame>
#include <QList>
#include <QObject>
#include <QStringList>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QLabel;

namespace kivora::app {

// (value, label) pairs of one option, labels marked for translation.
using Choices = std::vector<std::pair<std::string_view, std::string_view>>;

// Type sizes of the choices, largest first: a group of labels takes the
// largest at which every one of them fits on one line, and below the smallest
// they wrap instead of shrinking further.
inline constexpr int LARGEST_PX = 13;
inline constexpr int SMALLEST_PX = 11;

// The largest size from LARGEST_PX down to SMALLEST_PX for which `fits`
// holds, else SMALLEST_PX.
int common_size(const std::function<bool(int)>& fits);

// A row of exclusive segments, one per value of an option. Only the checked
// segment takes the Tab key; the arrow keys move the choice.
class Segmented : public QFrame {
 public:
  Segmented(QWidget* parent, const Choices& choices, std::string_view selected,
            std::function<void(std::string)> picked);
  // The value of the checked segment.
  std::string value() const;
  // The translated label of each segment, in order.
  QStringList labels() const;
  // The segment buttons, in order.
  QList<QAbstractButton*> segments() const;
  // Picks `value` as a click would.
  void pick(std::string_view value);

  // True when every label fits its segment on one line at `pixels`.
  bool fits(int pixels) const;
  // Sets the labels to `pixels` and shares the row out among them: equal
  // shares when every label fits one, else shares by label width. A label
  // that still does not fit wraps, and the row grows to hold it.
  void fit(int pixels);
  // Called instead of fitting alone when the row is resized.
  std::function<void()> on_resize;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int room() const;
  std::vector<int> needs(int pixels) const;
  QButtonGroup* group_;
  std::vector<std::string> values_;
  QStringList texts_;
};

// Choices that share one type size, so that no row looks smaller than its
// neighbours: the largest size at which every row fits.
class ChoiceGroup : public QObject {
 public:
  using QObject::QObject;
  void add(Segmented* choice);
  void fit();

 private:
  std::vector<Segmented*> members_;
};

// Gives `captions`, each `width` pixels wide for its text, one type size: the
// largest at which all fit one line, else SMALLEST_PX, wrapping.
void fit_captions(const std::vector<QLabel*>& captions, int width);

}  // namespace kivora::app
