// The window's colours and its one style sheet.
#pragma once

#include <QString>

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
inline constexpr Colour MUTED{"#6A7082", "#9BA1B2"};
inline constexpr Colour LINE{"#DCDFE8", "#343846"};
inline constexpr Colour ACCENT{"#5B5BF0"};
inline constexpr Colour ACCENT_HOVER{"#4848D6"};
inline constexpr Colour ACCENT_SOFT{"#DEDEFC", "#5B5BF0"};
inline constexpr Colour GREEN{"#1FA463"};
inline constexpr Colour GREEN_HOVER{"#178550"};
inline constexpr Colour OFF{"#C9CCD8", "#3A3E4C"};
inline constexpr Colour WHITE{"white"};
inline constexpr Colour DISABLED_TEXT{"#FFFFFF", "#8A8FA0"};
inline constexpr Colour CHANGE_TEXT{"#4848D6", "#A9A9FF"};
inline constexpr Colour DISK_FULL{"#D64545"};

// Badge colours of the result panel, by the name the style sheet knows them.
inline constexpr const char* TONE_ACCENT = "accent";
inline constexpr const char* TONE_GREEN = "green";
inline constexpr const char* TONE_MUTED = "muted";
inline constexpr const char* TONE_RED = "red";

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
