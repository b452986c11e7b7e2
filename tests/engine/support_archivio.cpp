/*
 * Builds an archive file from a list of entries, so tests can choose names, links, contents and
 * encryption exactly. The format is fixed first, then options and passphrase, then the file is
 * opened and each entry goes in as a header followed by its data. Any failed step is a fatal gtest
 * assertion, which returns from the function at once; callers wanting to stop too must check for
 * it.
 */
#include "support_archivio.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>

#include <functional>
#include <memory>

namespace kivora::prova {

void scrivi_archivio(const fs::path& archivio, const std::vector<VoceArchivio>& voci,
                     const char* opzioni, const char* chiave) {
  // The writer takes names in the thread's locale; the engine reads them in
  // whatever locale it runs, which stays "C" here.
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  ASSERT_NE(utf8, nullptr);
  const locale_t prima = uselocale(utf8);
  // Restores the thread's previous locale on every exit, including an early return from an
  // assertion. The switch back comes before freelocale because a locale in use must not be freed.
  std::unique_ptr<void, std::function<void(void*)>> ripristina(utf8, [prima](void* l) {
    uselocale(prima);
    freelocale(static_cast<locale_t>(l));
  });
  archive* a = archive_write_new();
  switch (tipo_archivio(archivio)) {
    case TipoArchivio::zip:
      archive_write_set_format_zip(a);
      break;
    case TipoArchivio::tgz:
      archive_write_add_filter_gzip(a);
      archive_write_set_format_pax_restricted(a);
      break;
    default:
      archive_write_set_format_pax_restricted(a);
  }
  // Options go to the format and filters already registered, so this has to follow the switch
  // above.
  if (opzioni != nullptr) {
    ASSERT_EQ(archive_write_set_options(a, opzioni), ARCHIVE_OK);
  }
  if (chiave != nullptr) {
    ASSERT_EQ(archive_write_set_passphrase(a, chiave), ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename(a, archivio.c_str()), ARCHIVE_OK);
  for (const VoceArchivio& v : voci) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, v.nome.c_str());
    archive_entry_set_mtime(e, 1'600'000'000, 0);
    archive_entry_set_perm(e, 0644);
    switch (v.tipo) {
      case TipoMembro::cartella:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case TipoMembro::collegamento:
        // A hard link is a regular-file entry naming an earlier member, whereas a symbolic link
        // has its own file type.
        if (v.rigido) {
          archive_entry_set_filetype(e, AE_IFREG);
          archive_entry_set_hardlink(e, v.bersaglio.c_str());
        } else {
          archive_entry_set_filetype(e, AE_IFLNK);
          archive_entry_set_symlink(e, v.bersaglio.c_str());
        }
        break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size belongs to the header, so it must be set before any data is written.
        archive_entry_set_size(e, static_cast<la_int64_t>(v.contenuto.size()));
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (!v.contenuto.empty()) {
      ASSERT_EQ(archive_write_data(a, v.contenuto.data(), v.contenuto.size()),
                static_cast<la_ssize_t>(v.contenuto.size()));
    }
    archive_entry_free(e);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

}  // namespace kivora::prova
