#include "app/theme.hpp"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>
#include <QStyleHints>
#include <algorithm>
#include <cmath>
#include <optional>

namespace kivora::app {

namespace {

std::optional<bool> forced_dark;

// The palette's colours are substituted by name, longest names first so that
// ACCENT does not eat into ACCENT_HOVER.
struct Slot {
  const char* name;
  Colour colour;
};

constexpr Slot SLOTS[] = {
    {"@ACCENT_HOVER", ACCENT_HOVER},
    {"@SEGMENT_ON", SEGMENT_ON},
    {"@ACCENT", ACCENT},
    {"@GREEN_HOVER", GREEN_HOVER},
    {"@GREEN", GREEN},
    {"@BG", BG},
    {"@CARD", CARD},
    {"@INSET", INSET},
    {"@TEXT", TEXT},
    {"@MUTED", MUTED},
    {"@LINE", LINE},
    {"@OFF", OFF},
    {"@WHITE", WHITE},
    {"@DISABLED_TEXT", DISABLED_TEXT},
    {"@CHANGE_TEXT", CHANGE_TEXT},
    {"@DISK_FULL", DISK_FULL},
    {"@ON_MUTED", ON_MUTED},
    {"@SELECTED_TEXT", SELECTED_TEXT},
    {"@FOCUS_ON_SEGMENT", FOCUS_ON_SEGMENT},
    {"@FOCUS_ON_FILL", FOCUS_ON_FILL},
    {"@FOCUS", FOCUS},
    {"@FRAME", FRAME},
};

constexpr const char* SHEET = R"(
#central { background: @BG; }
QLabel { color: @TEXT; background: transparent; }
QLabel[tone="muted"] { color: @MUTED; }

QFrame[role="card"] { background: @CARD; border-radius: 14px; }
QFrame[role="inset"] { background: @INSET; border-radius: 8px; }
QFrame[role="tile"] { background: @INSET; border-radius: 12px; }
QLabel[role="number"] { background: @ACCENT; color: @WHITE; border-radius: 12px; }
QLabel#pill { background: @CARD; color: @MUTED; border-radius: 14px; padding: 0px 10px; }

QPushButton[role="secondary"] {
  background: @INSET; color: @TEXT; border: 2px solid transparent; border-radius: 6px;
  padding: 0px 10px;
}
QPushButton[role="secondary"]:hover { background: @LINE; }
QPushButton[role="secondary"]:disabled { color: @MUTED; }
QPushButton[role="remove"] {
  background: transparent; color: @MUTED; border: 2px solid transparent; border-radius: 6px;
}
QPushButton[role="remove"]:hover { background: @LINE; color: @TEXT; }
QPushButton#dest_button {
  background: transparent; color: @CHANGE_TEXT; border: 2px solid transparent; border-radius: 6px;
}
QPushButton#dest_button:hover { background: @LINE; }
QPushButton#dest_button:disabled { color: @MUTED; }
QPushButton[role="secondary"]:focus, QPushButton[role="remove"]:focus,
QPushButton#dest_button:focus { border-color: @FOCUS; }

QFrame[role="segmented"] { background: @INSET; border-radius: 8px; }
#sources_box { border: 2px dashed transparent; border-radius: 8px; }
#sources_box[dropping="true"] { border-color: @ACCENT; }
QPushButton[role="more"] {
  background: transparent; color: @CHANGE_TEXT; border: 2px solid transparent; border-radius: 6px;
  padding: 0px 8px; min-height: 24px;
}
QPushButton[role="more"]:hover { background: @LINE; }
QPushButton[role="more"]:focus { border-color: @FOCUS; }
QPushButton[role="more"]:disabled { color: @MUTED; }
QPushButton[role="segment"] {
  background: @INSET; color: @TEXT; border: 2px solid transparent; border-radius: 6px;
  padding: 0px 2px;
}
QPushButton[role="segment"]:hover { background: @LINE; }
QPushButton[role="segment"]:checked { background: @SEGMENT_ON; color: @SELECTED_TEXT; }
QPushButton[role="segment"]:disabled { color: @MUTED; }
QPushButton[role="segment"]:checked:disabled { background: @OFF; color: @TEXT; }
#sources_scroll, #sources_scrolled { background: transparent; }
QPushButton[role="segment"]:focus { border-color: @FOCUS; }
QPushButton[role="segment"]:checked:focus { border-color: @FOCUS_ON_SEGMENT; }

QPushButton#preview_button, QPushButton#run_button {
  color: @WHITE; border: 2px solid transparent; border-radius: 10px;
}
QPushButton#preview_button { background: @ACCENT; }
QPushButton#preview_button:hover { background: @ACCENT_HOVER; }
QPushButton#run_button { background: @GREEN; }
QPushButton#run_button:hover { background: @GREEN_HOVER; }
QPushButton#preview_button:focus, QPushButton#run_button:focus { border-color: @FOCUS_ON_FILL; }
QPushButton#preview_button:disabled, QPushButton#run_button:disabled {
  background: @OFF; color: @DISABLED_TEXT;
}

QProgressBar#bar { background: @INSET; border: none; border-radius: 5px; }
QProgressBar#bar::chunk { background: @ACCENT; border-radius: 5px; }

QLabel#badge { color: @WHITE; border-radius: 11px; padding: 0px 8px; }
QLabel#badge[tone="accent"] { background: @ACCENT; }
QLabel#badge[tone="green"] { background: @GREEN; }
QLabel#badge[tone="muted"] { background: @MUTED; color: @ON_MUTED; }
QLabel#badge[tone="red"] { background: @DISK_FULL; }

QPlainTextEdit#folders, QPlainTextEdit#failures {
  background: @INSET; color: @TEXT; border: 2px solid transparent; border-radius: 10px;
  padding: 6px;
}
QPlainTextEdit#folders:focus, QPlainTextEdit#failures:focus { border-color: @FOCUS; }

QScrollBar:vertical { background: transparent; width: 12px; margin: 2px 0px 2px 0px; }
QScrollBar:horizontal { background: transparent; height: 12px; margin: 0px 2px 0px 2px; }
QScrollBar::handle:vertical {
  background: @MUTED; border-radius: 3px; min-height: 28px; margin: 0px 3px;
}
QScrollBar::handle:horizontal {
  background: @MUTED; border-radius: 3px; min-width: 28px; margin: 3px 0px;
}
QScrollBar::handle:hover { background: @TEXT; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QAbstractScrollArea::corner { background: transparent; }

QComboBox#language {
  background: @CARD; color: @TEXT; border: 2px solid transparent; border-radius: 6px;
  padding: 0px 6px;
}
QComboBox#language:focus { border-color: @FOCUS; }
QComboBox#language:disabled { color: @MUTED; }
QComboBox#language::drop-down {
  background: @CARD; border: none; width: 22px;
  border-top-right-radius: 6px; border-bottom-right-radius: 6px;
}
QComboBox#language::drop-down:hover { background: @LINE; }
QComboBox#language QAbstractItemView {
  background: @CARD; color: @TEXT; border: 1px solid @FRAME; padding: 3px; outline: 0px;
}
QComboBox#language QAbstractItemView::item {
  min-height: 26px; padding: 0px 8px; border: none; border-radius: 4px; color: @TEXT;
}
QComboBox#language QAbstractItemView::item:hover,
QComboBox#language QAbstractItemView::item:selected { background: @LINE; color: @TEXT; }
)";

}  // namespace

const std::vector<Pair>& contrast_pairs() {
  static const std::vector<Pair> pairs = {
      {"name in the header", TEXT, BG, 4.5},
      {"card titles, headline, language menu", TEXT, CARD, 4.5},
      {"source rows, destination, buttons, segments, tiles, folder list", TEXT, INSET, 4.5},
      {"hovered buttons, segments, menu entries and remove buttons", TEXT, LINE, 4.5},
      {"selected segment", SELECTED_TEXT, SEGMENT_ON, 4.5},
      {"selected segment against the others", SEGMENT_ON, INSET, 3},
      {"selected segment against a hovered one", SEGMENT_ON, LINE, 3},
      {"tagline", MUTED, BG, 4.5},
      {"pill, choice labels, example, hints, notes, status", MUTED, CARD, 4.5},
      {"tile captions, remove buttons", MUTED, INSET, 4.5},
      {"card numbers, Preview, preview badge", WHITE, ACCENT, 4.5},
      {"hovered Preview", WHITE, ACCENT_HOVER, 4.5},
      {"Organize, badge of a finished run", WHITE, GREEN, 4.5},
      {"hovered Organize", WHITE, GREEN_HOVER, 4.5},
      {"badge of a stopped run and of an undo", ON_MUTED, MUTED, 4.5},
      {"badge of a full disk", WHITE, DISK_FULL, 4.5},
      {"Change", CHANGE_TEXT, INSET, 4.5},
      {"more folders, fewer folders", CHANGE_TEXT, CARD, 4.5},
      {"frame of the folder list while a drop is offered", ACCENT, CARD, 3},
      {"hovered Change", CHANGE_TEXT, LINE, 4.5},
      {"focus ring on the window", FOCUS, BG, 3},
      {"focus ring on a card", FOCUS, CARD, 3},
      {"focus ring on an inset", FOCUS, INSET, 3},
      {"focus ring on the selected segment", FOCUS_ON_SEGMENT, SEGMENT_ON, 3},
      {"focus ring on Preview", FOCUS_ON_FILL, ACCENT, 3},
      {"focus ring on Organize", FOCUS_ON_FILL, GREEN, 3},
      {"scroll handle", MUTED, INSET, 3},
      {"hovered scroll handle", TEXT, INSET, 3},
  };
  return pairs;
}

double contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto linear = [](double v) {
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void apply_default_theme() {
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  // Only the selection colour is fixed; every other role keeps following the
  // system, so light and dark still come from it.
  QPalette palette;
  palette.setColor(QPalette::Highlight, QColor("#2F6FDB"));
  palette.setColor(QPalette::HighlightedText, Qt::white);
  QApplication::setPalette(palette);
}

bool system_is_dark() {
  if (forced_dark) return *forced_dark;
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  const auto scheme = QGuiApplication::styleHints()->colorScheme();
  if (scheme != Qt::ColorScheme::Unknown) return scheme == Qt::ColorScheme::Dark;
#endif
  const QPalette palette = QGuiApplication::palette();
  return palette.color(QPalette::Window).lightness() <
         palette.color(QPalette::WindowText).lightness();
}

void set_dark_for_testing(bool dark) { forced_dark = dark; }
void reset_appearance_for_testing() { forced_dark.reset(); }

QString style_sheet(bool dark) {
  QString sheet = QString::fromUtf8(SHEET);
  for (const Slot& slot : SLOTS) sheet.replace(slot.name, slot.colour.pick(dark));
  return sheet;
}

}  // namespace kivora::app
