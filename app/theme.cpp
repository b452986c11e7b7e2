#include "app/theme.hpp"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>
#include <QStyleHints>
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
    {"@ACCENT_SOFT", ACCENT_SOFT},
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
  background: @INSET; color: @TEXT; border: none; border-radius: 6px; padding: 0px 12px;
}
QPushButton[role="secondary"]:hover { background: @LINE; }
QPushButton[role="secondary"]:disabled { color: @MUTED; }
QPushButton[role="remove"] { background: transparent; color: @MUTED; border: none; border-radius: 6px; }
QPushButton[role="remove"]:hover { background: @LINE; }
QPushButton#dest_button {
  background: transparent; color: @CHANGE_TEXT; border: none; border-radius: 6px;
}
QPushButton#dest_button:hover { background: @LINE; }
QPushButton#dest_button:disabled { color: @MUTED; }

QFrame[role="segmented"] { background: @INSET; border-radius: 8px; }
QPushButton[role="segment"] {
  background: @INSET; color: @TEXT; border: none; border-radius: 6px; padding: 0px 4px;
}
QPushButton[role="segment"]:hover { background: @LINE; }
QPushButton[role="segment"]:checked { background: @ACCENT_SOFT; }
QPushButton[role="segment"]:disabled { color: @MUTED; }

QPushButton#preview_button, QPushButton#run_button {
  color: @WHITE; border: none; border-radius: 10px;
}
QPushButton#preview_button { background: @ACCENT; }
QPushButton#preview_button:hover { background: @ACCENT_HOVER; }
QPushButton#run_button { background: @GREEN; }
QPushButton#run_button:hover { background: @GREEN_HOVER; }
QPushButton#preview_button:disabled, QPushButton#run_button:disabled {
  background: @OFF; color: @DISABLED_TEXT;
}

QProgressBar#bar { background: @INSET; border: none; border-radius: 5px; }
QProgressBar#bar::chunk { background: @ACCENT; border-radius: 5px; }

QLabel#badge { color: @WHITE; border-radius: 11px; padding: 0px 8px; }
QLabel#badge[tone="accent"] { background: @ACCENT; }
QLabel#badge[tone="green"] { background: @GREEN; }
QLabel#badge[tone="muted"] { background: @MUTED; }
QLabel#badge[tone="red"] { background: @DISK_FULL; }

QPlainTextEdit#folders {
  background: @INSET; color: @TEXT; border: none; border-radius: 10px; padding: 8px;
}

QComboBox#language {
  background: @CARD; color: @TEXT; border: none; border-radius: 6px; padding: 0px 8px;
}
QComboBox#language:disabled { color: @MUTED; }
QComboBox#language::drop-down {
  background: @CARD; border: none; width: 22px;
  border-top-right-radius: 6px; border-bottom-right-radius: 6px;
}
QComboBox#language::drop-down:hover { background: @LINE; }
QComboBox#language QAbstractItemView {
  background: @CARD; color: @TEXT; border: none; outline: 0px;
  selection-background-color: @LINE; selection-color: @TEXT;
}
)";

}  // namespace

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
