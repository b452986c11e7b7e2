// The window's colours and its one style sheet.
#pragma once

#include <QColor>
#include <QString>
#include <vector>

namespace kivora::app {

// One colour for both appearances, or a (light, dark) pair.
struct Colour {
  const char* light;
  const char* dark;
  constexpr Colour(const char* both) : light(both), dark(both) {}
  constexpr Colour(const char* l, const char* d) : light(l), dark(d) {}
  QString pick(bool dark_appearance) const { return dark_appearance ? dark : light; }
};

inline constexpr Colour BG{"#F3F4F8", "#121318"};
inline constexpr Colour CARD{"#FFFFFF", "#1C1E26"};
inline constexpr Colour INSET{"#EEF0F6", "#272A35"};
inline constexpr Colour TEXT{"#161820", "#F1F2F6"};
inline constexpr Colour MUTED{"#61677A", "#9BA1B2"};
inline constexpr Colour LINE{"#DCDFE8", "#343846"};
inline constexpr Colour ACCENT{"#5B5BF0"};
inline constexpr Colour ACCENT_HOVER{"#4848D6"};
// The selected segment stands out from the others by its fill alone (3:1
// against them, as for any state shown without text), in either appearance.
inline constexpr Colour SEGMENT_ON{"#5B5BF0", "#8C8CFF"};
inline constexpr Colour GREEN{"#168650"};
inline constexpr Colour GREEN_HOVER{"#12703F"};
inline constexpr Colour OFF{"#C9CCD8", "#3A3E4C"};
inline constexpr Colour WHITE{"white"};
inline constexpr Colour DISABLED_TEXT{"#FFFFFF", "#8A8FA0"};
inline constexpr Colour CHANGE_TEXT{"#4848D6", "#A9A9FF"};
inline constexpr Colour DISK_FULL{"#CF3F3F"};
// Text on the MUTED badge, and on the selected segment.
inline constexpr Colour ON_MUTED{"#FFFFFF", "#121318"};
inline constexpr Colour SELECTED_TEXT{"#FFFFFF", "#121318"};
// The keyboard focus ring: on plain backgrounds, on the selected segment, and
// on the filled Preview and Organize buttons.
inline constexpr Colour FOCUS{"#4848D6", "#A9A9FF"};
inline constexpr Colour FOCUS_ON_SEGMENT{"#161820", "#121318"};
inline constexpr Colour FOCUS_ON_FILL{"#161820", "#F1F2F6"};
// The frame of the open language list.
inline constexpr Colour FRAME{"#C9CCD8", "#4A4F5F"};

// Badge colours of the result panel, by the name the style sheet knows them.
inline constexpr const char* TONE_ACCENT = "accent";
inline constexpr const char* TONE_GREEN = "green";
inline constexpr const char* TONE_MUTED = "muted";
inline constexpr const char* TONE_RED = "red";

// A place where the window draws text or a focus ring on a background, and
// the contrast it needs: 4.5 for text, 3 for focus rings and scroll handles.
// Disabled controls are left out, as the contrast guidelines leave them out.
struct Pair {
  const char* where;
  Colour foreground;
  Colour background;
  double needed;
};
const std::vector<Pair>& contrast_pairs();

// The contrast ratio of two colours, from 1 to 21.
double contrast(const QColor& a, const QColor& b);

// Sets the toolkit's own look that the window builds on: one style on every
// system, with a blue selection colour for what the window does not style.
void apply_default_theme();

// True when the system is set to a dark appearance.
bool system_is_dark();

// Seam for tests and screenshots: force an appearance (cleared by `reset`).
void set_dark_for_testing(bool dark);
void reset_appearance_for_testing();

// The window's style sheet for the given appearance.
QString style_sheet(bool dark);

}  // namespace kivora::app
