// The segmented choice of card 3 and the rules that fit its labels.
#pragma once

#include <QFrame>
#include <QStringList>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QButtonGroup;

namespace kivora::app {

// (value, label) pairs of one option, labels marked for translation.
using Choices = std::vector<std::pair<std::string_view, std::string_view>>;

// A row of exclusive segments, one per value of an option.
class Segmented : public QFrame {
 public:
  Segmented(QWidget* parent, const Choices& choices, std::string_view selected,
            std::function<void(std::string)> picked);
  // The value of the checked segment.
  std::string value() const;
  // The translated label of each segment, in order.
  QStringList labels() const;
  // Picks `value` as a click would.
  void pick(std::string_view value);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Gives each segment room for its label: equal shares when every label
  // fits in one, else shares by label width, in a smaller type if need be.
  void fit();
  QButtonGroup* group_;
  std::vector<std::string> values_;
};

}  // namespace kivora::app
