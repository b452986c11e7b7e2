/*
 * Checks the translation tables in TRANSLATIONS against English texts typed out here. The first
 * tests compare the keys, their order and a set of fixed translations. The large row test then
 * holds each entry to rules on placeholders, line breaks, quotation marks, punctuation and
 * vocabulary, using small text helpers and per-language tables keyed by language code. The last
 * test looks texts up through `_`, which makes it the one that changes the shared `current`
 * language and has to set it back. Text is handled as UTF-8 bytes throughout, except where
 * decode() turns it into code points.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/catalogue.hpp"
#include "i18n/i18n.hpp"

namespace kivora::i18n {
namespace {

// Every English text the window shows, in catalogue order, typed out here so
// that a key damaged by PO escaping (a lost space, a straight quote) shows up.
const std::vector<std::string> ENGLISH = {
    "There is not enough free space: {need} are needed, but the destination disk has only {free} "
    "free.\n\nFree up some space or choose a destination on another disk.",
    "DISK FULL",
    "The destination disk is full. {done} files were organized; all the others are still where "
    "they were.",
    "Your photos and videos, sorted by year, month and place.",
    "Everything stays on this computer",
    "Photos to organize",
    "+  Add folder",
    "Where to put them",
    "Change",
    "How",
    "Folders",
    "Places by",
    "Times by",
    "Originals",
    "Date, then place",
    "Place, then date",
    "Date only",
    "City",
    "Area",
    "Country",
    "Where taken",
    "This computer",
    "Copy",
    "Move",
    "Your originals stay exactly where they are.",
    "Instant on the same disk, no extra space. Can be undone.",
    "Dated by the clock where each photo was taken",
    "Dated by this computer's clock",
    "Preview",
    "Organize",
    "Ready when you are",
    "Add the folders with your photos, then press Preview.\nPreview shows exactly what will "
    "happen,\nwithout touching a single file.",
    "Stop",
    "Undo",
    "Open folder",
    "Drag your folders here, or use the button.",
    "Google Takeout, iCloud, or any other folder.",
    "+ {n} more folders",
    "No folder chosen yet",
    "e.g.",
    "Choose a folder with photos",
    "Choose where to put the organized photos",
    "Drop folders here, not single files.",
    "This folder is already included.",
    "KIVORA is still working. Stop and quit?\n\nFiles already organized stay where they are.",
    "Your files will be moved into the new folders.\nYou can put everything back with Undo.",
    "Your files will be copied into the new folders.\nThe originals stay exactly where they are.",
    "Start now?",
    "Preparing your preview",
    "Organizing your photos",
    "Putting your files back",
    "Looking for photos and videos…",
    "{done} of {total} files",
    "Put the moved files back where they were?",
    "{n} files could not be put back (moved or renamed since): they are still in the organized "
    "folder.",
    "UNDONE",
    "{n} files are back where they were.",
    "STOPPED",
    "Stopped after {done} of {total} files. Start again to continue.",
    "PREVIEW",
    "Nothing has been touched yet. If it looks right, press Organize.",
    "DONE",
    "Your photos are organized.",
    "No photos or videos found in these folders.",
    "photos and videos to organize",
    "photos and videos",
    "exact duplicate",
    "exact duplicates",
    "taken by duplicates",
    "Duplicates are skipped: only one copy of each photo is kept.",
    "Duplicates will be set aside in a “_Duplicates” folder.",
    "Check the “_Duplicates” folder, then delete it to free {size}.",
    "{n} without a date → “{folder}”",
    "{n} without a location → “{folder}”",
    "The destination disk does not tell its free space: make sure it has room for {size}.",
    "{n} could not be read and were left where they are:",
    "Language",
    "Remove this folder",
    "Step {n} of {total}",
    "Error: another KIVORA run is using this destination",
    "+  Add archives",
    "Choose archives with photos",
    "Archives",
    "This archive is already included.",
    "Save list…",
    "without extension",
    "of other kinds",
    "{kinds} and {n} more kinds",
    "{n} files were left where they are: {kinds}",
    "The list could not be saved: {reason}",
    "Deleted",
    "Leave it",
    "Organize it",
    "({n} of them marked as deleted in their export)",
    "{n} albums kept as a list in the destination, without a second copy of any photo",
    "Sidecars",
    "With their photos",
    "Leave them",
    "{n} sidecars kept beside their photos",
    "{n} shots of several files kept in one folder",
    "No file manager could be started to show this folder:\n{folder}",
    "Files that could not be organized",
    "The destination cannot be made: “{path}” is not a folder. Choose another destination.",
    "The destination “{path}” is not a folder. Choose another destination.",
    "The destination cannot be made: “{path}” cannot be written to. Choose another destination.",
    "The destination “{path}” cannot be written to (it is read-only or not yours). Choose another "
    "destination.",
    "The move log “{path}” cannot be written to. Choose another destination.",
    "Not enough free space: the files to copy need {need}, but the destination disk has only "
    "{free} free. Free up some space or choose a destination on another disk.",
    "it can be read, but its folder does not let it be moved (read-only)",
    "it cannot be read",
    "There is nothing to organize.",
    "Free up space on the destination disk or choose another destination, then press Preview and "
    "Organize to go on.",
    "Preview stopped after {done} of {total} files. Press Preview to look at all of them.",
    "Stopped after {done} of {total} files. To go on, press Preview, then Organize: what is "
    "already in place stays.",
    "CANNOT ORGANIZE",
    "NOTHING TO DO",
    "Everything in these folders is already in the destination: there is nothing to organize.",
    "None of these files would be organized: see why below.",
    "Nothing has been touched yet: {n} photos and videos ({size}) will be moved into “{dest}”. If "
    "it looks right, press Organize.",
    "Nothing has been touched yet: {n} photos and videos ({size}) will be copied into “{dest}”. If "
    "it looks right, press Organize.",
    "NOTHING ORGANIZED",
    "No file was organized: {n} failed. The reasons are listed below.",
    "Nothing was organized: everything is already in place.",
    "{n} photos and videos ({size}) are now in “{dest}”. It took {time}.",
    "already in the destination",
    "{n} are already in the destination and are not copied again.",
    "{n} would fail and stay where they are:",
    "{n} could not be organized and were left where they are:",
    "… and {n} more, named in the list of every file (Save list…)",
    "Move {n} photos and videos ({size}) into “{dest}”?\n\nYou can put them all back with Undo.",
    "Copy {n} photos and videos ({size}) into “{dest}”?\n\nThe originals stay exactly where they "
    "are.",
    "Don't organize",
    "Looking at what the destination already holds…",
    "{done} of {total}",
    "about {time} left",
    "Undo last run",
    "Undo all",
    "Don't undo",
    "Put {n} moved files back where they were? They go back into:\n{folders}",
    "{all} moved files from {runs} runs can be put back where they were.\n\nThe last run's {last} "
    "files go back into:\n{last_folders}\n\nAll of them go back into:\n{all_folders}",
    "Some of these moves were logged by an earlier version of KIVORA and cannot be verified: look "
    "at their folders before you put them back.",
    "{n} files of the last run are back where they were.",
    "Back in:\n{folders}",
    "Show fewer folders",
    "The destination must be a different folder from the ones to organize.",
    "The destination cannot contain a folder to organize ({folder}): choose a destination next to "
    "it instead.",
};

// Compared with the codes of TRANSLATIONS as a whole list, so the order counts as well as the
// content. English has no entry because its texts are the keys.
const std::vector<std::string> CODES = {"it", "fr", "es", "de", "zh"};

// Throws on an unknown code instead of dereferencing the end iterator; GoogleTest reports the
// exception as a failure of the running test. The reference points into TRANSLATIONS, so nothing
// is copied.
const Catalogue& table(std::string_view code) {
  const auto found = std::find_if(TRANSLATIONS.begin(), TRANSLATIONS.end(),
                                  [&](const Catalogue& c) { return c.code == code; });
  if (found == TRANSLATIONS.end()) throw std::runtime_error("no table for " + std::string(code));
  return *found;
}

// Linear search by the exact English text, so a key that differs by one space is not found. The
// first entry with that key wins.
std::string translation(std::string_view code, std::string_view english) {
  for (const Entry& e : table(code).entries) {
    if (e.english == english) return std::string(e.translated);
  }
  // A visible marker instead of an exception: the comparison in the caller fails with this text in
  // its message, and the remaining languages and rows are still checked.
  return "(missing)";
}

TEST(Catalogue, EveryLanguageHoldsEveryTextInOrder) {
  // Guards the typed list itself. A comma lost between two texts would make the compiler join the
  // neighbouring literals into one entry, and the size would drop to 145. Update the number
  // whenever a text is added or removed.
  ASSERT_EQ(ENGLISH.size(), 146u);
  std::vector<std::string> codes;
  for (const Catalogue& c : TRANSLATIONS) codes.emplace_back(c.code);
  // ASSERT rather than EXPECT: with a missing or reordered table, comparing the keys language by
  // language would only add noise.
  ASSERT_EQ(codes, CODES);
  for (const Catalogue& c : TRANSLATIONS) {
    SCOPED_TRACE(c.code);
    std::vector<std::string> keys;
    for (const Entry& e : c.entries) keys.emplace_back(e.english);
    // One comparison of the whole vectors catches missing, extra, altered and swapped keys, and
    // applies to each language separately.
    EXPECT_EQ(keys, ENGLISH);
  }
}

// Pins chosen translations word for word, so that a change to one of them has to be made here too.
// The columns after the English key follow the order of CODES, and each is looked up by its own
// code below.
TEST(Catalogue, GivenRowsStandVerbatim) {
  struct Row {
    const char* english;
    const char* it;
    const char* fr;
    const char* es;
    const char* de;
    const char* zh;
  } rows[] = {
      {"DISK FULL", "DISCO PIENO", "DISQUE PLEIN", "DISCO LLENO", "LAUFWERK VOLL", "磁盘已满"},
      {"UNDONE", "ANNULLATO", "ANNULÉ", "DESHECHO", "RÜCKGÄNGIG", "已撤销"},
      {"STOPPED", "FERMATO", "ARRÊTÉ", "DETENIDO", "GESTOPPT", "已停止"},
      {"PREVIEW", "ANTEPRIMA", "APERÇU", "VISTA PREVIA", "VORSCHAU", "预览"},
      {"DONE", "FATTO", "TERMINÉ", "LISTO", "FERTIG", "完成"},
      {"Preview", "Anteprima", "Aperçu", "Vista previa", "Vorschau", "预览"},
      {"Organize", "Organizza", "Organiser", "Organizar", "Sortieren", "开始整理"},
      {"Undo", "Annulla", "Annuler", "Deshacer", "Rückgängig", "撤销"},
      {"+  Add folder", "+  Aggiungi cartella", "+  Ajouter un dossier", "+  Añadir carpeta",
       "+  Ordner hinzufügen", "+  添加文件夹"},
      {"+ {n} more folders", "+ altre {n} cartelle", "+ {n} autres dossiers", "+ {n} carpetas más",
       "+ {n} weitere Ordner", "+ 另外 {n} 个文件夹"},
      {"KIVORA is still working. Stop and quit?\n\nFiles already organized stay where they are.",
       "KIVORA sta ancora lavorando. Fermare e uscire?\n\nI file già organizzati restano dove "
       "sono.",
       "KIVORA travaille encore. Arrêter et quitter ?\n\nLes fichiers déjà organisés restent où "
       "ils sont.",
       "KIVORA sigue trabajando. ¿Detener y salir?\n\nLos archivos ya organizados se quedan "
       "donde están.",
       "KIVORA arbeitet noch. Stoppen und beenden?\n\nBereits sortierte Dateien bleiben, wo sie "
       "sind.",
       "KIVORA 仍在工作。要停止并退出吗？\n\n已整理的文件会保留在原处。"},
      {"{done} of {total} files", "{done} di {total} file", "{done} fichiers sur {total}",
       "{done} de {total} archivos", "{done} von {total} Dateien",
       "第 {done} 个，共 {total} 个文件"},
      {"exact duplicate", "doppione esatto", "doublon exact", "duplicado exacto",
       "exaktes Duplikat", "完全重复的文件"},
      {"exact duplicates", "doppioni esatti", "doublons exacts", "duplicados exactos",
       "exakte Duplikate", "完全重复的文件"},
      {"Duplicates will be set aside in a “_Duplicates” folder.",
       "I doppioni verranno messi da parte nella cartella “_Duplicates”.",
       "Les doublons seront mis de côté dans un dossier « _Duplicates ».",
       "Los duplicados se apartarán en una carpeta «_Duplicates».",
       "Duplikate werden in einem Ordner „_Duplicates“ beiseitegelegt.",
       "重复文件将被单独放入“_Duplicates”文件夹。"},
      {"Check the “_Duplicates” folder, then delete it to free {size}.",
       "Controlla la cartella “_Duplicates”, poi cancellala per liberare {size}.",
       "Vérifiez le dossier « _Duplicates », puis supprimez-le pour libérer {size}.",
       "Revisa la carpeta «_Duplicates» y luego bórrala para liberar {size}.",
       "Prüfe den Ordner „_Duplicates“ und lösche ihn dann, um {size} freizugeben.",
       "检查“_Duplicates”文件夹，然后删除它即可释放 {size}。"},
      {"{n} without a date → “{folder}”", "{n} senza data → “{folder}”",
       "{n} sans date → « {folder} »", "{n} sin fecha → «{folder}»", "{n} ohne Datum → „{folder}“",
       "{n} 个没有日期 → “{folder}”"},
      {"{n} without a location → “{folder}”", "{n} senza luogo → “{folder}”",
       "{n} sans lieu → « {folder} »", "{n} sin lugar → «{folder}»", "{n} ohne Ort → „{folder}“",
       "{n} 个没有地点 → “{folder}”"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.english);
    EXPECT_EQ(translation("it", row.english), row.it);
    EXPECT_EQ(translation("fr", row.english), row.fr);
    EXPECT_EQ(translation("es", row.english), row.es);
    EXPECT_EQ(translation("de", row.english), row.de);
    EXPECT_EQ(translation("zh", row.english), row.zh);
  }
}

// Returns the placeholders with their braces, sorted and with repeats kept. "{done} of {total}
// files" gives {"{done}", "{total}"}. A translation that uses a placeholder twice where the
// English has it once therefore compares as different.
std::vector<std::string> placeholders(const std::string& text) {
  static const std::regex placeholder(R"(\{[^{}]*\})");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder);
       it != std::sregex_iterator(); ++it) {
    found.push_back(it->str());
  }
  // Word order differs between languages, so a translation may move its placeholders around;
  // sorting makes the comparison ignore position.
  std::sort(found.begin(), found.end());
  return found;
}

// The shape of the line breaks: which lines are empty, and how many there are.
std::vector<bool> line_shape(const std::string& text) {
  // One element per line, true for an empty one. "a\n\nb" gives {false, true, false}: the first
  // break is at 1, the second is found right at `from` = 2, and "b" is the last line. Comparing
  // two results checks the number of breaks and the position of blank lines, not the length of the
  // lines.
  std::vector<bool> empty_lines;
  size_t from = 0;
  for (;;) {
    const size_t end = text.find('\n', from);
    // The first test finds a blank line between two breaks. The second finds an empty last line,
    // as after a trailing break or in an empty text, where find() returns npos and `end` cannot
    // equal `from`.
    empty_lines.push_back(end == from || from == text.size());
    if (end == std::string::npos) return empty_lines;
    from = end + 1;
  }
}

// Counts occurrences byte by byte. The search resumes one byte further on, so overlapping matches
// count too: "aa" occurs twice in "aaa". Whole UTF-8 characters can be passed as `part`, since one
// character's encoding does not begin in the middle of another's.
size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Turns UTF-8 into code points and expects well-formed input: the lead byte alone sets the length,
// and continuation bytes are not verified. The bound on `k` keeps a sequence cut off at the end
// from being read past the view.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For "É", bytes C3 89, it leaves 3, and the next step gives (3 << 6) | 9 = 0xC9.
    char32_t cp = length == 1 ? c : c & (0x7Fu >> length);
    for (size_t k = 1; k < length && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

// Works on code points because the accented letters in the badges take two bytes each. It covers
// ASCII, the Latin-1 letters from ß (0xDF) to ÿ without the division sign 0xF7, and the next block
// by parity, as with Œ 0x152 and œ 0x153. Chinese characters lie outside these ranges and never
// count as lower case.
bool has_lower_case(std::string_view s) {
  for (const char32_t c : decode(s)) {
    if ((c >= U'a' && c <= U'z') || (c >= 0xDF && c <= 0xFF && c != 0xF7) ||
        (c >= 0x100 && c <= 0x17F && c % 2 == 1)) {
      return true;
    }
  }
  return false;
}

// Removes each part wherever it occurs, one part after the other. Each search starts again from
// the beginning, so an occurrence formed by joining the text around an erased one goes too. Parts
// must not be empty: an empty one is found at 0 forever and the loop would not end.
std::string without(std::string text, const std::vector<std::string>& parts) {
  for (const auto& part : parts) {
    for (size_t at; (at = text.find(part)) != std::string::npos;) text.erase(at, part.size());
  }
  return text;
}

// `text` without every stretch from `open` to the next `close`, marks included.
std::string without_quoted(std::string text, const std::string& open, const std::string& close) {
  for (size_t at; (at = text.find(open)) != std::string::npos;) {
    const size_t end = text.find(close, at + open.size());
    // An opening mark without a partner is left in the text, so the check for leftover marks in
    // the row test still reports it.
    if (end == std::string::npos) break;
    text.erase(at, end + close.size() - at);
  }
  return text;
}

// Changes only the bytes A to Z. Bytes of multi-byte UTF-8 characters are all 0x80 or above, so
// they pass through intact, and accented capitals keep their case.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Names that stay untranslated: each must occur in a translation as often as in the English text.
// They are also cut out of both texts before the vocabulary is compared.
const std::vector<std::string> KEPT_NAMES = {"_Duplicates", "KIVORA", "Google Takeout", "iCloud"};
// The marks of all the languages plus the straight quote, so a translation that borrows another
// language's marks is caught as well.
const std::vector<std::string> QUOTE_MARKS = {"“", "”", "„", "«", "»", "\""};
// An explicit list: an English text in capitals is checked for lower-case letters in its
// translations only if it is named here.
const std::vector<std::string> BADGES = {"DISK FULL", "UNDONE", "STOPPED", "PREVIEW", "DONE"};

// The catalogue's own words for the English words organize, folder, file,
// duplicate and disk.
struct Term {
  // `english` decides whether the rule applies to a text; `stems` then lists, by language code,
  // the forms of which at least one must occur. Stems must be in lower case, because they are
  // searched for in text lowered by ascii_lower(), and each term needs an entry for each language,
  // because the lookup uses at().
  std::regex english;
  std::map<std::string, std::vector<std::string>> stems;
};

// Stems stop before the ending so that inflected forms match: "cartell" covers both "cartella" and
// "cartelle". Italian needs two for disk, as "disco" and "dischi" share too little. The first
// pattern has no closing \b, which lets it match organize, organized and organizing alike.
const std::vector<Term>& terms() {
  static const auto icase = std::regex::icase;
  static const std::vector<Term> all = {
      {std::regex(R"(\borgani[sz])", icase),
       {{"it", {"organizz"}},
        {"fr", {"organis"}},
        {"es", {"organiz"}},
        {"de", {"sortier"}},
        {"zh", {"整理"}}}},
      {std::regex(R"(\bfolders?\b)", icase),
       {{"it", {"cartell"}},
        {"fr", {"dossier"}},
        {"es", {"carpeta"}},
        {"de", {"ordner"}},
        {"zh", {"文件夹"}}}},
      {std::regex(R"(\bfiles?\b)", icase),
       {{"it", {"file"}},
        {"fr", {"fichier"}},
        {"es", {"archivo"}},
        {"de", {"datei"}},
        {"zh", {"文件"}}}},
      {std::regex(R"(\bduplicates?\b)", icase),
       {{"it", {"doppion"}},
        {"fr", {"doublon"}},
        {"es", {"duplicad"}},
        {"de", {"duplikat"}},
        {"zh", {"重复"}}}},  // "完全重复的文件" puts 的 inside 重复文件
      {std::regex(R"(\bdisks?\b)", icase),
       {{"it", {"disco", "dischi"}},
        {"fr", {"disque"}},
        {"es", {"disco"}},
        {"de", {"laufwerk"}},
        {"zh", {"磁盘"}}}},
  };
  return all;
}

// Words that would break the shared vocabulary or the way the reader is addressed.
// Words that would break the shared vocabulary or the way the reader is
// addressed. A word ends at an ASCII space or mark: std::regex's \b takes the
// bytes of an accented letter for a boundary.
std::regex words(const std::string& alternatives) {
  // Requires a start of text, space, line break, apostrophe or bracket before the word, and an
  // end, space or mark after it. "ton" is thus found as a word but not inside "bouton". This regex
  // syntax has no lookbehind, so the character in front becomes part of the match, while the
  // lookahead leaves the one behind out. Matching is case-sensitive, so "Sua" is caught and "sua"
  // is not.
  return std::regex("(^|[ \n'(])(" + alternatives + ")(?=$|[ \n,.;:?!)])");
}
// One pattern per language code, fetched with at() for each row. Chinese does not go through
// words(): it writes words without spaces between them, so the pattern has to match anywhere in
// the text.
const std::map<std::string, std::regex> AVOIDED = {
    {"it", words("duplicat[oi]|directory|Lei|Suo|Sua|Suoi|Sue")},
    {"fr", words("répertoire|tu|ton|ta|tes|toi|te")},
    {"es", words("ficheros?|directorios?|usted|ustedes")},
    {"de", words("Festplatte|Verzeichnis|organisier\\w*")},
    {"zh", std::regex("您|目录|硬盘|档案")},
};

// German addresses the reader as "du". A capitalised "Sie" or "Ihr..." inside a
// sentence is the formal address; at the start of a sentence, after a colon
// included, "Sie" is as likely "they" and is left alone.
bool formal_german(const std::string& text) {
  // The character in front of the spaces decides: it must not be a space, line break, full stop,
  // question mark, exclamation mark or colon. In "Prüfen Sie den Ordner." it is "n", so the text
  // matches; in "Fertig. Sie sind sortiert." it is the full stop, so it does not. At the start of
  // the text there is no such character at all. The lookahead makes the pronoun match as a whole
  // word.
  static const std::regex formal(
      "[^ \n.?!:] +(Sie|Ihnen|Ihr|Ihre|Ihrem|Ihren|Ihrer|Ihres)(?=$|[ \n,.;:?!)])");
  return std::regex_search(text, formal);
}

// Tests the checker itself in both directions: pronouns inside a sentence, lower-case "ihn", and
// "Sie" at the start of the text, after a colon and after a full stop. Extend these cases along
// with the pattern.
TEST(Catalogue, GermanFormalAddressIsFoundInsideSentencesOnly) {
  struct Case {
    const char* text;
    bool formal;
  } cases[] = {
      {"Prüfe den Ordner und lösche ihn dann.", false},
      {"Prüfen Sie den Ordner.", true},
      {"Wähle einen Ordner für Ihre Fotos.", true},
      {"Das können wir Ihnen nicht sagen.", true},
      {"Sie liegen weiterhin im sortierten Ordner.", false},
      {"Nicht zurückgelegt: Sie liegen noch im Ordner.", false},
      {"Fertig. Sie sind sortiert.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formal_german(c.text), c.formal);
  }
}

struct Style {
  std::string open, close;  // quotation marks around a folder name
};
// The French entries carry the inner spaces, so a name set directly against the guillemets fails.
// The German closing mark is the same character as the Italian and Chinese opening one, which is
// why marks are checked as a pair around the name and not one by one.
const std::map<std::string, Style> STYLES = {
    {"it", {"“", "”"}}, {"fr", {"« ", " »"}}, {"es", {"«", "»"}},
    {"de", {"„", "“"}}, {"zh", {"“", "”"}},
};

// Texts that name a button, and the button's English text.
const std::map<std::string, std::vector<std::string>> NAMED_BUTTONS = {
    {ENGLISH[25], {"Preview"}}, {ENGLISH[39], {"Undo"}}, {ENGLISH[54], {"Organize"}}};

// Runs each entry of each language through all the rules. The checks are EXPECTs, so one run
// reports all the broken rules, with the trace naming language, key and translation. A new
// language needs an entry in STYLES, AVOIDED and each Term; otherwise at() throws here.
TEST(Catalogue, EveryRowKeepsTheRules) {
  // Captures the name between English curly quotes, such as {folder} from “{folder}”. The regex
  // works on bytes, so the bracket excludes each of the three bytes of ” separately; names in
  // plain ASCII are matched in full.
  static const std::regex quoted("“([^”]*)”");
  for (const Catalogue& language : TRANSLATIONS) {
    const std::string code(language.code);
    const Style& style = STYLES.at(code);
    for (const Entry& entry : language.entries) {
      const std::string english(entry.english);
      const std::string text(entry.translated);
      SCOPED_TRACE(code + ": " + english + " -> " + text);

      EXPECT_EQ(placeholders(text), placeholders(english));
      // Catches a stray opening brace that the pattern skips: "{{n}" yields the single placeholder
      // {n} but contains two opening braces.
      EXPECT_EQ(count(text, "{"), placeholders(english).size());
      EXPECT_EQ(line_shape(text), line_shape(english));
      for (const auto& name : KEPT_NAMES)
        EXPECT_EQ(count(text, name), count(english, name)) << name;
      for (const char* mark : {"…", "→"})
        EXPECT_EQ(count(text, mark), count(english, mark)) << mark;
      if (english.starts_with("+ ")) {
        // Number of spaces after the plus: in "+  Add folder" the first other character is at 3,
        // which gives 2; in "+ {n} more folders" it is at 2, which gives 1.
        const size_t spaces = english.find_first_not_of(' ', 1) - 1;
        // The character after the spaces is taken from the translation itself, so this line only
        // fixes the plus and the least number of spaces. The next line rules out one space too
        // many.
        EXPECT_EQ(text.substr(0, spaces + 2), "+" + std::string(spaces, ' ') + text[spaces + 1]);
        EXPECT_NE(text[spaces + 1], ' ');
      }

      // Folder names in the language's own quotation marks, and no other marks.
      std::string rest = text;
      for (auto it = std::sregex_iterator(english.begin(), english.end(), quoted);
           it != std::sregex_iterator(); ++it) {
        // Rebuilds the name in the language's own marks; “{folder}” becomes « {folder} » in French
        // and „{folder}“ in German. The placeholder is compared unfilled, exactly as it stands in
        // the catalogue.
        const std::string expected = style.open + (*it)[1].str() + style.close;
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
        // Taking the correctly quoted names out leaves in `rest` only marks that no English folder
        // name accounts for.
        rest = without(rest, {expected});
      }
      // Chinese also puts quotes around names that are bare in English, so its remaining complete
      // pairs are dropped first. A mark without its partner stays and fails the check below.
      if (code == "zh") rest = without_quoted(rest, "“", "”");
      for (const auto& mark : QUOTE_MARKS) EXPECT_EQ(count(rest, mark), 0u) << mark;

      // Buttons named in a text by their own translation; Chinese quotes them.
      if (const auto named = NAMED_BUTTONS.find(english); named != NAMED_BUTTONS.end()) {
        for (const auto& button : named->second) {
          std::string shown = translation(code, button);
          if (code == "zh") shown = "“" + shown + "”";
          EXPECT_EQ(count(text, shown), count(english, button)) << shown;
        }
      }

      if (std::find(BADGES.begin(), BADGES.end(), english) != BADGES.end()) {
        EXPECT_FALSE(has_lower_case(text));
      }
      if (code == "zh") {
        // Chinese text has to use its own full-width punctuation. The search compares single
        // bytes, which works because no byte of a multi-byte character falls in the ASCII range.
        EXPECT_EQ(text.find_first_of(",.:;?!()"), std::string::npos);
      }
      if (code == "fr") {
        // Looks at each colon, semicolon and question mark. A mark at the very start fails, since
        // `at > 0` is tested before the previous byte is read. Only the plain space is accepted: a
        // no-break space is two bytes in UTF-8, and neither equals ' '.
        for (size_t at = text.find_first_of(":;?"); at != std::string::npos;
             at = text.find_first_of(":;?", at + 1)) {
          EXPECT_TRUE(at > 0 && text[at - 1] == ' ') << "no space before '" << text[at] << "'";
        }
      }

      // The same word for the same thing, wherever the English word appears.
      const std::string plain_english = without(english, KEPT_NAMES);
      // Only the translation is lowered: the English patterns already ignore case, whereas the
      // stems are found by plain substring search.
      const std::string plain_text = ascii_lower(without(text, KEPT_NAMES));
      for (const Term& term : terms()) {
        // Placeholders are removed before the English is searched, since their names are not words
        // the reader sees. In "{n} without a date → “{folder}”" the word folder occurs only as a
        // placeholder, so no translation of it is demanded.
        if (!std::regex_search(std::regex_replace(plain_english, std::regex(R"(\{\w+\})"), ""),
                               term.english)) {
          continue;
        }
        const auto& stems = term.stems.at(code);
        // One stem is enough, found anywhere in the text, so compounds and inflected forms count.
        // The failure message shows the first stem as the example.
        EXPECT_TRUE(std::any_of(
            stems.begin(), stems.end(),
            [&](const std::string& stem) { return plain_text.find(stem) != std::string::npos; }))
            << "missing " << stems.front();
      }
      // Keeps the match so that the message can show which word was found; for patterns built by
      // words() it may begin with the space or mark in front.
      std::smatch avoided;
      EXPECT_FALSE(std::regex_search(text, avoided, AVOIDED.at(code))) << avoided.str();
      if (code == "de") {
        EXPECT_FALSE(formal_german(text)) << "formal address";
      }
    }
  }
}

// Chinese marks neither plural nor capitals here, so each pair of English keys must lead to one
// and the same text.
TEST(Catalogue, ChineseTileLabelIsTheSameForOneAndMany) {
  EXPECT_EQ(translation("zh", "exact duplicate"), translation("zh", "exact duplicates"));
  EXPECT_EQ(translation("zh", "Preview"), translation("zh", "PREVIEW"));
}

// The report fills the engine's folder names in; they stay English everywhere.
TEST(Catalogue, EngineFolderNamesStayEnglish) {
  for (const Language& language : LANGUAGES) {
    SCOPED_TRACE(language.code);
    // `current` outlives this test, so it is set for each language in turn and has to be reset
    // after the loop.
    current = language.code;
    // These names reach the text as arguments, so they must come out unchanged whatever the
    // language. Only fragments are searched for, because the wording around them differs.
    for (const char* folder : {"Unknown date", "No location"}) {
      const std::string shown =
          _("{n} without a date → “{folder}”", {{"n", "1,024"}, {"folder", folder}});
      EXPECT_NE(shown.find("1,024"), std::string::npos);
      EXPECT_NE(shown.find(folder), std::string::npos);
    }
    // Here the folder name is part of the catalogue text itself and not an argument, so this
    // checks that the translation kept it.
    EXPECT_NE(
        _("Check the “_Duplicates” folder, then delete it to free {size}.", {{"size", "3 GB"}})
            .find("_Duplicates"),
        std::string::npos);
  }
  // Later tests in the same process would otherwise run in the last language of LANGUAGES. The
  // checks above are EXPECTs, which do not leave the function on failure, so this line is still
  // reached when one of them fails.
  current = "en";
}

}  // namespace
}  // namespace kivora::i18n
