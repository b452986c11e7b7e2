// Small widgets of the window's layout.
#pragma once

#include <QComboBox>
#include <QWidget>

namespace kivora::app {

// The language menu: a drop-down that draws its own arrow.
class LanguageMenu : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Keeps one child block centred at a relative position of the widget, either
// at its own preferred width or at a share of the widget's width.
class Anchor : public QWidget {
 public:
  Anchor(QWidget* parent, QWidget* block, double relx, double rely, double relwidth = 0);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
  QWidget* block_;
  double relx_, rely_, relwidth_;
};

}  // namespace kivora::app
