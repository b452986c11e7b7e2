// What the user sets before a run, and keeping every control in step with it.
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "app/app.hpp"
#include "app/dialogs.hpp"
#include "app/qt_language.hpp"
#include "app/util.hpp"
#include "i18n/i18n.hpp"
#include "kivora/registro.hpp"
#include "kivora/sorgenti_archivio.hpp"

namespace kivora::app {

namespace {

// True when `inner` lies strictly inside `outer`; both absolute and resolved.
bool inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    // Components are compared whole, not as text, so /a/bc does not count as inside /a/b.
    if (i == inner.end() || *i != *o) return false;
  }
  // Something of `inner` must be left over: /a/b/c in /a/b leaves c and gives true, while equal
  // paths leave nothing and give false.
  return i != inner.end() && !i->empty();
}

bool can_undo(const fs::path& destination) {
  // _refresh runs from button clicks and timers, where an exception must not reach Qt's event
  // loop; a failed check just leaves Undo disabled.
  try {
    return si_puo_annullare(destination);
  } catch (...) {
    return false;
  }
}

std::string part(std::string_view s) { return std::string(s); }

}  // namespace

std::string folder_lines(const std::vector<fs::path>& folders) {
  constexpr std::size_t SHOWN = 4;
  const std::size_t listed = folders.size() <= SHOWN + 1 ? folders.size() : SHOWN;
  QString lines;
  for (std::size_t i = 0; i < listed; ++i) {
    if (i > 0) lines += '\n';
    lines += QString::fromStdString(shorten(folders[i].string(), 80));
  }
  if (listed < folders.size()) {
    lines += '\n' + T("+ {n} more folders", {{"n", std::to_string(folders.size() - listed)}});
  }
  return lines.toStdString();
}

void App::_enable(QPushButton* button, bool on) {
  // The style sheet gives an enabled button its own colour and a disabled one OFF.
  button->setEnabled(on);
}

void App::_changed() {
  preview_ok = false;
  // A report of a run on folders that are all gone from the list describes
  // nothing the user now sees.
  if (last && last->kind == Message::Kind::done && !report_sources_.empty() &&
      std::none_of(report_sources_.begin(), report_sources_.end(), [this](const fs::path& s) {
        return std::find(sources.begin(), sources.end(), s) != sources.end();
      })) {
    last.reset();
    _show_panel("empty");
  }
  _refresh();
}

QString App::conflict(const fs::path& folder, const fs::path& destination) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};  // an archive is read, never written into
  const fs::path d = fs::weakly_canonical(destination, ec);
  if (ec) return {};
  if (d == folder)
    return T("The destination must be a different folder from the ones to organize.");
  if (inside(folder, d)) {
    return T(
        "The destination cannot contain a folder to organize ({folder}): choose a "
        "destination next to it instead.",
        {{"folder", folder.filename().string()}});
  }
  return {};
}

void App::_refresh() {
  const bool idle = !running;

  auto* rows = qobject_cast<QVBoxLayout*>(sources_box->layout());
  for (QWidget* row : source_rows_) {
    rows->removeWidget(row);
    row->hide();
    row->deleteLater();  // a row's own button may be what called us
  }
  source_rows_.clear();

  if (sources.empty()) {
    QString text;
    if (drop_ok) text = T("Drag your folders here, or use the button.") + "\n";
    text += T("Google Takeout, iCloud, or any other folder.");
    auto* hint = new QLabel(text, sources_box);
    hint->setObjectName("sources_hint");
    hint->setProperty("tone", "muted");
    hint->setTextFormat(Qt::PlainText);
    hint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    hint->setWordWrap(true);
    hint->setContentsMargins(0, 0, 0, 2);
    rows->addWidget(hint);
    rows->setContentsMargins(14, 0, 14, 0);
    source_rows_.push_back(hint);
  } else {
    std::vector<std::pair<QString, fs::path>> shown;
    // An archive's row shows its name, which tells the parts of an export apart.
    const auto row_text = [](const fs::path& s) {
      std::error_code ec;
      const bool archive = !fs::is_directory(s, ec) && e_sorgente_archivio(s);
      return QString::fromStdString(shorten((archive ? s.filename() : s).string(), 44));
    };
    if (sources.size() <= 3) sources_expanded_ = false;
    const bool folded = sources.size() > 3 && !sources_expanded_;
    for (std::size_t i = 0; i < sources.size() && (!folded || i < 2); ++i) {
      shown.emplace_back(row_text(sources[i]), sources[i]);
    }
    // Unfolded, the rows scroll in the height of the two a folded list
    // shows, so the cards below keep their room.
    QWidget* holder = sources_box;
    QVBoxLayout* holder_rows = rows;
    QScrollArea* scroll = nullptr;
    if (sources.size() > 3 && !folded) {
      scroll = new QScrollArea(sources_box);
      scroll->setObjectName("sources_scroll");
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setWidgetResizable(true);
      scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      holder = new QWidget;
      holder->setObjectName("sources_scrolled");
      holder_rows = new QVBoxLayout(holder);
      holder_rows->setContentsMargins(0, 0, 0, 0);
      holder_rows->setSpacing(rows->spacing());
      scroll->setWidget(holder);
      rows->addWidget(scroll);
      source_rows_.push_back(scroll);
    }
    int two_rows = 0;
    for (const auto& [text, source] : shown) {
      auto* row = new QFrame(holder);
      row->setObjectName("source_row");
      row->setProperty("role", "inset");
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(10, 0, 4, 0);
      line->setSpacing(14);
      auto* name = new QLabel(text, row);
      name->setObjectName("source_label");
      name->setTextFormat(Qt::PlainText);
      name->setAccessibleDescription(qpath(source));
      name->setContentsMargins(0, 3, 0, 3);
      name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      auto* remove = new QPushButton(QStringLiteral("✕"), row);
      remove->setObjectName("remove_button");
      remove->setProperty("role", "remove");
      remove->setFixedSize(26, 24);
      remove->setEnabled(idle);
      remove->setAccessibleName(T("Remove this folder"));
      remove->setAccessibleDescription(qpath(source));
      keyboard_button(remove);
      connect(remove, &QPushButton::clicked, this, [this, source] { _remove_source(source); });
      line->addWidget(name, 1);
      line->addWidget(remove);
      holder_rows->addWidget(row);
      if (scroll == nullptr) source_rows_.push_back(row);
      if (holder_rows->count() <= 2) {
        two_rows += row->sizeHint().height() + (holder_rows->count() > 1 ? rows->spacing() : 0);
      }
    }
    if (scroll != nullptr) scroll->setFixedHeight(two_rows);
    // The folded folders are named, and one press shows each with its own ✕.
    if (sources.size() > 3) {
      QString hidden;
      for (std::size_t i = 2; i < sources.size(); ++i) {
        if (!hidden.isEmpty()) hidden += '\n';
        hidden += qpath(sources[i]);
      }
      auto* more = new QPushButton(
          folded ? T("+ {n} more folders", {{"n", std::to_string(sources.size() - 2)}})
                 : T("Show fewer folders"),
          sources_box);
      more->setObjectName("more_button");
      more->setProperty("role", "more");
      more->setToolTip(folded ? hidden : QString());
      more->setAccessibleDescription(folded ? hidden : QString());
      more->setEnabled(idle);
      keyboard_button(more);
      connect(more, &QPushButton::clicked, this, [this] {
        sources_expanded_ = !sources_expanded_;
        _refresh();
      });
      rows->addWidget(more, 0, Qt::AlignLeft);
      source_rows_.push_back(more);
    }
    rows->setContentsMargins(14, 2, 14, 2);
  }

  dest_label->setText(dest ? QString::fromStdString(shorten(dest->string(), 38))
                           : T("No folder chosen yet"));
  dest_label->setAccessibleDescription(dest ? qpath(*dest) : QString());

  std::vector<std::string> parts = {"2024", part(MESI[6])};
  if (opt.structure != "date") {
    const std::string place = opt.detail == "paese" ? "Indonesia" : "Indonesia - Ubud";
    if (opt.structure == "place-date") {
      parts.insert(parts.begin(), place);
    } else {
      parts.push_back(place);
    }
  }
  QString line = T("e.g.") + "  ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += "  /  ";
    line += QString::fromStdString(parts[i]);
  }
  // Which clock dates the photos is part of what the choice makes.
  line += "\n" + (opt.clock == "computer" ? T("Dated by this computer's clock")
                                          : T("Dated by the clock where each photo was taken"));
  example->setText(line);
  mode_hint->setText(T(mode_hint_for(opt.mode)));

  add_button->setEnabled(idle);
  add_archive_button->setEnabled(idle);
  dest_button->setEnabled(idle);
  structure->setEnabled(idle);
  mode->setEnabled(idle);
  clock->setEnabled(idle);
  trash->setEnabled(idle);
  sidecars->setEnabled(idle);
  language->setEnabled(idle);
  detail->setEnabled(idle && opt.structure != "date");
  const bool ready = !sources.empty() && dest.has_value() && idle;
  _enable(preview_button, ready);
  // The preview's reason for keeping Organize off is said on the button too.
  const QString blocked = _blocked();
  _enable(run_button, ready && preview_ok && blocked.isEmpty());
  run_button->setToolTip(preview_ok ? blocked : QString());
  undo_button->setEnabled(dest && idle && can_undo(*dest));
  std::error_code ec;
  open_button->setEnabled(dest && fs::is_directory(*dest, ec));
  const std::string list = _last_list();
  save_list_button->setEnabled(idle && !list.empty() && fs::is_regular_file(list, ec));
  _tab_order();
}

void App::_add_source() {
  const QString chosen =
      dialogs::choose_folder(this, T("Choose a folder with photos"), qpath(last_chosen_));
  if (chosen.isEmpty()) return;
  last_chosen_ = fspath(chosen);
  _add_folders({fspath(chosen)});
}

void App::_add_archives() {
  const QStringList chosen = dialogs::choose_files(this, T("Choose archives with photos"),
                                                   T("Archives") + " (*.zip *.tgz *.tar.gz *.tar)");
  std::vector<fs::path> paths;
  for (const QString& c : chosen) paths.push_back(fspath(c));
  if (!paths.empty()) _add_folders(paths);
}

void App::_add_folders(const std::vector<fs::path>& paths) {
  // Folders, and archives (which stand for the folders they hold).
  std::vector<std::pair<fs::path, bool>> found;
  bool a_folder = false;
  for (const fs::path& p : paths) {
    std::error_code ec;
    const bool folder = fs::is_directory(p, ec);
    if (!folder && !e_sorgente_archivio(p)) continue;
    fs::path resolved = fs::canonical(p, ec);
    if (ec) continue;
    found.emplace_back(std::move(resolved), folder);
    a_folder = a_folder || folder;
  }

  bool added = false;
  QString refused;  // why a folder could not join the destination chosen
  for (const auto& [folder, is_folder] : found) {
    // A folder's walk never opens the archives in it: an archive inside an
    // included folder is still new.
    const bool included = std::any_of(sources.begin(), sources.end(), [&](const fs::path& s) {
      return s == folder || (is_folder && inside(folder, s));
    });
    if (included) continue;
    if (dest) {
      if (QString why = conflict(folder, *dest); !why.isEmpty()) {
        refused = why;
        continue;
      }
    }
    if (is_folder) {
      std::erase_if(sources, [&](const fs::path& s) {
        std::error_code ec;
        return inside(s, folder) && fs::is_directory(s, ec);
      });
    }
    sources.push_back(folder);
    if (!dest) dest = folder.parent_path() / DEFAULT_DEST;
    added = true;
  }

  if (added) _changed();
  if (!refused.isEmpty()) {
    dialogs::tell(this, dialogs::Kind::warning, refused);
    return;
  }
  if (added) return;
  dialogs::tell(this, dialogs::Kind::information,
                found.empty() ? T("Drop folders here, not single files.")
                : a_folder    ? T("This folder is already included.")
                              : T("This archive is already included."));
}

// `source` must not refer to an element of `sources`, since erasing shifts the elements while they
// are compared with it; the row's button passes its own copy.
void App::_remove_source(const fs::path& source) {
  std::erase(sources, source);
  _changed();
}

void App::_choose_dest() {
  const QString chosen = dialogs::choose_folder(this, T("Choose where to put the organized photos"),
                                                qpath(last_chosen_));
  if (chosen.isEmpty()) return;
  last_chosen_ = fspath(chosen);
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fspath(chosen), ec);
  const fs::path picked = ec ? fs::absolute(fspath(chosen)) : resolved;
  // Refused now, with the reason, rather than only once Preview asks the engine.
  for (const fs::path& s : sources) {
    if (QString why = conflict(s, picked); !why.isEmpty()) {
      dialogs::tell(this, dialogs::Kind::warning, why);
      return;
    }
  }
  dest = picked;
  _changed();
}

bool App::_enable_drop() {
  setAcceptDrops(true);
  return acceptDrops();
}

void App::show_dropping(bool on) {
  if (sources_box->property("dropping").toBool() == on) return;
  sources_box->setAttribute(Qt::WA_StyledBackground);
  sources_box->setProperty("dropping", on);
  // A dynamic property reaches the style sheet only once the widget is polished again.
  sources_box->style()->unpolish(sources_box);
  sources_box->style()->polish(sources_box);
  sources_box->update();
}

// While a run works a drop would be ignored, so the drag is not offered one.
void App::dragEnterEvent(QDragEnterEvent* event) {
  if (!event->mimeData()->hasUrls() || running) return;
  event->acceptProposedAction();
  show_dropping(true);
}

void App::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasUrls() && !running) event->acceptProposedAction();
}

void App::dragLeaveEvent(QDragLeaveEvent* event) {
  show_dropping(false);
  QMainWindow::dragLeaveEvent(event);
}

void App::dropEvent(QDropEvent* event) {
  show_dropping(false);
  event->setDropAction(_dropped(event));
  event->accept();
}

Qt::DropAction App::_dropped(QDropEvent* event) {
  std::vector<fs::path> paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    // Addresses that are not local files are left out; if no path remains, _add_folders explains
    // what can be dropped.
    if (url.isLocalFile()) paths.push_back(fspath(url.toLocalFile()));
  }
  if (!running) {
    // Handled once the drop is over, so a message box never holds up the
    // file manager that started the drag.
    QTimer::singleShot(0, this, [this, paths] {
      // Checked again because a run may have started between the drop and this call.
      if (!running) _add_folders(paths);
    });
  }
  return event->proposedAction();
}

void App::_language_picked(const QString& name) {
  const std::string picked = name.toStdString();
  for (const auto& l : i18n::LANGUAGES) {
    if (l.name != picked) continue;
    // Picking the current language again must not rebuild the window.
    if (l.code == i18n::current) return;
    i18n::choose(std::string(l.code));
    // _rebuild puts a new menu in place of the one whose signal is being handled, so it waits
    // until that signal is over.
    QTimer::singleShot(10, this, [this] { _rebuild(); });
    return;
  }
}

void App::_rebuild() {
  follow_language();  // Qt's own buttons and folder chooser too
  // A language picked with the keyboard leaves the keyboard on the new menu.
  const bool menu_had_focus = language && language->hasFocus();
  _build();
  _refresh();
  // `last` holds the outcome as data, not as finished text, so it can be written again in the new
  // language.
  if (last) {
    _render(*last);
  } else {
    _show_panel("empty");
  }
  if (menu_had_focus) {
    language->setFocus(Qt::OtherFocusReason);
  } else {
    centralWidget()->setFocus(Qt::OtherFocusReason);
  }
}

}  // namespace kivora::app
