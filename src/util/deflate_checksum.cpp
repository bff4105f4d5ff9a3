// The checksums of util/deflate.h: CRC-32 and Adler-32.
#include <algorithm>
#include <array>

#include "util/deflate.h"
#include "util/deflate_format.h"

namespace tsl {

using deflate_format::load64;

namespace {

// Slicing by 8: table k gives the CRC contribution of a byte followed by k zero bytes.
struct Crc32Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  Crc32Tables() {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][b] = c;
    }
    for (uint32_t b = 0; b < 256; ++b)
      for (size_t k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
};

const Crc32Tables& crc32_tables() {
  static const Crc32Tables tables;  // thread-safe one-time initialisation
  return tables;
}

}  // namespace

const std::array<uint32_t, 256>& crc32_table() { return crc32_tables().t[0]; }

uint32_t crc32_bytes(std::span<const uint8_t> data) {
  const auto& t = crc32_tables().t;
  uint32_t c = 0xFFFFFFFFu;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= 8) {
    uint64_t v = load64(p) ^ c;
    c = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
        t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return ~c;
}

uint32_t adler32(std::span<const uint8_t> data) {
  constexpr uint32_t MOD = 65521;
  constexpr size_t NMAX = 5552;  // most bytes before b can overflow 32 bits
  uint32_t a = 1, b = 0;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    size_t k = std::min(n, NMAX);
    n -= k;
    for (; k >= 4; k -= 4, p += 4) {
      a += p[0];
      b += a;
      a += p[1];
      b += a;
      a += p[2];
      b += a;
      a += p[3];
      b += a;
    }
    for (; k > 0; --k) {
      a += *p++;
      b += a;
    }
    a %= MOD;
    b %= MOD;
  }
  return b << 16 | a;
}

}  // namespace tsl
