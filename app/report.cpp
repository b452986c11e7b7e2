// The outcome of a finished run or undo, in the right panel.
#include <QLabel>
#include <QPlainTextEdit>
#include <QStyle>
#include <algorithm>
#include <vector>

#include "app/app.hpp"
#include "app/dialogs.hpp"
#include "app/theme.hpp"
#include "app/util.hpp"
#include "kivora/resoconto.hpp"
#include "kivora/verifica.hpp"

namespace kivora::app {

namespace {

QString count(std::uint64_t n) { return QString::fromStdString(grouped(n)); }
std::string text(std::uint64_t n) { return grouped(n); }
// Gives the same result as text(). left_kinds needs this second name because its local variable
// called text hides the function there.
std::string text_of(std::uint64_t n) { return grouped(n); }

// Builds one line per folder: the count, padded on the left to seven characters so that shorter
// counts end in the same column, then the path. A longer count is not cut, it just pushes its path
// to the right.
QString folder_list(const std::map<std::string, std::uint64_t>& per_folder) {
  // A std::map of UTF-8 keys is already in code point order.
  QStringList lines;
  const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
  for (const auto& [folder, files] : per_folder) {
    QString path = QString::fromStdString(folder);
    // Spaces out the separators for reading: with "/" as the separator, "2024/05" becomes "2024  /
    // 05". The result is for display and can no longer be used as a path.
    path.replace(QString::fromStdString(separator), "  /  ");
    lines << count(files).rightJustified(7) + "   " + path;
  }
  return lines.join('\n');
}

// Kinds of left files named one by one; the others are counted.
constexpr std::size_t KINDS_SHOWN = 6;

// "40 .cr3, 12 .mts, 3 without extension and 2 more kinds", largest first.
QString left_kinds(const std::map<std::string, std::uint64_t>& per_kind) {
  // A map cannot be reordered by its values, so the pairs are copied into a vector first.
  std::vector<std::pair<std::string, std::uint64_t>> kinds(per_kind.begin(), per_kind.end());
  // Being stable, the sort leaves kinds with equal counts in the map's key order, so the same
  // counts give the same sentence each time.
  std::stable_sort(kinds.begin(), kinds.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  QStringList parts;
  for (std::size_t i = 0; i < kinds.size() && i < KINDS_SHOWN; ++i) {
    const auto& [kind, n] = kinds[i];
    // Two keys are not extensions to show as they are: the empty one stands for files without an
    // extension, and ALTRI_TIPI for a group that gets its own translated words.
    const QString name = kind.empty()         ? T("without extension")
                         : kind == ALTRI_TIPI ? T("of other kinds")
                                              : QString::fromStdString(kind);
    parts << count(n) + ' ' + name;
  }
  QString text = parts.join(", ");
  // The number here counts kinds, not files: with 8 kinds, 6 are named and the text ends in 2
  // more. The test also keeps the unsigned subtraction from wrapping when there are fewer than 6.
  if (kinds.size() > KINDS_SHOWN) {
    text = T("{kinds} and {n} more kinds",
             {{"kinds", text.toStdString()}, {"n", text_of(kinds.size() - KINDS_SHOWN)}});
  }
  return text;
}

// Returns an empty string when no file was left, which _report checks before adding the note to
// its lines.
QString left_note(const Esito& s) {
  const std::uint64_t left = s.conta["lasciati"];
  if (left == 0) return {};
  QString note =
      T("{n} files were left where they are: {kinds}",
        {{"n", text_of(left)}, {"kinds", left_kinds(s.lasciati_per_tipo).toStdString()}});
  // Deleted photos are the ones a user may look for: told apart.
  if (const std::uint64_t trash = s.conta["lasciati_cestino"]; trash > 0) {
    note += ' ' + T("({n} of them marked as deleted in their export)", {{"n", text_of(trash)}});
  }
  return note;
}

}  // namespace

// Called by _finished for a run that ended or an undo that ended; errors are told in a dialog
// there and do not come here. Whatever is not a finished run is therefore worded as an undo.
void App::_render(const Message& message) {
  if (message.kind == Message::Kind::done) {
    _report(message.summary, message.dest);
    return;
  }
  const QString failed =
      message.failed == 0
          ? QString()
          : T("{n} files could not be put back (moved or renamed since): they are still in the "
              "organized folder.",
              {{"n", text(message.failed)}});
  const QString back =
      message.last_run
          ? T("{n} files of the last run are back where they were.", {{"n", text(message.back)}})
          : T("{n} files are back where they were.", {{"n", text(message.back)}});
  // The failures come first, then the folders the files went back into. The blank line between
  // them is added only when there is a failure text to separate.
  QString said = failed;
  if (!message.back_into.empty()) {
    if (!said.isEmpty()) said += "\n\n";
    said += T("Back in:\n{folders}", {{"folders", folder_lines(message.back_into)}});
  }
  // An undo has no tiles, folder list or failure list: the empty arguments make _show_result hide
  // those parts, which an earlier run may have left filled.
  _show_result(T("UNDONE"), TONE_MUTED, back, {}, said, {}, {});
}

// Rounds to the nearest second before splitting, so that a carry reaches the minutes and hours:
// 59.6 becomes 60 and reads "1:00", 3599.5 becomes 3600 and reads "1:00:00". A negative time
// counts as zero. Hours appear only when there are some.
std::string clock_time(double seconds) {
  const auto total = static_cast<std::uint64_t>(std::max(0.0, seconds) + 0.5);
  const std::uint64_t h = total / 3600, m = total / 60 % 60, sec = total % 60;
  const auto two = [](std::uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  if (h > 0) return std::to_string(h) + ":" + two(m) + ":" + two(sec);
  return std::to_string(m) + ":" + two(sec);
}

// The one place where the engine's counters become the figures shown. _start, _blocked and _report
// all take them from here, so the question before a run and the report agree on how many files are
// placed.
RunFacts facts_of(const Esito& s) {
  const Conta& c = s.conta;
  RunFacts f;
  f.placed = c["ok"];
  f.already = c["doppioni_destinazione"] + c["gia_nella_destinazione"];
  // Duplicates of files in the destination are already part of the count above, so they are taken
  // out here: 5 duplicates with 2 of them in the destination leave 3. The min keeps the unsigned
  // result at 0, instead of wrapping, if the second counter were the larger.
  f.duplicates = c["doppioni"] - std::min(c["doppioni"], c["doppioni_destinazione"]);
  f.failed = c["errori"];
  return f;
}

// Puts an engine warning into the window's language. For the two folder problems da_creare picks
// the wording: a destination still to be made is blocked by the path named, while an existing one
// is itself the problem.
QString warning_text(const Avviso& a) {
  const std::string where = a.dove.string();
  switch (a.tipo) {
    case Avviso::Tipo::non_cartella:
      return a.da_creare ? T("The destination cannot be made: “{path}” is not a folder. Choose "
                             "another destination.",
                             {{"path", where}})
                         : T("The destination “{path}” is not a folder. Choose another "
                             "destination.",
                             {{"path", where}});
    case Avviso::Tipo::non_scrivibile:
      return a.da_creare ? T("The destination cannot be made: “{path}” cannot be written to. "
                             "Choose another destination.",
                             {{"path", where}})
                         : T("The destination “{path}” cannot be written to (it is read-only or "
                             "not yours). Choose another destination.",
                             {{"path", where}});
    case Avviso::Tipo::registro:
      return T("The move log “{path}” cannot be written to. Choose another destination.",
               {{"path", where}});
    case Avviso::Tipo::spazio:
      return T(
          "Not enough free space: the files to copy need {need}, but the destination disk "
          "has only {free} free. Free up some space or choose a destination on another "
          "disk.",
          {{"need", app::size(a.necessari)}, {"free", app::size(a.liberi)}});
  }
  // Reached by a warning type that has no case above: the engine's own text is shown untranslated
  // rather than nothing.
  return QString::fromStdString(a.testo);
}

// Translates the obstacles that ostacolo_di recognizes from the engine's text; any other reason is
// passed on word for word.
QString failure_reason(const std::string& reason) {
  switch (ostacolo_di(reason)) {
    case Ostacolo::non_si_sposta:
      return T("it can be read, but its folder does not let it be moved (read-only)");
    case Ostacolo::non_si_apre:
      return T("it cannot be read");
    case Ostacolo::altro:
      break;
  }
  return QString::fromStdString(reason);
}

// Tells why the last preview rules out a real run. An empty answer means either that nothing
// stands in the way or that there is no complete preview to judge by: no result, an undo, a real
// run or a stopped preview. Warnings are tested before the count, in the same order as in _report,
// so both give the same reason.
QString App::_blocked() const {
  if (!last || last->kind != Message::Kind::done) return {};
  const Esito& s = last->summary;
  if (!s.simulazione || s.interrotto) return {};
  if (!s.avvisi.empty()) return warning_text(s.avvisi.front());
  if (facts_of(s).placed == 0) return T("There is nothing to organize.");
  return {};
}

// The first matching branch picks badge, tone and headline, so their order is a ranking: a full
// disk is told before a stop, and a warning before an empty preview. The notes, tiles and failures
// that follow are added whichever branch was taken, unless no file was found at all. The tone
// starts green and only the last branch, DONE, leaves it so.
void App::_report(const Esito& s, const fs::path& run_dest) {
  const Conta& c = s.conta;
  const RunFacts f = facts_of(s);
  const std::string where = run_dest.string();
  QString badge_text, headline_text;
  const char* tone = TONE_GREEN;
  QStringList lines;
  if (c["disco_pieno"] != 0) {
    badge_text = T("DISK FULL");
    tone = TONE_RED;
    headline_text =
        T("The destination disk is full. {done} files were organized; all the others are still "
          "where they were.",
          {{"done", text(c["ok"])}});
    lines << T(
        "Free up space on the destination disk or choose another destination, then press "
        "Preview and Organize to go on.");
  } else if (s.interrotto) {
    badge_text = T("STOPPED");
    tone = TONE_MUTED;
    headline_text =
        s.simulazione
            ? T("Preview stopped after {done} of {total} files. Press Preview to look at all of "
                "them.",
                {{"done", text(s.esaminati)}, {"total", text(s.totale)}})
            : T("Stopped after {done} of {total} files. To go on, press Preview, then Organize: "
                "what is already in place stays.",
                {{"done", text(s.esaminati)}, {"total", text(s.totale)}});
  } else if (s.simulazione && !s.avvisi.empty()) {
    badge_text = T("CANNOT ORGANIZE");
    tone = TONE_RED;
    headline_text = warning_text(s.avvisi.front());
    // The first warning is already the headline, so the notes start from the second.
    for (std::size_t i = 1; i < s.avvisi.size(); ++i) lines << warning_text(s.avvisi[i]);
  } else if (s.simulazione && f.placed == 0) {
    badge_text = T("NOTHING TO DO");
    tone = TONE_MUTED;
    // With 40 files all in the destination the first text is true; with 38 there and 2 failing it
    // is not, and the second text points to the notes and failures below.
    headline_text = f.already == s.totale
                        ? T("Everything in these folders is already in the destination: there "
                            "is nothing to organize.")
                        : T("None of these files would be organized: see why below.");
  } else if (s.simulazione) {
    badge_text = T("PREVIEW");
    tone = TONE_ACCENT;
    // An initializer_list does not own its elements: the array behind it lives as long as this
    // variable, which covers both T calls below. A copy of it kept beyond this block would dangle.
    const std::initializer_list<i18n::Value> values = {
        {"n", text(f.placed)}, {"size", app::size(c["byte_ok"])}, {"dest", where}};
    headline_text = s.sposta ? T("Nothing has been touched yet: {n} photos and videos ({size}) "
                                 "will be moved into “{dest}”. If it looks right, press Organize.",
                                 values)
                             : T("Nothing has been touched yet: {n} photos and videos ({size}) "
                                 "will be copied into “{dest}”. If it looks right, press "
                                 "Organize.",
                                 values);
  } else if (f.placed == 0 && f.failed > 0) {
    // Previews have all been caught by the branches above, so from here on the run was a real one.
    badge_text = T("NOTHING ORGANIZED");
    tone = TONE_RED;
    headline_text = T("No file was organized: {n} failed. The reasons are listed below.",
                      {{"n", text(f.failed)}});
  } else if (f.placed == 0) {
    badge_text = T("NOTHING TO DO");
    tone = TONE_MUTED;
    headline_text = T("Nothing was organized: everything is already in place.");
  } else {
    badge_text = T("DONE");
    headline_text = T("{n} photos and videos ({size}) are now in “{dest}”. It took {time}.",
                      {{"n", text(f.placed)},
                       {"size", app::size(c["byte_ok"])},
                       {"dest", where},
                       {"time", clock_time(s.secondi)}});
  }

  // Replaces the headline chosen above while keeping its badge and tone. A preview of folders
  // without photos, for example, has 0 placed and 0 already there out of 0, which would otherwise
  // read as everything being in the destination.
  if (s.totale == 0) {
    _show_result(badge_text, tone, T("No photos or videos found in these folders."), {},
                 left_note(s), {}, {});
    return;
  }

  // Matched to the window's tiles by position in _show_result, so the order here is the order on
  // screen.
  const std::vector<std::pair<QString, QString>> tile_values = {
      {count(f.placed),
       s.simulazione ? T("photos and videos to organize") : T("photos and videos")},
      {count(f.already), T("already in the destination")},
      {count(f.duplicates), f.duplicates == 1 ? T("exact duplicate") : T("exact duplicates")},
  };

  if (f.already != 0 && !s.sposta) {
    lines << T("{n} are already in the destination and are not copied again.",
               {{"n", text(f.already)}});
  }
  // Moving sets duplicates aside, copying skips them. The second branch can only be reached when
  // copying: a move gets there with no duplicates counted, and then f.duplicates is 0 as well.
  if (c["doppioni"] != 0 && s.sposta) {
    if (s.simulazione) {
      lines << T("Duplicates will be set aside in a “_Duplicates” folder.");
    } else {
      lines << T("Check the “_Duplicates” folder, then delete it to free {size}.",
                 {{"size", app::size(c["byte_doppioni"])}});
    }
  } else if (f.duplicates != 0) {
    lines << T("Duplicates are skipped: only one copy of each photo is kept.");
  }
  if (c["scatti"] != 0) {
    lines << T("{n} shots of several files kept in one folder", {{"n", text(c["scatti"])}});
  }
  if (c["compagni"] != 0) {
    lines << T("{n} sidecars kept beside their photos", {{"n", text(c["compagni"])}});
  }
  if (c["senza_data"] != 0) {
    lines << T("{n} without a date → “{folder}”",
               {{"n", text(c["senza_data"])}, {"folder", std::string(CARTELLA_SENZA_DATA)}});
  }
  if (c["senza_luogo"] != 0) {
    lines << T("{n} without a location → “{folder}”",
               {{"n", text(c["senza_luogo"])}, {"folder", std::string(CARTELLA_SENZA_LUOGO)}});
  }
  // The size named is the same counter that _start later compares with the free space before a
  // real run.
  if (s.spazio_ignoto) {
    lines << T(
        "The destination disk does not tell its free space: make sure it has room for "
        "{size}.",
        {{"size", app::size(c["byte_spazio"])}});
  }
  if (const QString left = left_note(s); !left.isEmpty()) lines << left;
  if (const std::uint64_t albums = s.conta["album"]; albums > 0) {
    lines << T("{n} albums kept as a list in the destination, without a second copy of any photo",
               {{"n", text_of(albums)}});
  }

  // Every failure the summary holds, whole, in a list that can be scrolled
  // and copied: a path and its reason per line.
  QStringList failed;
  if (f.failed != 0) {
    lines << (s.simulazione ? T("{n} would fail and stay where they are:", {{"n", text(f.failed)}})
                            : T("{n} could not be organized and were left where they are:",
                                {{"n", text(f.failed)}}));
    for (const auto& [file, reason] : s.errori) {
      failed << QString::fromStdString(file) + ": " + failure_reason(reason);
    }
    // The summary may hold fewer reasons than there were failures: with 250 failed and 200 held,
    // the last line speaks of 50 more. The comparison also guards the unsigned subtraction.
    if (f.failed > s.errori.size()) {
      failed << T("… and {n} more, named in the list of every file (Save list…)",
                  {{"n", text(f.failed - s.errori.size())}});
    }
  }

  _show_result(badge_text, tone, headline_text, tile_values, lines.join('\n'),
               folder_list(s.per_cartella), failed.join('\n'));
}

// Path of the list written by the last preview or run. It is empty after an undo or when there is
// no result, and _save_list then does nothing.
std::string App::_last_list() const {
  if (!last || last->kind != Message::Kind::done) return {};
  return last->summary.resoconto;
}

void App::_save_list() {
  // Held as a copy, so the path stays valid here even if the last result is replaced while the
  // file dialog is open.
  const std::string list = _last_list();
  if (list.empty()) return;
  const QString chosen =
      dialogs::choose_save_file(this, T("Save list…"), "kivora-list.csv", "CSV (*.csv)");
  if (chosen.isEmpty()) return;
  // Written beside its place under a partial name, then renamed over it: a
  // file the user asked to replace is never left half written.
  const fs::path target = fspath(chosen);
  fs::path partial = target;
  // The suffix is added to the full name, which keeps the partial file in the target's own folder:
  // the rename then stays within one file system.
  partial += std::string(SUFFISSO_PARZIALE);
  std::error_code ec;
  // Overwriting lets a partial file left by an earlier attempt be replaced instead of blocking
  // this one.
  fs::copy_file(list, partial, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(partial, target, ec);
  if (ec) {
    // A separate error code, because the removal would overwrite ec, whose message is still needed
    // for the dialog.
    std::error_code ignored;
    fs::remove(partial, ignored);
    dialogs::tell(this, dialogs::Kind::error,
                  T("The list could not be saved: {reason}", {{"reason", ec.message()}}));
  }
}

// Fills the whole result panel for both runs and undos. It sets every part on each call, and hides
// the tiles and the two lists when they have nothing to show, so that nothing remains from the
// previous result.
void App::_show_result(const QString& badge_text, const char* tone, const QString& headline_text,
                       const std::vector<std::pair<QString, QString>>& tile_values,
                       const QString& notes_text, const QString& folder_text,
                       const QString& failure_text) {
  badge->setText(badge_text);
  badge->setProperty("tone", tone);
  // Qt does not reapply style sheet rules when a dynamic property changes. Without these two calls
  // the badge would keep the colors of its former tone.
  badge->style()->unpolish(badge);
  badge->style()->polish(badge);
  headline->setText(headline_text);

  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto& [number, caption] = tiles[i];
    // Tiles beyond the values given are blanked, not left with old numbers. Whether they are
    // visible depends on the whole list: with no values at all, every tile is hidden.
    const bool given = i < tile_values.size();
    number->setText(given ? tile_values[i].first : QString());
    caption->setText(given ? tile_values[i].second : QString());
    caption->setToolTip(caption->text());
    // A tile reads as one thing: its number and what it counts.
    QWidget* tile = number->parentWidget();
    tile->setAccessibleName(given ? number->text() + ' ' + caption->text() : QString());
    number->setAccessibleDescription(caption->text());
    tile->setVisible(!tile_values.empty());
  }

  notes->setText(notes_text);

  folders->setReadOnly(false);
  folders->clear();
  folders->insertPlainText(folder_text);
  folders->setReadOnly(true);
  // Inserting leaves the cursor at the end of the text; moving it back makes a long list open at
  // its first folder.
  folders->moveCursor(QTextCursor::Start);
  folders->setVisible(!folder_text.isEmpty());

  failures->setPlainText(failure_text);
  failures->moveCursor(QTextCursor::Start);
  failures->setVisible(!failure_text.isEmpty());

  // Comes last, so the panel appears with its new content already in place. _finished relies on
  // this switch when it asks which panel is shown to choose where the focus goes.
  _show_panel("result");
}

}  // namespace kivora::app
