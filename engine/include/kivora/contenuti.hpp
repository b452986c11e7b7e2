// The content index: exact duplicates by size, quick digest and full digest.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivora/comune.hpp"

namespace kivora {

// Each of the two windows of the quick digest: the first and the last
// `BLOCCO_VELOCE` bytes of a file. A file of at most twice this size is
// digested whole.
inline constexpr std::uint64_t BLOCCO_VELOCE = 262'144;

// A content digest: 16 bytes (quick digest, or full digest of a file that the
// quick digest covers whole) or 20 bytes (full digest of a larger file).
struct Impronta {
  std::array<unsigned char, 20> byte{};
  std::uint8_t lunghezza = 0;

  bool operator==(const Impronta&) const = default;
};

// The 16-byte BLAKE2b of `file`'s first `BLOCCO_VELOCE` bytes followed by the
// `BLOCCO_VELOCE` bytes that end at `dim` when `dim` exceeds twice that, or by
// the rest of the file when `dim` exceeds `BLOCCO_VELOCE` only. The windows
// follow `dim`, not the file's present size. Throws `std::system_error` when
// `file` cannot be opened or read.
Impronta impronta_rapida(const fs::path& file, std::uint64_t dim);

// The quick digest and the full digest of a content of `dim` bytes read
// once, in order, as it passes (an archive member streamed out): the same
// digests `impronta_rapida` and `impronta_intera` give for a file of that
// content.
class ImpronteInFlusso {
 public:
  // Without `intera`, the full digest is computed only where the quick one
  // covers the content whole.
  explicit ImpronteInFlusso(std::uint64_t dim, bool intera = true);
  ~ImpronteInFlusso();
  ImpronteInFlusso(const ImpronteInFlusso&) = delete;
  ImpronteInFlusso& operator=(const ImpronteInFlusso&) = delete;

  // The next `n` bytes of the content.
  void aggiungi(const unsigned char* dati, std::size_t n);

  // The quick and the full digest of what was given; the full one is the
  // quick one for a content of at most two windows, and empty (length 0)
  // for a larger one without `intera`.
  std::pair<Impronta, Impronta> fine();

 private:
  struct Stato;
  std::unique_ptr<Stato> stato_;
};

// The 20-byte BLAKE2b of `file`'s whole content. Throws `std::system_error`
// when `file` cannot be opened or read.
Impronta impronta_intera(const fs::path& file);

// A path text that its owner keeps, unchanged and in place, for as long as
// the index lives (a listed file's text in the listing): the index points to
// it instead of keeping its own copy.
struct TestoTenuto {
  std::string_view testo;
};

class Contenuti {
 public:
  // An empty index; with `veloce`, equal quick digests are enough to call two
  // files identical.
  explicit Contenuti(bool veloce = false);
  ~Contenuti();
  Contenuti(const Contenuti&) = delete;
  Contenuti& operator=(const Contenuti&) = delete;

  // Registers the files already in `cartella` (sizes, and device and inode
  // for `gia_dentro`; digests are read when needed). Returns their number,
  // pipes, sockets and devices included (counted, never registered); 0 when
  // `cartella` is not a folder. With `parziali`, the half-written copies
  // found on the way are listed there.
  std::size_t carica_cartella(const fs::path& cartella, std::vector<fs::path>* parziali = nullptr);

  // True when `file` is itself one of the files that `carica_cartella`
  // registered, under whatever name: a hard link of one, or one reached
  // through another path to its folder (a bind mount, a second mount of the
  // disk). Such a file is not a duplicate of itself: it is already there.
  bool gia_dentro(const fs::path& file) const;

  // The earliest registered file with the same content as `file` of size
  // `dim`, or nothing. A file that cannot be read never has one; a registered
  // file that cannot be read is passed over. All empty files are alike, so
  // only its name tells an empty file from another: an empty file repeats the
  // earliest registered empty file of the same name, or of that name with the
  // `_N` that a taken name gets (`a.jpg` repeats `a_2.jpg`). Registered
  // files are compared by quick digest through a table, so a size that many
  // files share costs a look-up no more than a rare one.
  std::optional<fs::path> identico_a(const fs::path& file, std::uint64_t dim);
  // As above, for a file whose text outlives the index: no copy of it is kept.
  std::optional<fs::path> identico_a(TestoTenuto file, std::uint64_t dim);

  // Registers `dove`; with `letto_da`, the digests already read from that path
  // are carried over to `dove`.
  void aggiungi(const fs::path& dove, std::uint64_t dim,
                const std::optional<fs::path>& letto_da = std::nullopt);
  // Registers `dove`, whose text outlives the index: no copy of it is kept.
  void aggiungi(TestoTenuto dove, std::uint64_t dim);

  // Drops what was cached about `file`.
  void dimentica(const fs::path& file);

  // Takes `rapida` and `completa` as the digests of `file` of size `dim`,
  // computed elsewhere (while the file streamed out of an archive), so that
  // `file` is never read for them; it need not exist on disk.
  void conosci(const fs::path& file, std::uint64_t dim, const Impronta& rapida,
               const Impronta& completa);

  // True when a registered file has size `dim`.
  bool ha_dimensione(std::uint64_t dim) const { return _per_dimensione.contains(dim); }

 private:
  class Testi;
  static constexpr std::uint32_t NESSUNA = UINT32_MAX;
  using Rapida16 = std::array<unsigned char, 16>;

  // One registered path. The paths of one size are chained in order of entry.
  // Once its quick digest is known, a path is also chained, in order of entry,
  // with the others of its size and quick digest (or with those of its size
  // whose digest is to be read again), and with the others filed under the same
  // cached digest, so that dropping that digest finds them all.
  struct Voce {
    const char* testo;
    std::uint64_t dim;
    std::uint32_t lunghezza;
    std::uint32_t successiva;
    std::uint32_t gemella;
    std::uint32_t omonima;
  };
  struct Catena {
    std::uint32_t prima;
    std::uint32_t ultima;
  };
  // The paths of one size: those before `da_leggere` have been filed by quick
  // digest or wait to be read again; from `da_leggere` on, none was looked at.
  struct Gruppo {
    Catena tutte;
    std::uint32_t da_leggere;
  };
  // A cached quick digest, and the first of the paths filed under it.
  struct Rapida {
    Rapida16 byte;
    std::uint32_t archiviate = NESSUNA;
  };
  struct Gemelle {
    std::uint64_t dim;
    Rapida16 rapida;
    bool operator==(const Gemelle&) const = default;
  };
  struct HashGemelle {
    std::size_t operator()(const Gemelle& g) const noexcept;
  };
  enum class Verdetto { uguale, diverso, interrompi };

  // `percorso` and `p` below are views into `testi_`, as every key is.
  void registra_(std::string_view percorso, std::uint64_t dim);
  // The stored text equal to `percorso`, stored now if there is none yet;
  // with `tenuto`, `percorso` itself outlives the index and is not copied.
  std::string_view chiave_(std::string_view percorso, bool tenuto = false);
  std::optional<fs::path> identico_(std::string_view file, std::uint64_t dim, bool tenuto);
  // Quick and full digest of `p` taken to be `dim` bytes long, cached; the file
  // system's error goes through, and nothing is cached then.
  Impronta _rapida(std::string_view p, std::uint64_t dim);
  Impronta _completa(std::string_view p, std::uint64_t dim);
  Rapida& rapida_(std::string_view p, std::uint64_t dim);
  unsigned char* buffer_();

  std::string_view testo_(std::uint32_t n) const { return {voci_[n].testo, voci_[n].lunghezza}; }
  // Files entry `n` under the quick digest `r` cached for its path.
  void archivia_(std::uint32_t n, Rapida& r);
  // Entries filed under `r`, which is about to be dropped or to change, go
  // back to be read again.
  void scarta_(Rapida& r);
  // Compares small files `io` and entry `n`, both `dim` bytes long, byte for
  // byte as the quick digest reads them, up to the first difference:
  // `interrompi` when `io` cannot be read. Nothing is cached.
  Verdetto confronta_(std::string_view io, std::uint32_t n, std::uint64_t dim);
  // Compares large files `io` and entry `n`, of `dim` bytes when measured,
  // byte for byte to their ends, the ends first: `uguale` only when the whole
  // of both is the same now; `interrompi` when `io` cannot be read. Nothing
  // is cached.
  Verdetto confronta_grande_(std::string_view io, std::uint32_t n, std::uint64_t dim);
  // Whether `io` equals entry `n`, whose quick digests agree: by full digests,
  // or, when `unico` (the only file of its size), by comparing their bytes.
  Verdetto conferma_(std::uint32_t n, std::string_view io, std::uint64_t dim,
                     std::optional<Impronta>& mia_completa, bool unico);

  // Adds a file found by `carica_cartella` to `caricati_`.
  void annota_identita_(std::uint64_t dispositivo, std::uint64_t inode);

  bool veloce_;
  // The files found by `carica_cartella`, as inode numbers per device, sorted.
  std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> caricati_;
  std::unique_ptr<Testi> testi_;  // owns every path text that a key points to
  std::vector<Voce> voci_;
  std::unordered_map<std::uint64_t, Gruppo> _per_dimensione;
  std::unordered_map<Gemelle, Catena, HashGemelle> gemelle_;
  // Per size, in order of entry: paths whose quick digest could not be read or
  // was dropped after they were filed.
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> da_rileggere_;
  std::unordered_map<std::string_view, Rapida> _rapide;
  std::unordered_map<std::string_view, Impronta> _complete;
  std::unique_ptr<unsigned char[]> buffer_letture_;
  // Registered empty files by name, and by name without a `_N` suffix.
  std::unordered_map<std::string, std::uint32_t> vuoti_;
};

}  // namespace kivora
