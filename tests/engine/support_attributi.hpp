// Helpers for the tests of what a copy keeps beside the data: extended
// attributes, ACLs, holes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"
#include "support_dischi.hpp"

namespace kivora::prova {

// The value of the extended attribute `nome` of `file`, or nothing.
inline std::optional<std::string> attributo(const fs::path& file, const char* nome) {
  const ssize_t n = getxattr(file.c_str(), nome, nullptr, 0);
  if (n < 0) return std::nullopt;
  std::string v(static_cast<std::size_t>(n), '\0');
  if (getxattr(file.c_str(), nome, v.data(), v.size()) != n) return std::nullopt;
  return v;
}

// An access ACL in the kernel's form, written by hand: the owner may read and
// write, user 1234 may read, the group may read, the mask allows both, others
// nothing.
inline std::string acl_di_prova() {
  std::string r;
  const auto metti = [&](auto v) { r.append(reinterpret_cast<const char*>(&v), sizeof v); };
  metti(std::uint32_t{2});
  struct Voce {
    std::uint16_t tipo, permessi;
    std::uint32_t id;
  };
  for (const Voce v : {Voce{0x01, 6, ~0U}, Voce{0x02, 4, 1234}, Voce{0x04, 4, ~0U},
                       Voce{0x10, 6, ~0U}, Voce{0x20, 0, ~0U}}) {
    metti(v.tipo);
    metti(v.permessi);
    metti(v.id);
  }
  return r;
}

// Whether two files hold the same bytes, read in pieces.
inline bool stessi_byte(const fs::path& x, const fs::path& y) {
  std::ifstream a(x, std::ios::binary);
  std::ifstream b(y, std::ios::binary);
  if (!a || !b) return false;
  std::vector<char> pa(1 << 20);
  std::vector<char> pb(1 << 20);
  for (;;) {
    const auto na = a.read(pa.data(), static_cast<std::streamsize>(pa.size())).gcount();
    const auto nb = b.read(pb.data(), static_cast<std::streamsize>(pb.size())).gcount();
    if (na != nb) return false;
    if (na == 0) return true;
    if (!std::equal(pa.begin(), pa.begin() + na, pb.begin())) return false;
  }
}

// A file of `dimensione` bytes, holes but for the stretches given as (offset,
// length), each filled with bytes that tell their places apart.
inline void file_rado(const fs::path& file, off_t dimensione,
                      const std::vector<std::pair<off_t, std::size_t>>& tratti) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  for (const auto& [inizio, lunghezza] : tratti) {
    ASSERT_GE(inizio, 0);
    std::string dati(lunghezza, '\0');
    for (std::size_t i = 0; i < lunghezza; ++i)
      dati[i] = static_cast<char>('a' + (static_cast<std::size_t>(inizio) + i) % 23);
    ASSERT_EQ(pwrite(fd, dati.data(), dati.size(), inizio), static_cast<ssize_t>(lunghezza));
  }
  EXPECT_EQ(ftruncate(fd, dimensione), 0);
  close(fd);
}

}  // namespace kivora::prova
