// The few names that differ between the Exiv2 releases the readers build
// with: 0.27 (Debian 12) and 0.28 (Debian 13). Only the EXIF reader includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exiv2/exiv2.hpp>

namespace kivora::interno {

#if EXIV2_TEST_VERSION(0, 28, 0)
// Owns an image the library opened.
using ImmagineExiv2 = Exiv2::Image::UniquePtr;

// What the library counts a value's components and a buffer's bytes in.
using IndiceExiv2 = std::size_t;

// The `i`-th value of `v` as a whole number.
inline std::int64_t intero_exiv2(const Exiv2::Value& v, long i) {
  return v.toInt64(static_cast<std::size_t>(i));
}

// Turns on the HEIC/HEIF opener where the library has one; 0.28 always has it
// on when built with it.
inline void abilita_bmff() {}
#else
// Owns an image the library opened.
using ImmagineExiv2 = Exiv2::Image::AutoPtr;

// What the library counts a value's components and a buffer's bytes in.
using IndiceExiv2 = long;

// The `i`-th value of `v` as a whole number.
inline std::int64_t intero_exiv2(const Exiv2::Value& v, long i) { return v.toLong(i); }

// Turns on the HEIC/HEIF opener where the library has one.
inline void abilita_bmff() { Exiv2::enableBMFF(true); }
#endif

}  // namespace kivora::interno
