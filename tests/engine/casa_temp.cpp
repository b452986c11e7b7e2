// Every engine test binary runs with HOME set to a fresh folder of its own, so
// that the record of moves that runs and undos keep in the user's folder is
// never the developer's, and parallel test binaries never share one.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

struct CasaTemp {
  CasaTemp() {
    std::string modello = (fs::temp_directory_path() / "kivora-home-XXXXXX").string();
    if (mkdtemp(modello.data()) == nullptr) std::abort();
    path = modello;
    // Others may pass through, as into any home, to folders of their own
    // that a test makes for a run as another user.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    setenv("HOME", path.c_str(), 1);
  }
  ~CasaTemp() {
    // Only the process that made it: a forked child exits through _exit.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const CasaTemp casa;

}  // namespace
