// Archives as sources: listing and streaming the members of `.zip`, `.tar`,
// `.tgz` and `.tar.gz` files without extracting them first.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivora/comune.hpp"
#include "kivora/contenuti.hpp"
#include "kivora/trasferimento.hpp"

struct archive;

namespace kivora {

// The archive kinds read as sources, by lower-cased name ending.
enum class TipoArchivio { nessuno, zip, tar, tgz };

// The kind of `p` by its name alone (".zip", ".tar", ".tgz", ".tar.gz", in any
// letter case); `nessuno` for any other name.
TipoArchivio tipo_archivio(const fs::path& p);

// `archivio`'s file name without its archive ending: "takeout-001" for
// "takeout-001.tgz" or "takeout-001.tar.gz". The name that stands for the
// archive wherever a source folder's name would.
std::string nome_archivio(const fs::path& archivio);

enum class TipoMembro { file, cartella, collegamento, altro };

// One entry of an archive, as its header describes it.
struct Membro {
  // The name as stored, byte for byte.
  std::string nome;
  // The name as a relative path with "." components and a leading "./"
  // dropped; empty when `problema` is set.
  fs::path relativo;
  TipoMembro tipo = TipoMembro::altro;
  // The size the header claims; the data is checked against it when read.
  std::uint64_t dimensione = 0;
  // The modification time the header gives, if any; an extracted copy keeps it.
  std::optional<timespec> modificato;
  bool cifrato = false;
  // Why the member is not to be extracted ("" when it may be): a name that
  // leads outside the archive, a link, an encrypted file, a file without a
  // size. Folders carry no problem: they are simply not files.
  std::string problema;
};

// A member's data written to a partial file (a `FileTemporaneo`, with its
// guarantees), and its digests. The file takes a final name only on
// `colloca`, or in the batch once `cedi_file` handed it over; until then the
// destructor removes it, whatever ended the work.
class MembroEstratto {
 public:
  MembroEstratto(MembroEstratto&&) noexcept = default;
  MembroEstratto& operator=(MembroEstratto&&) = delete;
  MembroEstratto(const MembroEstratto&) = delete;
  ~MembroEstratto() = default;

  // Where the data stands until it is placed.
  const fs::path& percorso() const { return file_->percorso(); }
  std::uint64_t dimensione() const { return dimensione_; }
  // The digests of the content, computed while it was written: the quick
  // digest and the full digest as the content index defines them.
  const Impronta& rapida() const { return rapida_; }
  // Empty (length 0) for a content over two windows whose full digest was
  // not asked for.
  const Impronta& completa() const { return completa_; }

  // Starts writing the data to the disk and closes the file, so that many
  // members can wait without holding a descriptor each; `colloca` opens it
  // again to flush it.
  void chiudi();

  // Hands the partial file over to the caller, who places it (after this,
  // only the size and digests remain).
  FileTemporaneo cedi_file();

  // Flushes the data to the disk and renames the partial file to `dove`,
  // never replacing a file there (EEXIST), then flushes `dove`'s folder.
  // Throws std::system_error; the partial file is then removed.
  void colloca(const fs::path& dove);

 private:
  friend class Archivio;
  explicit MembroEstratto(FileTemporaneo file) : file_(std::move(file)) {}

  std::optional<FileTemporaneo> file_;
  std::uint64_t dimensione_ = 0;
  Impronta rapida_;
  Impronta completa_;
};

// An archive open for one pass over its members, in stored order. Reading
// never changes the archive. Not shared between threads.
class Archivio {
 public:
  // Opens `percorso` as the kind that its name says. Throws ErroreFile with
  // a message naming the archive when it cannot be opened or is not one.
  explicit Archivio(const fs::path& percorso);
  Archivio(const Archivio&) = delete;
  Archivio& operator=(const Archivio&) = delete;
  ~Archivio();

  const fs::path& percorso() const { return percorso_; }

  // The next member's header, or nothing at the end of the archive. Throws
  // ErroreFile naming the archive when it is damaged or truncated there; the
  // members before stand.
  std::optional<Membro> prossimo();

  // The current member's content when it is a file without a problem and
  // holds at most `massimo` bytes; nothing otherwise, and nothing when its
  // data cannot be read. A damaged member never throws here, but may leave
  // the archive unreadable for `prossimo`.
  std::optional<std::string> leggi_piccolo(std::size_t massimo);

  // Streams the current member's data into the partial file of `cartella` /
  // (the member's file name), as `FileTemporaneo` names it (that name
  // followed by ".kivora-part", or another of its own where that is taken),
  // computing its digests on the way. The member must be a file without a
  // problem. Throws std::system_error (ErroreFile for a damaged, encrypted
  // or mis-sized member, with its errno kept for a full disk); no partial
  // file remains then.
  MembroEstratto estrai(const Membro& membro, const fs::path& cartella);

  // The same into the partial file of `provvisorio`, a name never given (the
  // final one is named on `colloca` or by the batch); the full digest of
  // content over two windows only when `completa`.
  MembroEstratto estrai_in(const Membro& membro, const fs::path& provvisorio, bool completa = true);

  // The content index's digests of the current member.
  struct Impronte {
    Impronta rapida;
    Impronta completa;  // empty when not asked for and not the quick one
  };

  // Reads the current member's data through, handing each piece to `ricevi`
  // (which may be empty, and may throw), and checks it against the size the
  // header claims; computes the digests (the full one as `estrai_in`). The
  // member must be a file without a problem. Throws ErroreFile for damaged,
  // encrypted or mis-sized data.
  Impronte scorri(const Membro& membro,
                  const std::function<void(const char* dati, std::size_t n)>& ricevi,
                  bool completa = true);

  // Up to `n` first bytes of the current member's data (fewer for a shorter
  // one); "" when they cannot be read. The rest of the data is not read.
  std::string leggi_inizio(std::size_t n);

 private:
  class Gzip;

  // Throws unless `membro`, the current member, is a file whose data may be read.
  void controlla_(const Membro& membro) const;

  fs::path percorso_;
  std::unique_ptr<Gzip> gzip_;  // declared first: the archive reads from it until freed
  archive* a_ = nullptr;
  bool letto_ = false;  // the current member's data has been consumed
};

// Every member of `archivio`, in stored order, reading headers only. Throws
// ErroreFile like `Archivio`: an archive that cannot be opened, or one
// damaged before its end.
std::vector<Membro> elenca_archivio(const fs::path& archivio);

}  // namespace kivora
