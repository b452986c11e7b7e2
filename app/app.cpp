/*
 * Builds the main window: fonts, icon and style, a header, a left column of three numbered cards
 * above two action buttons, and a right panel that shows one of three pages. The constructor loads
 * the fonts and the logo first because _build lays the window out from them, and _refresh and
 * _show_panel then work on the widgets _build leaves in the fields. A choice travels from a
 * segmented control through the callback set in _choice into opt, then on to _changed. Button
 * clicks go to handlers such as _start and _undo, while Stop just raises an atomic flag.
 */
#include "app/app.hpp"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "app/dialogs.hpp"
#include "app/theme.hpp"
#include "app/util.hpp"
#include "i18n/i18n.hpp"

namespace kivora::app {

namespace {

// Sizes are in pixels, not points, because the layout gives many labels fixed pixel heights; a 24
// pixel name has to fit its 26 pixel line whatever the font scaling of the system.
QFont font_px(int pixels, bool bold) {
  QFont font;
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

QFont monospace() {
#if defined(Q_OS_MACOS)
  QFont font("Menlo");
#else
  QFont font("Consolas");
#endif
  // The hint makes Qt fall back to another fixed-width font when the named family is not
  // installed, so columns of text still line up.
  font.setStyleHint(QFont::TypeWriter);
  font.setPixelSize(12);
  return font;
}

// The object name is what findChildren and the style sheet can select by. With `muted` set, the
// label also carries a dynamic property, given before the label is first shown so that style rules
// on it need no second polish.
QLabel* label(QWidget* parent, const QString& text, const char* name, bool muted = false) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  // Paths and messages from outside are shown as written, never as markup.
  l->setTextFormat(Qt::PlainText);
  if (muted) l->setProperty("tone", "muted");
  return l;
}

// A layout that keeps `margins` of empty space around `widget`.
QHBoxLayout* padded(QWidget* widget, int left, int top, int right, int bottom) {
  // The box has no parent yet: the caller must add it to a layout or set it on a widget, which
  // then owns it and adopts `widget`.
  auto* box = new QHBoxLayout;
  box->setContentsMargins(left, top, right, bottom);
  box->setSpacing(0);
  box->addWidget(widget);
  return box;
}

// A text label that wraps at `width` and sits at the left of the wider
// space it is given.
QHBoxLayout* left_aligned(QLabel* text, int width, int left, int top, int right, int bottom) {
  text->setWordWrap(true);
  text->setMaximumWidth(width);
  text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* box = new QHBoxLayout;
  box->setContentsMargins(left, top, right, bottom);
  box->setSpacing(0);
  // The label grows first; once it is as wide as it may be, the stretch
  // after it takes the rest instead of the layout centring the label.
  box->addWidget(text, 1);
  box->addStretch(0);
  return box;
}

// `side` is in logical pixels. With side 46 and ratio 2 the picture is drawn at 92 by 92 real
// pixels, and the ratio set on the result makes it take up 46 logical pixels again, sharp on a
// dense screen. A picture that is not square keeps its shape and fits inside the square.
QPixmap scaled(const QPixmap& pixmap, int side, qreal ratio) {
  QPixmap out =
      pixmap.scaled(QSize(side, side) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  out.setDevicePixelRatio(ratio);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- options

const std::vector<std::pair<std::string_view, Choices>>& OPTIONS() {
  // Built once and kept for the life of the process, so _choice may hold a pointer into it. The
  // keys must match the names Options::operator[] knows, and the first value of each pair is what
  // opt stores. Each default in Options is the first choice of its row here. N_ follows the
  // gettext habit of marking a text for translation without translating it, which a table that
  // outlives a language change needs.
  static const std::vector<std::pair<std::string_view, Choices>> options = {
      {"structure",
       {{"date-place", i18n::N_("Date, then place")},
        {"place-date", i18n::N_("Place, then date")},
        {"date", i18n::N_("Date only")}}},
      {"detail",
       {{"citta", i18n::N_("City")}, {"area", i18n::N_("Area")}, {"paese", i18n::N_("Country")}}},
      {"clock", {{"place", i18n::N_("Where taken")}, {"computer", i18n::N_("This computer")}}},
      {"mode", {{"copy", i18n::N_("Copy")}, {"move", i18n::N_("Move")}}},
      {"trash", {{"leave", i18n::N_("Leave it")}, {"include", i18n::N_("Organize it")}}},
      {"sidecars", {{"carry", i18n::N_("With their photos")}, {"leave", i18n::N_("Leave them")}}},
  };
  return options;
}

std::string_view mode_hint_for(std::string_view mode) {
  // Every value other than "move" gets the text for copying.
  if (mode == "move") return i18n::N_("Instant on the same disk, no extra space. Can be undone.");
  return i18n::N_("Your originals stay exactly where they are.");
}

// Returns a reference, so the same call reads a choice and stores a new one, as _choice does.
// "mode" has no test of its own: it is the answer for any name not matched above, so a new option
// needs its line here as well as its row in OPTIONS().
std::string& Options::operator[](std::string_view name) {
  if (name == "structure") return structure;
  if (name == "detail") return detail;
  if (name == "clock") return clock;
  if (name == "trash") return trash;
  if (name == "sidecars") return sidecars;
  return mode;
}

// ---------------------------------------------------------------- App

std::map<std::string, std::unique_ptr<Luoghi>>& App::_places() {
  // Shared by every App, and made on the first call; the language makes that first construction
  // safe across threads, but the map has no lock, so its users must take turns.
  static std::map<std::string, std::unique_ptr<Luoghi>> places;
  return places;
}

App::App() {
  setObjectName("App");
  setWindowTitle(APP);
  resize(1040, 700);
  setMinimumSize(980, 670);

  // Both fonts must be set before _build, which copies them into the labels it makes; changing
  // them later does not reach labels that already exist.
  font_title = font_px(15, true);
  font_small = font_px(12, false);

  const fs::path icon = resource("assets/icon.png");
  // With an error code, a path that cannot be examined counts as missing instead of throwing, and
  // the window opens without a logo.
  std::error_code ec;
  if (fs::exists(icon, ec)) {
    QPixmap pixmap;
    // `logo` stays empty unless the picture really loads. build_header and _build_empty test it
    // and leave out both the image and the space beside it, so it has to be settled before _build
    // runs.
    if (pixmap.load(qpath(icon))) logo = pixmap;
    QTimer::singleShot(300, this, [this] { _set_icon(); });
  }

  drop_ok = _enable_drop();

  // Ctrl+O adds a folder, whenever the button would.
  auto* open_shortcut = new QShortcut(QKeySequence::Open, this);
  // The button is looked up through the field at each key press, so the shortcut, which belongs to
  // the window, goes on working after a rebuild has replaced the button.
  connect(open_shortcut, &QShortcut::activated, this, [this] {
    if (add_button->isEnabled()) _add_source();
  });

  // The order matters: _refresh and _show_panel use widgets and panel entries that exist only once
  // _build has returned.
  _build();
  _refresh();
  _show_panel("empty");
  // The window opens with no control focused, so no ring shows until Tab.
  centralWidget()->setFocus(Qt::OtherFocusReason);

  poll_timer_ = new QTimer(this);
  // Single shot: the next round comes only when the timer is started again, so a slow round cannot
  // pile up further ones behind it.
  poll_timer_->setSingleShot(true);
  connect(poll_timer_, &QTimer::timeout, this, [this] { _poll(); });
  poll_timer_->start(100);
}

void App::_set_icon() {
#if defined(Q_OS_WIN)
  const QIcon icon(qpath(resource("assets/icon.ico")));
  // An icon made from a path reports no error when the file gives no picture; an empty list of
  // sizes is how that shows, and then the window keeps the icon it had.
  if (!icon.availableSizes().isEmpty()) setWindowIcon(icon);
#else
  QPixmap pixmap;
  if (!pixmap.load(qpath(resource("assets/icon.png")))) return;
  _icon = QIcon(pixmap);
  setWindowIcon(_icon);
  // Message boxes and choosers opened later carry it too.
  QApplication::setWindowIcon(_icon);
#endif
}

// Swaps the style sheet only when the system really went from light to dark or back, since styling
// the whole tree again is costly and one switch can send several events. Before _build there is no
// central widget to style; returning without touching dark_ is harmless then, as _build reads the
// system setting itself.
void App::apply_appearance() {
  const bool dark = system_is_dark();
  if (dark == dark_ || centralWidget() == nullptr) return;
  dark_ = dark;
  centralWidget()->setStyleSheet(style_sheet(dark_));
}

void App::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The native window, and with it the screenChanged signal, does not exist while the constructor
  // runs, so the connection waits for the first show. The flag keeps later shows from connecting
  // again, which would draw the logos several times for one change.
  if (watching_screen_ || windowHandle() == nullptr) return;
  watching_screen_ = true;
  // A screen of another density needs the logo drawn again at its scale.
  connect(windowHandle(), &QWindow::screenChanged, this, [this] { draw_logos(); });
  // The logos were first scaled before the window was on a screen, so the ratio used then may not
  // be the one that applies now.
  draw_logos();
}

// Finds the labels by object name rather than through fields, so it also works after a rebuild.
// The sides 46 and 96 must stay equal to the fixed sizes given in build_header and _build_empty,
// or the picture no longer fits its label.
void App::draw_logos() {
  if (!logo) return;
  const qreal ratio = devicePixelRatioF();
  for (auto* image : findChildren<QLabel*>("logo")) image->setPixmap(scaled(*logo, 46, ratio));
  for (auto* image : findChildren<QLabel*>("empty_logo"))
    image->setPixmap(scaled(*logo, 96, ratio));
}

void App::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::ThemeChange || event->type() == QEvent::ApplicationPaletteChange) {
    apply_appearance();
  }
}

// Makes the whole widget tree anew and points the widget fields at it. Sources, destination,
// options and the last message are not touched, which is what lets the window be rebuilt in
// another language without losing them.
void App::_build() {
  // These hold pointers into the old tree, which is deleted once the new central widget takes its
  // place, so they are emptied before anything can follow them.
  source_rows_.clear();
  sources_hint_ = nullptr;
  panels.clear();

  auto* central = new QWidget;
  central->setObjectName("central");
  central->setAttribute(Qt::WA_StyledBackground);
  // Children inherit this font, so the labels and buttons below set one only where they differ
  // from 13 pixels.
  central->setFont(font_px(13, false));
  dark_ = system_is_dark();
  central->setStyleSheet(style_sheet(dark_));

  auto* grid = new QGridLayout(central);
  grid->setContentsMargins(24, 18, 24, 20);
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(10);
  // The header spans both columns. Below it the left column keeps its fixed width, and the panel
  // in column 1 takes all the extra width through the stretch.
  grid->addWidget(build_header(central), 0, 0, 1, 2);
  grid->addWidget(build_left(central), 1, 0);
  grid->addWidget(build_panel(central), 1, 1);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(1, 1);

  // Enter presses the focused button; a click with the mouse leaves no focus
  // ring behind, Tab and the arrow keys bring it.
  for (auto* button : central->findChildren<QPushButton*>()) keyboard_button(button);

  // The old widgets go at the next turn of the event loop, so a handler that
  // asked for the rebuild can still return through them.
  setCentralWidget(central);
}

void App::keyboard_button(QPushButton* button) {
  // Outside a dialog, Qt lets Enter click a focused push button only when this is set; Space works
  // either way.
  button->setAutoDefault(true);
  // Segments keep the focus policy they came with. Tab focus on all of them would make every
  // unchecked segment a stop of its own and defeat the filter in _tab_order.
  if (button->property("role") != "segment") button->setFocusPolicy(Qt::TabFocus);
}

// Reads the folder rows and the focus policies as they are at the call, so the chain has to be
// made again when rows come or go. All the widgets named here must exist, hence only after _build.
void App::_tab_order() {
  std::vector<QWidget*> chain = {language};
  // Each folder's ✕, then the row that folds or unfolds the others.
  for (auto* b : sources_box->findChildren<QPushButton*>()) {
    // Both kinds come in the order they sit under sources_box; other buttons found there are left
    // out of the chain.
    if (b->objectName() == "remove_button" || b->objectName() == "more_button") chain.push_back(b);
  }
  chain.push_back(add_button);
  chain.push_back(add_archive_button);
  chain.push_back(dest_button);
  for (Segmented* choice : {structure, detail, clock, mode, trash, sidecars}) {
    for (auto* segment : choice->segments()) chain.push_back(segment);
  }
  chain.insert(chain.end(), {preview_button, run_button, stop_button, save_list_button, open_button,
                             undo_button, failures, folders});
  // Only widgets that take Tab can be linked; an unchecked segment does not.
  std::erase_if(chain, [](QWidget* w) { return !(w->focusPolicy() & Qt::TabFocus); });
  // Links neighbours in pairs: a chain of a, b, c gives a to b, then b to c. Starting at 1 means a
  // chain of one widget, or none, links nothing.
  for (std::size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

QWidget* App::build_header(QWidget* parent) {
  auto* header = new QWidget(parent);
  header->setObjectName("header");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  if (logo) {
    auto* image = label(header, {}, "logo");
    image->setPixmap(scaled(*logo, 46, devicePixelRatioF()));
    image->setFixedSize(46, 46);
    row->addWidget(image);
    row->addSpacing(12);
  }

  auto* names = new QVBoxLayout;
  names->setSpacing(0);
  auto* name = label(header, APP, "name");
  name->setFont(font_px(24, true));
  name->setFixedHeight(26);
  auto* tagline =
      label(header, T("Your photos and videos, sorted by year, month and place."), "tagline", true);
  tagline->setFixedHeight(18);
  names->addWidget(name);
  names->addWidget(tagline);
  row->addLayout(names);
  row->addStretch(1);

  auto* pill = label(header, T("Everything stays on this computer"), "pill");
  pill->setFixedHeight(28);
  row->addWidget(pill);
  row->addSpacing(10);

  language = new LanguageMenu(header);
  language->setObjectName("language");
  language->setAccessibleName(T("Language"));
  language->setAccessibleDescription(T("Language"));
  // A plain list, so the entries take the hover colour and the list its frame.
  language->setView(new QListView(language));
  // The combo box's own delegate largely ignores item rules of a style sheet; this one honours
  // them.
  language->setItemDelegate(new QStyledItemDelegate(language));
  language->setFixedSize(112, 28);
  for (const auto& l : i18n::LANGUAGES) {
    // A string_view need not end in a null byte, so the length is passed along with the pointer.
    language->addItem(QString::fromUtf8(l.name.data(), static_cast<int>(l.name.size())));
    // Selects the language in use without setting off a rebuild: textActivated fires when a person
    // picks an entry, not when code sets the index.
    if (l.code == i18n::current) language->setCurrentIndex(language->count() - 1);
  }
  connect(language, &QComboBox::textActivated, this,
          [this](const QString& text) { _language_picked(text); });
  row->addWidget(language);
  return header;
}

// Makes a card with its numbered heading and returns it with a vertical layout, to which the
// caller adds the body. The card enters the left column only if `parent` already has a grid
// layout, so build_left installs the grid before it builds any card.
QFrame* App::_card(QWidget* parent, int row, const QString& number, const QString& title) {
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("card%1").arg(number));
  card->setProperty("role", "card");
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* head = new QHBoxLayout;
  head->setContentsMargins(14, 10, 14, 6);
  head->setSpacing(10);
  card->setAccessibleName(title);
  auto* badge_number = label(card, number, "card_number");
  badge_number->setAccessibleName(
      T("Step {n} of {total}", {{"n", number.toStdString()}, {"total", "3"}}));
  badge_number->setAccessibleDescription(title);
  badge_number->setProperty("role", "number");
  badge_number->setFont(font_px(12, true));
  badge_number->setAlignment(Qt::AlignCenter);
  badge_number->setFixedSize(24, 24);
  auto* heading = label(card, title, "card_title");
  heading->setFont(font_title);
  head->addWidget(badge_number);
  head->addWidget(heading, 1);
  column->addLayout(head);

  if (auto* grid = qobject_cast<QGridLayout*>(parent->layout())) grid->addWidget(card, row, 0);
  return card;
}

// Adds one row, a caption and its segmented control, to the parent's grid. It needs that grid and
// choice_group_ to exist already, and `option` must be a key of OPTIONS().
Segmented* App::_choice(QWidget* parent, int row, const QString& text, std::string_view option) {
  auto* grid = qobject_cast<QGridLayout*>(parent->layout());
  const QString name = QString::fromUtf8(option.data(), static_cast<int>(option.size()));
  auto* caption = label(parent, text, "choice_label", true);
  caption->setObjectName(name + "_label");
  caption->setFixedWidth(74);
  // The right margin of 4 leaves 70 of the 74 pixels for the text, the same width
  // build_options_card passes to fit_captions.
  caption->setContentsMargins(0, 2, 4, 2);
  captions_.push_back(caption);
  grid->addWidget(caption, row, 0);

  const Choices* choices = nullptr;
  // The binding is by reference, so the address taken is that of the entry in the static table and
  // stays valid after the loop. A copy would leave the pointer dangling.
  for (const auto& [key, values] : OPTIONS()) {
    if (key == option) choices = &values;
  }
  // The new value is stored before _changed runs, so whatever that updates already sees it. The
  // callback keeps `option` as a view for as long as the control lives, so callers must pass text
  // that lasts, such as the literals used here.
  auto* segmented = new Segmented(parent, *choices, opt[option], [this, option](std::string value) {
    opt[option] = std::move(value);
    _changed();
  });
  segmented->setObjectName(name);
  segmented->setAccessibleName(text);
  for (auto* segment : segmented->segments()) segment->setAccessibleDescription(text);
  choice_group_->add(segmented);
  grid->addLayout(padded(segmented, 0, 2, 0, 2), row, 1);
  return segmented;
}

QWidget* App::build_left(QWidget* parent) {
  auto* left = new QWidget(parent);
  left->setObjectName("left");
  left->setFixedWidth(400);
  left->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  // Set on the widget before the cards are built, because _card looks it up through the parent.
  // The cards take rows 0 to 2, row 3 is left empty, and the actions take row 4.
  auto* grid = new QGridLayout(left);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setVerticalSpacing(10);
  grid->setHorizontalSpacing(0);
  grid->setColumnStretch(0, 1);

  build_sources_card(left);
  build_destination_card(left);
  build_options_card(left);

  // The free height goes between the options and the actions.
  grid->setRowStretch(3, 1);

  grid->addLayout(build_actions(left), 4, 0);
  return left;
}

void App::build_sources_card(QWidget* parent) {
  auto* card = _card(parent, 0, "1", T("Photos to organize"));
  // Starts empty and is named in a field so that folder rows can be added later, above the two
  // buttons.
  sources_box = new QWidget(card);
  sources_box->setObjectName("sources_box");
  auto* rows = new QVBoxLayout(sources_box);
  rows->setContentsMargins(14, 0, 14, 0);
  rows->setSpacing(4);
  card->layout()->addWidget(sources_box);
  add_button = new QPushButton(T("+  Add folder"), card);
  add_button->setObjectName("add_button");
  add_button->setProperty("role", "secondary");
  add_button->setFixedHeight(32);
  add_button->setAccessibleDescription(T("Choose a folder with photos"));
  connect(add_button, &QPushButton::clicked, this, [this] { _add_source(); });
  // A Takeout export often comes as archives, read as they are.
  add_archive_button = new QPushButton(T("+  Add archives"), card);
  add_archive_button->setObjectName("add_archive_button");
  add_archive_button->setProperty("role", "secondary");
  add_archive_button->setFixedHeight(32);
  add_archive_button->setAccessibleDescription(T("Choose archives with photos"));
  connect(add_archive_button, &QPushButton::clicked, this, [this] { _add_archives(); });
  auto* buttons = padded(add_button, 14, 4, 14, 12);
  // The row made for the first button is reused for the second; it comes without spacing, so the
  // gap between them is set here.
  buttons->setSpacing(8);
  buttons->addWidget(add_archive_button);
  qobject_cast<QBoxLayout*>(card->layout())->addLayout(buttons);
}

void App::build_destination_card(QWidget* parent) {
  auto* card = _card(parent, 1, "2", T("Where to put them"));
  auto* dest_row = new QFrame(card);
  dest_row->setObjectName("dest_row");
  dest_row->setProperty("role", "inset");
  auto* dest_line = new QHBoxLayout(dest_row);
  dest_line->setContentsMargins(10, 4, 4, 4);
  dest_line->setSpacing(14);
  dest_label = label(dest_row, {}, "dest_label");
  // The label reports no width of its own, so a long path cannot widen the column. It gets what
  // the fixed parts leave: 400 less margins of 28 and 14, a gap of 14 and the 70 pixel button, at
  // most 274 pixels.
  dest_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  dest_button = new QPushButton(T("Change"), dest_row);
  dest_button->setObjectName("dest_button");
  dest_button->setFixedSize(70, 26);
  dest_button->setAccessibleDescription(T("Choose where to put the organized photos"));
  connect(dest_button, &QPushButton::clicked, this, [this] { _choose_dest(); });
  dest_line->addWidget(dest_label, 1);
  dest_line->addWidget(dest_button);
  qobject_cast<QBoxLayout*>(card->layout())->addLayout(padded(dest_row, 14, 0, 14, 12));
}

void App::build_options_card(QWidget* parent) {
  auto* card = _card(parent, 2, "3", T("How"));
  auto* options = new QWidget(card);
  options->setObjectName("options");
  auto* option_grid = new QGridLayout(options);
  option_grid->setContentsMargins(14, 0, 14, 12);
  option_grid->setSpacing(0);
  option_grid->setColumnStretch(1, 1);
  // The three choices share one type size, and so do their labels.
  captions_.clear();
  // Must come before the first _choice, which adds its control to the group. As a child of
  // `options` it goes away with the old widgets on a rebuild.
  choice_group_ = new ChoiceGroup(options);
  structure = _choice(options, 0, T("Folders"), "structure");
  detail = _choice(options, 1, T("Places by"), "detail");
  clock = _choice(options, 2, T("Times by"), "clock");
  example = label(options, {}, "example", true);
  example->setFont(font_small);
  // The height is held even while the text is empty, so the rows below do not jump when an example
  // appears.
  example->setMinimumHeight(22);
  example->setContentsMargins(0, 0, 0, 4);
  example->setWordWrap(true);
  option_grid->addWidget(example, 3, 1);
  mode = _choice(options, 4, T("Originals"), "mode");
  mode_hint = label(options, {}, "mode_hint", true);
  mode_hint->setFont(font_small);
  // Longer hints wrap rather than run out of the narrow column.
  mode_hint->setMinimumHeight(18);
  mode_hint->setWordWrap(true);
  option_grid->addWidget(mode_hint, 5, 1);
  // What an export marks as deleted (its trash) stays behind unless asked for.
  trash = _choice(options, 6, T("Deleted"), "trash");
  sidecars = _choice(options, 7, T("Sidecars"), "sidecars");
  // Runs after the last _choice, when captions_ holds the captions of all six rows; one added
  // later would miss the shared fitting.
  fit_captions(captions_, 70);
  card->layout()->addWidget(options);
}

QHBoxLayout* App::build_actions(QWidget* parent) {
  auto* actions = new QHBoxLayout;
  actions->setSpacing(10);
  preview_button = new QPushButton(T("Preview"), parent);
  preview_button->setObjectName("preview_button");
  run_button = new QPushButton(T("Organize"), parent);
  run_button->setObjectName("run_button");
  for (QPushButton* b : {preview_button, run_button}) {
    b->setFixedHeight(44);
    b->setFont(font_px(15, true));
    // The width of the text is ignored and both buttons have the same stretch, so they stay
    // equally wide in every language: 400 less the gap of 10, halved, is 195 pixels each.
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    actions->addWidget(b, 1);
  }
  // Both buttons take the same path through _start; the flag alone tells a preview (true) from a
  // real run (false).
  connect(preview_button, &QPushButton::clicked, this, [this] { _start(true); });
  connect(run_button, &QPushButton::clicked, this, [this] { _start(false); });
  return actions;
}

QWidget* App::build_panel(QWidget* parent) {
  panel = new QFrame(parent);
  panel->setObjectName("panel");
  panel->setProperty("role", "card");
  auto* stack = new QStackedLayout(panel);
  stack->setContentsMargins(0, 0, 0, 0);
  // The three pages are made here without a parent, and the stack adopts each as it is added. The
  // first one added is shown until _show_panel picks another. The names are the keys that
  // _show_panel and shown_panel go by.
  for (const auto& [name, frame] :
       {std::pair{"empty", _build_empty()}, {"busy", _build_busy()}, {"result", _build_result()}}) {
    frame->setObjectName(name);
    panels[name] = frame;
    stack->addWidget(frame);
  }
  return panel;
}

QWidget* App::_build_empty() {
  auto* block = new QWidget;
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (logo) {
    auto* image = label(block, {}, "empty_logo");
    image->setPixmap(scaled(*logo, 96, devicePixelRatioF()));
    image->setFixedSize(96, 96);
    column->addWidget(image, 0, Qt::AlignHCenter);
    column->addSpacing(14);
  }
  auto* title = label(block, T("Ready when you are"), "empty_title");
  title->setFont(font_px(20, true));
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);
  column->addSpacing(6);
  auto* text = label(block,
                     T("Add the folders with your photos, then press Preview.\nPreview shows "
                       "exactly what will happen,\nwithout touching a single file."),
                     "empty_text", true);
  text->setAlignment(Qt::AlignCenter);
  column->addWidget(text);
  return new Anchor(nullptr, block, 0.5, 0.45);
}

QWidget* App::_build_busy() {
  auto* block = new QWidget;
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  busy_title = label(block, {}, "busy_title");
  busy_title->setFont(font_px(20, true));
  busy_title->setAlignment(Qt::AlignCenter);
  busy_title->setWordWrap(true);
  column->addWidget(busy_title);
  status = label(block, {}, "status", true);
  status->setAlignment(Qt::AlignCenter);
  status->setContentsMargins(0, 4, 0, 12);
  column->addWidget(status);
  bar = new QProgressBar(block);
  bar->setObjectName("bar");
  bar->setFixedHeight(10);
  bar->setTextVisible(false);
  // Counted in thousandths, so the bar moves in steps of a tenth of a percent, and counts of files
  // or bytes have to be scaled to this range.
  bar->setRange(0, 1000);
  bar->setValue(0);
  bar->setAccessibleName(T("Looking for photos and videos…"));
  column->addWidget(bar);
  column->addSpacing(18);
  stop_button = new QPushButton(T("Stop"), block);
  stop_button->setObjectName("stop_button");
  stop_button->setProperty("role", "secondary");
  stop_button->setFixedSize(90, 28);
  // The click returns at once and ends nothing by itself: a run stops when the code doing the work
  // next looks at the flag. It is atomic so that another thread may read it.
  connect(stop_button, &QPushButton::clicked, this, [this] { stop = true; });
  column->addWidget(stop_button, 0, Qt::AlignHCenter);
  column->addSpacing(18);
  return new Anchor(nullptr, block, 0.5, 0.45, 0.7);
}

QPushButton* App::_link(QWidget* parent, const QString& text, std::function<void()> handler) {
  auto* button = new QPushButton(text, parent);
  button->setProperty("role", "secondary");
  button->setMinimumWidth(10);
  button->setFixedHeight(28);
  // The button is never stretched beyond its text, but it may shrink to the minimum of 10 pixels
  // when a translation makes the row too long.
  button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  // The connection owns the handler, which is released with the button, so anything the handler
  // refers to must live as long as the button does.
  connect(button, &QPushButton::clicked, this, [handler = std::move(handler)] { handler(); });
  return button;
}

// Returns the number label first and the caption second; both start empty. The parent must already
// have a grid layout, where the tile goes into row 0 at `column`.
std::pair<QLabel*, QLabel*> App::_tile(QWidget* parent, int column) {
  auto* tile = new QFrame(parent);
  tile->setObjectName(QStringLiteral("tile%1").arg(column));
  tile->setProperty("role", "tile");
  // Tiles share the row's height, so they stay level when one caption wraps.
  tile->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* inside = new QVBoxLayout(tile);
  inside->setContentsMargins(14, 12, 14, 12);
  inside->setSpacing(0);
  auto* number = label(tile, {}, "tile_number");
  number->setObjectName(QStringLiteral("tile_number%1").arg(column));
  number->setFont(font_px(24, true));
  number->setFixedHeight(30);
  auto* caption = label(tile, {}, "tile_caption", true);
  caption->setObjectName(QStringLiteral("tile_caption%1").arg(column));
  caption->setFont(font_small);
  caption->setMinimumHeight(18);
  caption->setWordWrap(true);
  caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  inside->addWidget(number);
  inside->addWidget(caption);
  inside->addStretch(1);
  qobject_cast<QGridLayout*>(parent->layout())->addWidget(tile, 0, column);
  return {number, caption};
}

QWidget* App::_build_result() {
  auto* frame = new QWidget;
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* top = new QHBoxLayout;
  top->setContentsMargins(20, 18, 20, 0);
  top->setSpacing(0);
  badge = label(frame, {}, "badge");
  badge->setFont(font_px(11, true));
  badge->setFixedHeight(22);
  badge->setAlignment(Qt::AlignCenter);
  top->addWidget(badge, 0, Qt::AlignVCenter);
  top->addStretch(1);
  // The handler reads `dest` when clicked, not when the page is built, and does nothing while no
  // destination is set.
  open_button = _link(frame, T("Open folder"), [this] {
    // Pressed, it must do something: where no file manager can be asked,
    // the user at least learns where the folder is.
    if (dest && !open_folder(*dest)) {
      dialogs::tell(this, dialogs::Kind::information,
                    T("No file manager could be started to show this folder:\n{folder}",
                      {{"folder", dest->string()}}));
    }
  });
  open_button->setObjectName("open_button");
  save_list_button = _link(frame, T("Save list…"), [this] { _save_list(); });
  save_list_button->setObjectName("save_list_button");
  undo_button = _link(frame, T("Undo"), [this] { _undo(); });
  undo_button->setObjectName("undo_button");
  top->addWidget(save_list_button);
  top->addSpacing(6);
  top->addWidget(open_button);
  top->addSpacing(6);
  top->addWidget(undo_button);
  column->addLayout(top);

  headline = label(frame, {}, "headline");
  headline->setFont(font_px(17, true));
  // The headline wraps at 520 pixels even when the panel is wider, and the notes below use the
  // same width and left margin, so the two line up.
  column->addLayout(left_aligned(headline, 520, 20, 8, 20, 10));

  auto* tile_row = new QWidget(frame);
  tile_row->setObjectName("tiles");
  auto* tile_grid = new QGridLayout(tile_row);
  tile_grid->setContentsMargins(20, 0, 20, 0);
  tile_grid->setHorizontalSpacing(8);
  // The index serves as both grid column and place in `tiles`, so code that fills the tiles can
  // count on left to right order. Equal stretch makes the three the same width.
  for (int i = 0; i < 3; ++i) {
    tiles[static_cast<std::size_t>(i)] = _tile(tile_row, i);
    tile_grid->setColumnStretch(i, 1);
  }
  column->addWidget(tile_row);

  notes = label(frame, {}, "notes", true);
  column->addLayout(left_aligned(notes, 520, 20, 10, 20, 4));

  // Every failure, whole: scrolled and copied from, never cut to a few.
  failures = new QPlainTextEdit(frame);
  failures->setObjectName("failures");
  failures->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  failures->setReadOnly(true);
  failures->setFrameShape(QFrame::NoFrame);
  failures->setAccessibleName(T("Files that could not be organized"));
  // Tab moves on to the next control instead of staying in the text box, which keeps the chain
  // from _tab_order unbroken.
  failures->setTabChangesFocus(true);
  // The cap keeps a long list of failures scrolling in its own box, so it cannot push the folder
  // list, which takes the remaining height, out of view.
  failures->setMaximumHeight(110);
  failures->hide();
  column->addLayout(padded(failures, 20, 2, 20, 8));

  folders = new QPlainTextEdit(frame);
  folders->setObjectName("folders");
  folders->setFont(monospace());
  // Long lines scroll sideways instead of wrapping, so each folder keeps a line of its own and any
  // indentation stays readable.
  folders->setLineWrapMode(QPlainTextEdit::NoWrap);
  folders->setReadOnly(true);
  folders->setFrameShape(QFrame::NoFrame);
  folders->setAccessibleName(T("Folders"));
  folders->setTabChangesFocus(true);
  auto* folders_holder = new QWidget(frame);
  folders_holder->setLayout(padded(folders, 20, 0, 20, 20));
  column->addWidget(folders_holder, 1);
  return frame;
}

void App::_show_panel(const std::string& name) {
  auto* stack = qobject_cast<QStackedLayout*>(panel->layout());
  // Accepts only "empty", "busy" or "result"; at() throws std::out_of_range for any other name
  // rather than adding a null page.
  stack->setCurrentWidget(panels.at(name));
}

// Works backwards from the page the stack shows to its name, so there is no separate record that
// could disagree with the screen. Returns an empty string when the current page is not in
// `panels`.
std::string App::shown_panel() const {
  auto* stack = qobject_cast<QStackedLayout*>(panel->layout());
  for (const auto& [name, frame] : panels) {
    if (frame == stack->currentWidget()) return name;
  }
  return {};
}

}  // namespace kivora::app
