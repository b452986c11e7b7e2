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

namespace kivora::app {

namespace {

QString count(std::uint64_t n) { return QString::fromStdString(grouped(n)); }
std::string text(std::uint64_t n) { return grouped(n); }
std::string text_of(std::uint64_t n) { return grouped(n); }

QString folder_list(const std::map<std::string, std::uint64_t>& per_folder) {
  // A std::map of UTF-8 keys is already in code point order.
  QStringList lines;
  const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
  for (const auto& [folder, files] : per_folder) {
    QString path = QString::fromStdString(folder);
    path.replace(QString::fromStdString(separator), "  /  ");
    lines << count(files).rightJustified(7) + "   " + path;
  }
  return lines.join('\n');
}

// Kinds of left files named one by one; the others are counted.
constexpr std::size_t KINDS_SHOWN = 6;

// "40 .cr3, 12 .mts, 3 without extension and 2 more kinds", largest first.
QString left_kinds(const std::map<std::string, std::uint64_t>& per_kind) {
  std::vector<std::pair<std::string, std::uint64_t>> kinds(per_kind.begin(), per_kind.end());
  std::stable_sort(kinds.begin(), kinds.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  QStringList parts;
  for (std::size_t i = 0; i < kinds.size() && i < KINDS_SHOWN; ++i) {
    const auto& [kind, n] = kinds[i];
    const QString name = kind.empty()         ? T("without extension")
                         : kind == ALTRI_TIPI ? T("of other kinds")
                                              : QString::fromStdString(kind);
    parts << count(n) + ' ' + name;
  }
  QString text = parts.join(", ");
  if (kinds.size() > KINDS_SHOWN) {
    text = T("{kinds} and {n} more kinds",
             {{"kinds", text.toStdString()}, {"n", text_of(kinds.size() - KINDS_SHOWN)}});
  }
  return text;
}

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

void App::_render(const Message& message) {
  if (message.kind == Message::Kind::done) {
    _report(message.summary);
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
  QString said = failed;
  if (!message.back_into.empty()) {
    if (!said.isEmpty()) said += "\n\n";
    said += T("Back in:\n{folders}", {{"folders", folder_lines(message.back_into)}});
  }
  _show_result(T("UNDONE"), TONE_MUTED, back, {}, said, {});
}

void App::_report(const Esito& s) {
  const Conta& c = s.conta;
  QString badge_text, headline_text;
  const char* tone = TONE_GREEN;
  if (c["disco_pieno"] != 0) {
    badge_text = T("DISK FULL");
    tone = TONE_RED;
    headline_text =
        T("The destination disk is full. {done} files were organized; all the others are still "
          "where they were.",
          {{"done", text(c["ok"])}});
  } else if (s.interrotto) {
    badge_text = T("STOPPED");
    tone = TONE_MUTED;
    headline_text = T("Stopped after {done} of {total} files. Start again to continue.",
                      {{"done", text(s.esaminati)}, {"total", text(s.totale)}});
  } else if (s.simulazione) {
    badge_text = T("PREVIEW");
    tone = TONE_ACCENT;
    headline_text = T("Nothing has been touched yet. If it looks right, press Organize.");
  } else {
    badge_text = T("DONE");
    headline_text = T("Your photos are organized.");
  }

  if (s.totale == 0) {
    _show_result(badge_text, tone, T("No photos or videos found in these folders."), {},
                 left_note(s), {});
    return;
  }

  const std::uint64_t duplicates = c["doppioni"];
  const std::vector<std::pair<QString, QString>> tile_values = {
      {count(c["ok"]), s.simulazione ? T("photos and videos to organize") : T("photos and videos")},
      {count(duplicates), duplicates == 1 ? T("exact duplicate") : T("exact duplicates")},
      {QString::fromStdString(app::size(c["byte_doppioni"])), T("taken by duplicates")},
  };

  QStringList lines;
  if (duplicates != 0) {
    if (!s.sposta) {
      lines << T("Duplicates are skipped: only one copy of each photo is kept.");
    } else if (s.simulazione) {
      lines << T("Duplicates will be set aside in a “_Duplicates” folder.");
    } else {
      lines << T("Check the “_Duplicates” folder, then delete it to free {size}.",
                 {{"size", app::size(c["byte_doppioni"])}});
    }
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
  if (s.spazio_ignoto) {
    lines << T(
        "The destination disk does not tell its free space: make sure it has room for "
        "{size}.",
        {{"size", app::size(c["byte_spazio"])}});
  }
  if (c["errori"] != 0) {
    lines << T("{n} could not be read and were left where they are:", {{"n", text(c["errori"])}});
    for (std::size_t i = 0; i < s.errori.size() && i < 5; ++i) {
      const auto& [file, reason] = s.errori[i];
      lines << "    " + QString::fromStdString(fs::path(file).filename().string()) + ": " +
                   QString::fromStdString(reason);
    }
  }

  if (const QString left = left_note(s); !left.isEmpty()) lines << left;
  if (const std::uint64_t albums = s.conta["album"]; albums > 0) {
    lines << T("{n} albums kept as a list in the destination, without a second copy of any photo",
               {{"n", text_of(albums)}});
  }

  _show_result(badge_text, tone, headline_text, tile_values, lines.join('\n'),
               folder_list(s.per_cartella));
}

std::string App::_last_list() const {
  if (!last || last->kind != Message::Kind::done) return {};
  return last->summary.resoconto;
}

void App::_save_list() {
  const std::string list = _last_list();
  if (list.empty()) return;
  const QString chosen =
      dialogs::choose_save_file(this, T("Save list…"), "kivora-list.csv", "CSV (*.csv)");
  if (chosen.isEmpty()) return;
  // Written beside its place under a partial name, then renamed over it: a
  // file the user asked to replace is never left half written.
  const fs::path target = fspath(chosen);
  fs::path partial = target;
  partial += std::string(SUFFISSO_PARZIALE);
  std::error_code ec;
  fs::copy_file(list, partial, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(partial, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    dialogs::tell(this, dialogs::Kind::error,
                  T("The list could not be saved: {reason}", {{"reason", ec.message()}}));
  }
}

void App::_show_result(const QString& badge_text, const char* tone, const QString& headline_text,
                       const std::vector<std::pair<QString, QString>>& tile_values,
                       const QString& notes_text, const QString& folder_text) {
  badge->setText(badge_text);
  badge->setProperty("tone", tone);
  badge->style()->unpolish(badge);
  badge->style()->polish(badge);
  headline->setText(headline_text);

  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto& [number, caption] = tiles[i];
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
  folders->moveCursor(QTextCursor::Start);
  folders->setVisible(!folder_text.isEmpty());

  _show_panel("result");
}

}  // namespace kivora::app
