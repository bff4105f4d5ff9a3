#include "img/jpeg/encode.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <mutex>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TSL_JPEG_AVX2_KERNELS 1
#endif

#include "img/jpeg/entropy.h"
#include "img/jpeg/simd.h"
#include "util/error.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {

const std::array<uint8_t, 64> JPEG_LUMA_QUANT = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55,  64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

const std::array<uint8_t, 64> JPEG_CHROMA_QUANT = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

namespace {

// The standard Huffman tables: code-length counts (lengths 1..16) and symbols.
constexpr uint8_t DC_LUMA_COUNTS[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t DC_CHROMA_COUNTS[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t DC_SYMBOLS[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t AC_LUMA_COUNTS[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t AC_LUMA_SYMBOLS[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t AC_CHROMA_COUNTS[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t AC_CHROMA_SYMBOLS[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Code and length per symbol; length 0 for symbols the table lacks.
struct HuffCodes {
  std::array<uint16_t, 256> code{};
  std::array<uint8_t, 256> length{};
  // For a symbol whose low four bits are a size (every DC symbol, AC run << 4 | size): its code
  // shifted up by the size, and code length plus size, so that the value bits of that size
  // complete one write.
  std::array<uint32_t, 256> shifted{};
  std::array<uint8_t, 256> total{};
};

// Canonical codes: consecutive within a length, doubled when the length grows.
HuffCodes make_codes(const uint8_t (&counts)[16], std::span<const uint8_t> symbols) {
  HuffCodes h;
  uint32_t code = 0;
  size_t k = 0;
  for (uint32_t len = 1; len <= 16; ++len) {
    for (uint32_t n = 0; n < counts[len - 1]; ++n, ++k, ++code) {
      const uint8_t sym = symbols[k];
      h.code[sym] = static_cast<uint16_t>(code);
      h.length[sym] = static_cast<uint8_t>(len);
      h.shifted[sym] = code << (sym & 15);
      h.total[sym] = static_cast<uint8_t>(len + (sym & 15));
    }
    code <<= 1;
  }
  return h;
}

// Room kept for one block: 64 writes of at most 27 bits, three ZRL codes of 16 bits and the
// 63 bits still held from earlier blocks come to under 234 bytes, each of which may be
// followed by a stuffed zero.
constexpr size_t MAX_BLOCK_BYTES = 512;

// Bits enter at the low end and leave most significant first; every 0xFF byte is followed by
// a stuffed 0x00. The 64-bit accumulator goes out eight bytes at a time once full, so the
// branch that drains it is taken about once in six writes (a write adds at most 27 bits: a
// 16-bit code and 11 value bits).
// A block is coded through a BitCursor held in locals (bytes written through a uint8_t pointer
// could otherwise alias the writer's fields and force them through memory on every write).
struct BitCursor {
  uint8_t* p = nullptr;
  uint64_t acc = 0;   // the low 64 - free bits are pending; bits above them are already out
  uint32_t free = 64;  // 1..64

  [[gnu::always_inline]] void emit_byte(uint8_t b) {
    *p++ = b;
    if (b == 0xFF) *p++ = 0x00;
  }
  // `bits` must fit in n bits (n <= 27).
  [[gnu::always_inline]] void put(uint32_t bits, uint32_t n) {
    if (n < free) {
      acc = (acc << n) | bits;
      free -= n;
      return;
    }
    const uint32_t rest = n - free;  // bits that go into the next word
    p = drain(p, (acc << free) | (uint64_t{bits} >> rest));  // free < n <= 27 here
    acc = bits;
    free = 64 - rest;
  }
  // Out of line: the drain comes once in many writes, and kept apart it leaves the coding loop
  // its registers.
  [[gnu::noinline]] static uint8_t* drain(uint8_t* out, uint64_t word) {
    // A byte of 0xFF is a zero byte of ~word; without one the eight bytes go out at once.
    const uint64_t inv = ~word;
    if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) == 0) [[likely]] {
      const uint64_t be = std::endian::native == std::endian::little ? std::byteswap(word) : word;
      std::memcpy(out, &be, 8);
      return out + 8;
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
      const auto b = static_cast<uint8_t>(word >> shift);
      *out++ = b;
      if (b == 0xFF) *out++ = 0x00;
    }
    return out;
  }
};

// The entropy-coded bytes go straight to the end of the output, which `begin` keeps at least
// the asked room long past the cursor, grown a slice at a time so that the vector's zero-fill
// of each slice is still in cache when the coder writes over it (coding into a buffer of its
// own and appending that cost a copy of the whole stream); `finish` pads the last byte and
// cuts the output to what was written.
constexpr size_t SLICE_BYTES = size_t{64} << 10;
// Outputs below this size give back spare capacity (see finish).
constexpr size_t SHRINK_BELOW_BYTES = size_t{1} << 20;

struct JpegBitWriter {
  std::vector<uint8_t>& out;
  size_t used = 0;
  uint64_t acc = 0;
  uint32_t free = 64;

  JpegBitWriter(std::vector<uint8_t>& o, size_t expected) : out(o), used(o.size()) { out.reserve(used + expected); }
  JpegBitWriter(const JpegBitWriter&) = delete;
  JpegBitWriter& operator=(const JpegBitWriter&) = delete;

  BitCursor begin(size_t room) {
    if (out.size() - used < room) out.resize(used + std::max(room, SLICE_BYTES));
    return {out.data() + used, acc, free};
  }
  void end(const BitCursor& c) {
    used = static_cast<size_t>(c.p - out.data());
    acc = c.acc;
    free = c.free;
  }
  void finish() {
    BitCursor c = begin(16);
    // Pad the pending bits with 1-bits to a whole byte, then let them out.
    uint32_t pending = 64 - c.free;
    const uint32_t pad = (8 - pending) & 7;
    uint64_t a = pad == 0 ? c.acc : (c.acc << pad) | ((1u << pad) - 1);
    pending += pad;
    while (pending >= 8) {
      pending -= 8;
      c.emit_byte(static_cast<uint8_t>(a >> pending));
    }
    c.acc = 0;
    c.free = 64;
    end(c);
    out.resize(used);
    // A large output's spare capacity lies in pages never touched, which take no memory; a
    // small one's may be heap pages in use before, so it is given back (a cheap copy).
    if (used < SHRINK_BELOW_BYTES && out.capacity() > 2 * used) out.shrink_to_fit();
  }
};

// VALUE_BITS[(v + 2048) & 4095] for a coefficient v of magnitude below 2048: the bits that
// follow its symbol (v, or v - 1 when negative, cut to its size) above its size (4 bits). A
// quantised coefficient of 8-bit samples stays within 1024, a DC difference within 2048.
constexpr auto VALUE_BITS = [] {
  std::array<uint16_t, 4096> t{};
  for (int v = -2047; v <= 2047; ++v) {
    const auto a = static_cast<uint32_t>(v < 0 ? -v : v);
    const uint32_t size = static_cast<uint32_t>(std::bit_width(a));
    const uint32_t bits = static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << size) - 1);
    t[static_cast<size_t>(v + 2048)] = static_cast<uint16_t>(bits << 4 | size);
  }
  return t;
}();

// The quantised coefficients of a block are kept transposed: entry u * 8 + v holds frequency
// (v, u) (row v, column u), as the transform leaves them, and offset by 2048, the index of its
// VALUE_BITS entry (a zero coefficient is 2048).
// ZIGZAG_T[k]: the entry of zig-zag position k.
constexpr auto ZIGZAG_T = [] {
  std::array<uint8_t, 64> t{};
  for (size_t k = 0; k < 64; ++k) t[k] = static_cast<uint8_t>((JPEG_ZIGZAG[k] % 8) * 8 + JPEG_ZIGZAG[k] / 8);
  return t;
}();

// Byte shuffles that put 64 entries (two vectors of 32 bytes, x and y, with their 128-bit
// halves swapped as well: x, x', y, y') in zig-zag order, 32 positions per output vector:
// mask 4 h + r picks, for output half h, the bytes that source r holds in the same 128-bit
// half as their destination; 0x80 leaves a zero for the other sources to fill.
constexpr auto ZIGZAG_GATHER = [] {
  std::array<uint8_t, 8 * 32> m{};
  for (auto& b : m) b = 0x80;
  for (size_t k = 0; k < 64; ++k) {
    const size_t t = ZIGZAG_T[k];
    const size_t lane = (k % 32) / 16;     // destination half
    const size_t src_lane = (t % 32) / 16;  // where t sits in its vector
    const size_t r = (t < 32 ? 0 : 2) + (src_lane == lane ? 0 : 1);
    m[(4 * (k / 32) + r) * 32 + k % 32] = static_cast<uint8_t>(t % 16);
  }
  return m;
}();

void put_u16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void write_dht(std::vector<uint8_t>& out, uint8_t class_id, const uint8_t (&counts)[16],
               std::span<const uint8_t> symbols) {
  out.insert(out.end(), {0xFF, 0xC4});
  put_u16(out, symbols.size() + 19);
  out.push_back(class_id);
  out.insert(out.end(), counts, counts + 16);
  out.insert(out.end(), symbols.begin(), symbols.end());
}

// The forward transform factored into butterflies (the scaled form of Arai, Agui and
// Nakajima): five multiplies and 29 additions per eight points instead of 64 products. A pass
// leaves output u as 2 cos(u pi / 16) (1 for u = 0) times the cosine sum over the inputs; the
// factors s(u) of the DCT-II and these scales are folded into the quantisation, which
// multiplies by 1 / (8 S(v) S(u) Q) with S(u) = sqrt(2) cos(u pi / 16) (S(0) = 1): 8 S(v) S(u)
// is the scale of a 2-D output divided by s(v) s(u).
constexpr double BUTTERFLY_SCALE[8] = {1.0, 1.3870398453221475, 1.3065629648763766, 1.1758756024193588,
                                       1.0, 0.7856949583871023, 0.5411961001461971, 0.2758993792829431};
constexpr float C4 = 0.7071067811865476f;              // cos(pi / 4)
constexpr float C6 = 0.38268343236508984f;             // cos(3 pi / 8)
constexpr float C2_MINUS_C6 = 0.5411961001461968f;     // cos(pi / 8) - cos(3 pi / 8)
constexpr float C2_PLUS_C6 = 1.3065629648763766f;      // cos(pi / 8) + cos(3 pi / 8)

// One 8-point pass in place over p[0..7]. T is a float, or a vector of eight floats whose lanes
// are eight independent passes: each lane does the scalar's operations in the same order, so
// both roads round alike (no multiply-add is fused on either).
template <typename T>
[[gnu::always_inline]] inline void fdct_pass(T* p) {
  const T t0 = p[0] + p[7], t7 = p[0] - p[7];
  const T t1 = p[1] + p[6], t6 = p[1] - p[6];
  const T t2 = p[2] + p[5], t5 = p[2] - p[5];
  const T t3 = p[3] + p[4], t4 = p[3] - p[4];
  // Even half.
  const T a10 = t0 + t3, a13 = t0 - t3, a11 = t1 + t2, a12 = t1 - t2;
  p[0] = a10 + a11;
  p[4] = a10 - a11;
  const T z1 = (a12 + a13) * C4;
  p[2] = a13 + z1;
  p[6] = a13 - z1;
  // Odd half: one shared rotation.
  const T b10 = t4 + t5, b11 = t5 + t6, b12 = t6 + t7;
  const T z5 = (b10 - b12) * C6;
  const T z2 = b10 * C2_MINUS_C6 + z5;
  const T z4 = b12 * C2_PLUS_C6 + z5;
  const T z3 = b11 * C4;
  const T z11 = t7 + z3, z13 = t7 - z3;
  p[5] = z13 + z2;
  p[3] = z13 - z2;
  p[1] = z11 + z4;
  p[7] = z11 - z4;
}

// The quantisation factors of a table in the transposed layout: 1 / (8 S(v) S(u) Q[v][u]),
// rounded once.
std::array<float, 64> quant_factors(const std::array<uint8_t, 64>& q) {
  std::array<float, 64> f{};
  for (size_t v = 0; v < 8; ++v)
    for (size_t u = 0; u < 8; ++u)
      f[u * 8 + v] = static_cast<float>(1.0 / (8.0 * BUTTERFLY_SCALE[v] * BUTTERFLY_SCALE[u] * q[v * 8 + u]));
  return f;
}

#if TSL_JPEG_AVX2_KERNELS
// The vector road's kernels. Each computes what the plain loops below compute, lane by lane in
// the same order of operations and without fused multiply-adds, so both roads give the same
// bytes.

// Eight bytes picked from two vectors by shuffle masks, as floats.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256 lanes(__m128i lo, __m128i hi, __m128i ml, __m128i mh) {
  const __m128i b = _mm_or_si128(_mm_shuffle_epi8(lo, ml), _mm_shuffle_epi8(hi, mh));
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
}

[[gnu::always_inline, gnu::target("avx2")]] inline __m256 mul(__m256 a, float c) {
  return _mm256_mul_ps(a, _mm256_set1_ps(c));
}

// Byte shuffles that split sixteen RGB pixels into their channels, even pixels and odd ones:
// the pixels are loaded as a = bytes [0, 16) and [24, 40) (one 128-bit half each), b = bytes
// [16, 24) and [40, 48); masks 2 c and 2 c + 1 pick channel c from a and from b, into bytes
// 0..3 of each half for its even pixels and 4..7 for its odd ones (0x80 leaves a zero).
constexpr auto EVEN_ODD = [] {
  std::array<uint8_t, 6 * 32> m{};
  for (auto& v : m) v = 0x80;
  for (size_t c = 0; c < 3; ++c)
    for (size_t half = 0; half < 2; ++half)
      for (size_t p = 0; p < 8; ++p) {
        const size_t byte = 3 * p + c;  // within the half's 24 bytes
        const size_t dest = half * 16 + (p % 2) * 4 + p / 2;
        if (byte < 16) {
          m[(2 * c) * 32 + dest] = static_cast<uint8_t>(byte);
        } else {
          m[(2 * c + 1) * 32 + dest] = static_cast<uint8_t>(byte - 16);
        }
      }
  return m;
}();

// Eight RGB pixels as Y, Cb and Cr, lane by lane the plain road's expressions.
[[gnu::always_inline, gnu::target("avx2")]] inline void ycc8_avx2(const uint8_t* src, __m256& y, __m256& cb,
                                                                 __m256& cr) {
  const __m128i r_lo = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i r_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i g_lo = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i g_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b_lo = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256 k128 = _mm256_set1_ps(128.0f);
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 16));
  const __m256 r = lanes(lo, hi, r_lo, r_hi), g = lanes(lo, hi, g_lo, g_hi), b = lanes(lo, hi, b_lo, b_hi);
  y = _mm256_add_ps(_mm256_add_ps(mul(g, 0.587f), mul(r, 0.299f)), mul(b, 0.114f));
  cb = _mm256_add_ps(_mm256_add_ps(mul(b, 0.5f), _mm256_add_ps(mul(g, -0.331264f), mul(r, -0.168736f))), k128);
  cr = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(mul(g, -0.418688f), mul(r, 0.5f)), mul(b, -0.081312f)), k128);
}

// The level-shifted blocks of one MCU from its pixels (rows `stride` bytes apart): see
// mcu_blocks, whose operations this does lane by lane.
TSL_JPEG_VECTOR_TARGET void mcu_blocks_avx2(const uint8_t* px, size_t stride, bool gray, bool subsample,
                                            float (*blk)[64]) {
  const __m256 level = _mm256_set1_ps(128.0f);
  if (gray) {
    for (int r = 0; r < 8; ++r) {
      const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(px + r * stride));
      _mm256_store_ps(blk[0] + r * 8, _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(p)), level));
    }
    return;
  }
  __m256 y, cb, cr;
  if (!subsample) {
    for (int r = 0; r < 8; ++r) {
      ycc8_avx2(px + r * stride, y, cb, cr);
      _mm256_store_ps(blk[0] + r * 8, _mm256_sub_ps(y, level));
      _mm256_store_ps(blk[1] + r * 8, _mm256_sub_ps(cb, level));
      _mm256_store_ps(blk[2] + r * 8, _mm256_sub_ps(cr, level));
    }
    return;
  }
  // 4:2:0: each row of sixteen pixels is split into its even and odd pixels as it is loaded,
  // so the chroma means ((a[2c] + a[2c + 1]) + b[2c]) + b[2c + 1] (then / 4, exact as x 0.25)
  // add whole vectors; Y is put back in pixel order.
  const auto* m = reinterpret_cast<const __m256i*>(EVEN_ODD.data());
  const __m256i zero = _mm256_setzero_si256();
  const __m256 quarter = _mm256_set1_ps(0.25f);
  __m256 sum_cb = _mm256_setzero_ps(), sum_cr = _mm256_setzero_ps();
#pragma GCC unroll 2
  for (int r = 0; r < 16; ++r) {
    const uint8_t* row = px + r * stride;
    const __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row))),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 24)), 1);
    const __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 16))),
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 40)), 1);
    __m256 ch[3][2];  // R, G, B of the even and the odd pixels
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      const __m256i bytes = _mm256_or_si256(_mm256_shuffle_epi8(a, _mm256_loadu_si256(m + 2 * c)),
                                            _mm256_shuffle_epi8(b, _mm256_loadu_si256(m + 2 * c + 1)));
      const __m256i words = _mm256_unpacklo_epi8(bytes, zero);
      ch[c][0] = _mm256_cvtepi32_ps(_mm256_unpacklo_epi16(words, zero));
      ch[c][1] = _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(words, zero));
    }
    __m256 ys[2], cbs[2], crs[2];
#pragma GCC unroll 2
    for (int e = 0; e < 2; ++e) {
      const __m256 R = ch[0][e], G = ch[1][e], B = ch[2][e];
      ys[e] = _mm256_add_ps(_mm256_add_ps(mul(G, 0.587f), mul(R, 0.299f)), mul(B, 0.114f));
      cbs[e] = _mm256_add_ps(_mm256_add_ps(mul(B, 0.5f), _mm256_add_ps(mul(G, -0.331264f), mul(R, -0.168736f))), level);
      crs[e] = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(mul(G, -0.418688f), mul(R, 0.5f)), mul(B, -0.081312f)), level);
    }
    const __m256 lo = _mm256_unpacklo_ps(ys[0], ys[1]), hi = _mm256_unpackhi_ps(ys[0], ys[1]);
    _mm256_store_ps(blk[(r / 8) * 2] + (r % 8) * 8, _mm256_sub_ps(_mm256_permute2f128_ps(lo, hi, 0x20), level));
    _mm256_store_ps(blk[(r / 8) * 2 + 1] + (r % 8) * 8, _mm256_sub_ps(_mm256_permute2f128_ps(lo, hi, 0x31), level));
    if (r % 2 == 0) {
      sum_cb = _mm256_add_ps(cbs[0], cbs[1]);
      sum_cr = _mm256_add_ps(crs[0], crs[1]);
      continue;
    }
    sum_cb = _mm256_add_ps(_mm256_add_ps(sum_cb, cbs[0]), cbs[1]);
    sum_cr = _mm256_add_ps(_mm256_add_ps(sum_cr, crs[0]), crs[1]);
    _mm256_store_ps(blk[4] + (r / 2) * 8, _mm256_sub_ps(_mm256_mul_ps(sum_cb, quarter), level));
    _mm256_store_ps(blk[5] + (r / 2) * 8, _mm256_sub_ps(_mm256_mul_ps(sum_cr, quarter), level));
  }
}

// fdct_quantise of one level-shifted block (32-byte aligned), the plain road's operations lane
// by lane: one lane per column, then one per frequency row.
TSL_JPEG_VECTOR_TARGET uint64_t fdct_quantise_avx2(const float* block, const float* qf, int16_t* coef) {
  __m256 r[8];
#pragma GCC unroll 8
  for (int y = 0; y < 8; ++y) r[y] = _mm256_load_ps(block + y * 8);
  fdct_pass(r);
  jpeg_transpose8(r);
  fdct_pass(r);
  // Round half away from zero as round_away does: truncation, then a step where the
  // remainder reaches a half.
  const __m256 half = _mm256_set1_ps(0.5f), mhalf = _mm256_set1_ps(-0.5f);
  __m256i q[8];
#pragma GCC unroll 8
  for (int u = 0; u < 8; ++u) {
    const __m256 z = _mm256_mul_ps(r[u], _mm256_loadu_ps(qf + u * 8));
    const __m256i t = _mm256_cvttps_epi32(z);
    const __m256 rem = _mm256_sub_ps(z, _mm256_cvtepi32_ps(t));
    q[u] = _mm256_add_epi32(_mm256_sub_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(rem, half, _CMP_GE_OQ))),
                            _mm256_castps_si256(_mm256_cmp_ps(rem, mhalf, _CMP_LE_OQ)));
  }
  __m256i words[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) words[k] = _mm256_permute4x64_epi64(_mm256_packs_epi32(q[2 * k], q[2 * k + 1]), 0xD8);
  const __m256i offset = _mm256_set1_epi16(2048), low12 = _mm256_set1_epi16(4095);
  for (int k = 0; k < 4; ++k)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 16 * k), _mm256_and_si256(_mm256_add_epi16(words[k], offset), low12));
  // The entries as bytes in order (saturating keeps every non-zero value non-zero), then in
  // zig-zag order, gathered by byte shuffles from both vectors and both of their halves.
  const __m256i x = _mm256_permute4x64_epi64(_mm256_packs_epi16(words[0], words[1]), 0xD8);
  const __m256i y = _mm256_permute4x64_epi64(_mm256_packs_epi16(words[2], words[3]), 0xD8);
  const __m256i src[4] = {x, _mm256_permute2x128_si256(x, x, 0x01), y, _mm256_permute2x128_si256(y, y, 0x01)};
  const auto* m = reinterpret_cast<const __m256i*>(ZIGZAG_GATHER.data());
  uint64_t zero = 0;  // bit k set when zig-zag position k is zero
  for (int out = 0; out < 2; ++out) {
    __m256i z = _mm256_shuffle_epi8(src[0], _mm256_loadu_si256(m + 4 * out));
    for (int j = 1; j < 4; ++j) z = _mm256_or_si256(z, _mm256_shuffle_epi8(src[j], _mm256_loadu_si256(m + 4 * out + j)));
    zero |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(z, _mm256_setzero_si256())))} << (32 * out);
  }
  return ~zero & ~uint64_t{1};
}
#endif

// The hot loops below are defined inline for both roads: the vector road's copy is compiled
// for AVX2 with loop vectorisation, the plain road's for the baseline processor without it.
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

// Nearest integer, halves away from zero: truncation plus a step, exact for every float.
[[gnu::always_inline]] inline int32_t round_away(float v) {
  const auto t = static_cast<int32_t>(v);
  const float d = v - static_cast<float>(t);
  return t + (d >= 0.5f ? 1 : 0) - (d <= -0.5f ? 1 : 0);
}

// Eight floats that the plain road's transform treats as lanes: each operation is done lane by
// lane, in loops the compiler vectorises with whatever the baseline processor has.
struct Lanes8 {
  float v[8];
};
[[gnu::always_inline]] inline Lanes8 operator+(const Lanes8& a, const Lanes8& b) {
  Lanes8 r;
  for (int i = 0; i < 8; ++i) r.v[i] = a.v[i] + b.v[i];
  return r;
}
[[gnu::always_inline]] inline Lanes8 operator-(const Lanes8& a, const Lanes8& b) {
  Lanes8 r;
  for (int i = 0; i < 8; ++i) r.v[i] = a.v[i] - b.v[i];
  return r;
}
[[gnu::always_inline]] inline Lanes8 operator*(const Lanes8& a, float c) {
  Lanes8 r;
  for (int i = 0; i < 8; ++i) r.v[i] = a.v[i] * c;
  return r;
}

// The forward transform of one level-shifted block and its quantisation: a pass down every
// column at once (lane x of row y is sample (y, x)), then along every frequency row at once;
// the coefficients go out transposed and offset (see ZIGZAG_T). Gives the AC mask (bit k set
// when zig-zag position k, 1..63, is non-zero).
[[gnu::always_inline]] inline uint64_t fdct_quantise(const float* __restrict block, const float* __restrict qf,
                                                      int16_t* __restrict coef) {
  Lanes8 r[8];
  for (int y = 0; y < 8; ++y) std::copy_n(block + y * 8, 8, r[y].v);
  fdct_pass(r);
  Lanes8 t[8];
  for (int v = 0; v < 8; ++v)
    for (int x = 0; x < 8; ++x) t[x].v[v] = r[v].v[x];
  fdct_pass(t);
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v)
      coef[u * 8 + v] = static_cast<int16_t>((static_cast<int16_t>(round_away(t[u].v[v] * qf[u * 8 + v])) + 2048) & 4095);
  uint64_t mask = 0;
  for (int k = 1; k < 64; ++k) mask |= static_cast<uint64_t>(coef[ZIGZAG_T[k]] != 2048) << k;
  return mask;
}

template <typename RowFn>
[[gnu::always_inline]] inline void fetch(size_t width, size_t height, RowFn&& row, size_t x, size_t y, unsigned factor, float* block) {
  for (size_t r = 0; r < 8; ++r) {
    const size_t y0 = y + r * factor;
    for (size_t c = 0; c < 8; ++c) {
      const size_t x0 = x + c * factor;
      float v;
      if (factor == 1) {
        v = row(std::min(y0, height - 1))[std::min(x0, width - 1)];
      } else {
        const float* a = row(std::min(y0, height - 1));
        const float* b = row(std::min(y0 + 1, height - 1));
        const size_t c0 = std::min(x0, width - 1), c1 = std::min(x0 + 1, width - 1);
        v = (((a[c0] + a[c1]) + b[c0]) + b[c1]) / 4.0f;
      }
      block[r * 8 + c] = v - 128.0f;
    }
  }
}

struct Layout {
  bool gray = false;
  bool subsample = false;  // 4:2:0
  size_t mcu = 8;          // MCU side in pixels
  size_t mcus_x = 0;
  size_t mcus_y = 0;
  size_t blocks_per_mcu = 1;
};

// The level-shifted blocks of one MCU from its pixels (rows `stride` bytes apart), in scan
// order: gray one Y block; 4:4:4 Y, Cb, Cr; 4:2:0 four Y blocks (left to right, top to
// bottom), then Cb and Cr, each sample the mean of a 2x2 square of the full-size plane.
[[gnu::always_inline]] inline void mcu_blocks(const uint8_t* px, size_t stride, bool gray, bool subsample,
                                              float (*blk)[64]) {
  if (gray) {
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) blk[0][r * 8 + c] = static_cast<float>(px[r * stride + static_cast<size_t>(c)]) - 128.0f;
    return;
  }
  // A row at a time into Y, Cb and Cr, a loop the compiler vectorises, then into the blocks.
  const int side = subsample ? 16 : 8;
  float planes[2][16 * 16];
  for (int r = 0; r < side; ++r) {
    const uint8_t* __restrict p = px + r * stride;
    float y[16], cb[16], cr[16];
    for (int c = 0; c < side; ++c) {
      const float R = p[3 * c], G = p[3 * c + 1], B = p[3 * c + 2];
      y[c] = (G * 0.587f + R * 0.299f) + B * 0.114f;
      cb[c] = (B * 0.5f + (G * -0.331264f + R * -0.168736f)) + 128.0f;
      cr[c] = ((G * -0.418688f + R * 0.5f) + B * -0.081312f) + 128.0f;
    }
    if (!subsample) {
      for (int c = 0; c < 8; ++c) {
        blk[0][r * 8 + c] = y[c] - 128.0f;
        blk[1][r * 8 + c] = cb[c] - 128.0f;
        blk[2][r * 8 + c] = cr[c] - 128.0f;
      }
      continue;
    }
    for (int c = 0; c < 8; ++c) {
      blk[(r / 8) * 2][(r % 8) * 8 + c] = y[c] - 128.0f;
      blk[(r / 8) * 2 + 1][(r % 8) * 8 + c] = y[8 + c] - 128.0f;
    }
    std::copy_n(cb, 16, planes[0] + r * 16);
    std::copy_n(cr, 16, planes[1] + r * 16);
  }
  if (!subsample) return;
  for (int k = 0; k < 2; ++k)
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) {
        const float* a = planes[k] + 2 * r * 16 + 2 * c;
        const float* b = a + 16;
        blk[4 + k][r * 8 + c] = (((a[0] + a[1]) + b[0]) + b[1]) / 4.0f - 128.0f;
      }
}

// How far ahead of an MCU's first byte of a row its prefetches reach: four MCUs of 4:2:0.
constexpr size_t PREFETCH_BYTES = 192;

// Turns the blocks of MCUs [mx0, mx1) of MCU row `my` into quantised coefficients (transposed, as fdct_quantise
// leaves them), MCU by MCU in scan order, with each block's AC mask in `masks`. An MCU past the
// right or bottom edge is read from a copy that repeats the last column and row. qluma and
// qchroma are quant_factors tables.
template <bool Vector>
[[gnu::always_inline]] inline void transform_body(const ImageU8& image, const Layout& lay, const float* qluma,
                                                  const float* qchroma, size_t my, size_t mx0, size_t mx1, int16_t* out,
                                                  uint64_t* masks) {
  const size_t w = image.width, h = image.height, ch = lay.gray ? 1 : 3;
  const size_t y0 = my * lay.mcu;
  alignas(32) uint8_t tile[16 * 16 * 3];
  alignas(64) float blk[6][64];
  for (size_t mx = mx0; mx < mx1; ++mx) {
    const size_t x0 = mx * lay.mcu;
    const uint8_t* px = image.row(y0) + x0 * ch;
    size_t stride = w * ch;
    // The MCU's rows lie a whole image row apart, more streams than the processor's own
    // prefetching follows: the row a few MCUs ahead is asked for while this one is worked on.
    if (x0 + PREFETCH_BYTES / ch + lay.mcu <= w && y0 + lay.mcu <= h)
      for (size_t r = 0; r < lay.mcu; ++r) __builtin_prefetch(px + r * stride + PREFETCH_BYTES);
    if (x0 + lay.mcu > w || y0 + lay.mcu > h) {
      for (size_t r = 0; r < lay.mcu; ++r) {
        const uint8_t* src = image.row(std::min(y0 + r, h - 1));
        for (size_t c = 0; c < lay.mcu; ++c)
          std::memcpy(tile + (r * lay.mcu + c) * ch, src + std::min(x0 + c, w - 1) * ch, ch);
      }
      px = tile;
      stride = lay.mcu * ch;
    }
#if TSL_JPEG_AVX2_KERNELS
    if constexpr (Vector) {
      mcu_blocks_avx2(px, stride, lay.gray, lay.subsample, blk);
    } else
#endif
    {
      mcu_blocks(px, stride, lay.gray, lay.subsample, blk);
    }
    for (size_t b = 0; b < lay.blocks_per_mcu; ++b) {
      const float* q = lay.gray || b + 2 < lay.blocks_per_mcu ? qluma : qchroma;
#if TSL_JPEG_AVX2_KERNELS
      if constexpr (Vector) {
        *masks++ = fdct_quantise_avx2(blk[b], q, out);
        out += 64;
        continue;
      }
#endif
      *masks++ = fdct_quantise(blk[b], q, out);
      out += 64;
    }
  }
}

TSL_JPEG_VECTOR_TARGET void transform_vector(const ImageU8& image, const Layout& lay, const float* qluma,
                                             const float* qchroma, size_t my, size_t mx0, size_t mx1, int16_t* out,
                                             uint64_t* masks) {
  transform_body<true>(image, lay, qluma, qchroma, my, mx0, mx1, out, masks);
}

#pragma GCC pop_options

void transform_plain(const ImageU8& image, const Layout& lay, const float* qluma, const float* qchroma, size_t my,
                     size_t mx0, size_t mx1, int16_t* out, uint64_t* masks) {
  transform_body<false>(image, lay, qluma, qchroma, my, mx0, mx1, out, masks);
}

// transform_body on the road in use.
void transform_mcus(const ImageU8& image, const Layout& lay, const float* qluma, const float* qchroma, size_t my,
                    size_t mx0, size_t mx1, int16_t* out, uint64_t* masks) {
  if (jpeg_vector_path()) {
    transform_vector(image, lay, qluma, qchroma, my, mx0, mx1, out, masks);
  } else {
    transform_plain(image, lay, qluma, qchroma, my, mx0, mx1, out, masks);
  }
}

struct EntropyTables {
  HuffCodes dc_luma, ac_luma, dc_chroma, ac_chroma;
};

// One block from its (transposed) coefficients and AC mask, walking only the non-zero
// coefficients, lowest zig-zag position first.
[[gnu::always_inline]] inline void encode_block(BitCursor& c, const int16_t* coef, uint64_t mask, int32_t& pred,
                                                const HuffCodes& dc, const HuffCodes& ac) {
  const int32_t value = coef[0] - 2048;
  const int32_t diff = value - pred;
  pred = value;
  // A DC code has at most 11 bits and the difference of two DC values of 8-bit samples at
  // most 11 (they lie in -1024..1016), so code and value go out in one write. A DC symbol is
  // its size, so the AC form of the code tables serves.
  const uint32_t d = VALUE_BITS[static_cast<uint32_t>(diff + 2048) & 4095];
  c.put(dc.shifted[d & 15] | (d >> 4), dc.total[d & 15]);
  // The mask is shifted past each coefficient coded, so that its lowest set bit counts the
  // zeros before the next one, and `zz` walks the zig-zag entries alongside.
  const bool ends_with_zeros = (mask >> 63) == 0;
  mask >>= 1;
  const uint8_t* zz = ZIGZAG_T.data() + 1;
  while (mask != 0) {
    uint32_t run = static_cast<uint32_t>(std::countr_zero(mask));
    zz += run;
    mask = (mask >> run) >> 1;
    while (run > 15) {
      c.put(ac.code[0xF0], ac.length[0xF0]);
      run -= 16;
    }
    const uint32_t e = VALUE_BITS[static_cast<uint16_t>(coef[*zz++])];
    const uint32_t symbol = (run << 4) | (e & 15);
    c.put(ac.shifted[symbol] | (e >> 4), ac.total[symbol]);
  }
  if (ends_with_zeros) c.put(ac.code[0x00], ac.length[0x00]);
}

// Codes `count` MCUs from their coefficients and masks (as transform_mcus leaves them).
[[gnu::always_inline]] inline void code_body(BitCursor& cursor, const Layout& lay, const EntropyTables& tables,
                                             int32_t* pred, const int16_t* nat, const uint64_t* masks, size_t count) {
  BitCursor c = cursor;  // in locals, see BitCursor
  for (size_t mx = 0; mx < count; ++mx) {
    if (lay.gray) {
      encode_block(c, nat, *masks++, pred[0], tables.dc_luma, tables.ac_luma);
      nat += 64;
      continue;
    }
    const size_t luma_blocks = lay.subsample ? 4 : 1;
    for (size_t b = 0; b < luma_blocks; ++b, nat += 64)
      encode_block(c, nat, *masks++, pred[0], tables.dc_luma, tables.ac_luma);
    encode_block(c, nat, *masks++, pred[1], tables.dc_chroma, tables.ac_chroma);
    nat += 64;
    encode_block(c, nat, *masks++, pred[2], tables.dc_chroma, tables.ac_chroma);
    nat += 64;
  }
  cursor = c;
}

#if defined(__x86_64__) || defined(__i386__)
// The vector road's copy: with BMI2 the accumulator's shift by each code's length is one
// instruction, not three.
[[gnu::target("bmi2")]] void code_mcus_bmi2(BitCursor& cursor, const Layout& lay, const EntropyTables& tables,
                                            int32_t* pred, const int16_t* nat, const uint64_t* masks, size_t count) {
  code_body(cursor, lay, tables, pred, nat, masks, count);
}
#endif

void code_mcus(BitCursor& cursor, const Layout& lay, const EntropyTables& tables, int32_t* pred, const int16_t* nat,
               const uint64_t* masks, size_t count) {
#if defined(__x86_64__) || defined(__i386__)
  if (jpeg_bmi2_path()) return code_mcus_bmi2(cursor, lay, tables, pred, nat, masks, count);
#endif
  code_body(cursor, lay, tables, pred, nat, masks, count);
}

}  // namespace

std::array<uint8_t, 64> scale_quant_table(std::span<const uint8_t, 64> base, uint32_t quality) {
  const int64_t s = 200 - 2 * int64_t{quality};
  std::array<uint8_t, 64> t{};
  for (size_t i = 0; i < 64; ++i) t[i] = static_cast<uint8_t>(std::clamp<int64_t>((base[i] * s + 50) / 100, 1, 255));
  return t;
}

void fetch_block(size_t width, size_t height, const float* plane, size_t plane_len, size_t x, size_t y,
                 unsigned factor, float* block) {
  if (plane_len < width * height || width == 0 || height == 0) internal_error("fetch_block: plane smaller than the image");
  fetch(width, height, [&](size_t yy) { return plane + yy * width; }, x, y, factor, block);
}

void fdct_8x8(float* block) {
  float w[64];
  for (int x = 0; x < 8; ++x) {
    float col[8];
    for (int y = 0; y < 8; ++y) col[y] = block[y * 8 + x];
    fdct_pass(col);
    for (int v = 0; v < 8; ++v) w[v * 8 + x] = col[v];
  }
  for (int v = 0; v < 8; ++v) {
    fdct_pass(w + v * 8);
    for (int u = 0; u < 8; ++u)
      block[v * 8 + u] = static_cast<float>(w[v * 8 + u] / (8.0 * BUTTERFLY_SCALE[v] * BUTTERFLY_SCALE[u]));
  }
}

std::expected<std::vector<uint8_t>, std::string> encode_jpeg(const ImageU8& image, uint32_t quality,
                                                             std::span<const AppSegment> segments) {
  for (const auto& seg : segments)
    if (seg.payload.size() > JPEG_MAX_APP_PAYLOAD)
      return std::unexpected(
          format("APP segment payload of {} bytes exceeds {}", seg.payload.size(), JPEG_MAX_APP_PAYLOAD));
  Layout lay;
  lay.gray = image.channels == 1;
  const size_t channels = lay.gray ? 1 : 3;
  if (image.width == 0 || image.height == 0 || image.width > 65535 || image.height > 65535)
    internal_error(format("encode_jpeg: image size {}x{} out of range", image.width, image.height));
  if (image.data.size() < image.width * image.height * channels || (!lay.gray && image.channels != 3))
    internal_error("encode_jpeg: image data does not match its size");
  lay.subsample = !lay.gray && quality < 90;
  lay.mcu = lay.subsample ? 16 : 8;
  lay.mcus_x = (image.width + lay.mcu - 1) / lay.mcu;
  lay.mcus_y = (image.height + lay.mcu - 1) / lay.mcu;
  lay.blocks_per_mcu = lay.gray ? 1 : lay.subsample ? 6 : 3;

  const auto qluma = scale_quant_table(JPEG_LUMA_QUANT, quality);
  const auto qchroma = scale_quant_table(JPEG_CHROMA_QUANT, quality);

  std::vector<uint8_t> out;
  // The headers only: the entropy-coded data is appended at the end, once its size is known.
  size_t header_bytes = 1024;
  for (const auto& seg : segments) header_bytes += seg.payload.size() + 4;
  out.reserve(header_bytes);
  out.insert(out.end(), {0xFF, 0xD8});
  const bool exif_first = (!segments.empty() && segments[0].marker == 0xE1) ||
                          (segments.size() > 1 && segments[1].marker == 0xE1);
  if (!exif_first)
    out.insert(out.end(), {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01,
                           0x00, 0x00});
  for (const auto& seg : segments) {
    out.insert(out.end(), {0xFF, seg.marker});
    put_u16(out, (seg.payload.size() + 2) & 0xFFFF);
    out.insert(out.end(), seg.payload.begin(), seg.payload.end());
  }
  out.insert(out.end(), {0xFF, 0xDB});
  put_u16(out, lay.gray ? 67 : 132);
  out.push_back(0x00);
  for (size_t k = 0; k < 64; ++k) out.push_back(qluma[JPEG_ZIGZAG[k]]);
  if (!lay.gray) {
    out.push_back(0x01);
    for (size_t k = 0; k < 64; ++k) out.push_back(qchroma[JPEG_ZIGZAG[k]]);
  }
  out.insert(out.end(), {0xFF, 0xC0});
  put_u16(out, 8 + 3 * channels);
  out.push_back(8);
  put_u16(out, image.height);
  put_u16(out, image.width);
  out.push_back(static_cast<uint8_t>(channels));
  if (lay.gray) {
    out.insert(out.end(), {1, 0x11, 0});
  } else {
    out.insert(out.end(), {1, static_cast<uint8_t>(lay.subsample ? 0x22 : 0x11), 0, 2, 0x11, 1, 3, 0x11, 1});
  }
  write_dht(out, 0x00, DC_LUMA_COUNTS, DC_SYMBOLS);
  write_dht(out, 0x10, AC_LUMA_COUNTS, AC_LUMA_SYMBOLS);
  if (!lay.gray) {
    write_dht(out, 0x01, DC_CHROMA_COUNTS, DC_SYMBOLS);
    write_dht(out, 0x11, AC_CHROMA_COUNTS, AC_CHROMA_SYMBOLS);
  }
  out.insert(out.end(), {0xFF, 0xDA});
  put_u16(out, 6 + 2 * channels);
  out.push_back(static_cast<uint8_t>(channels));
  if (lay.gray) {
    out.insert(out.end(), {1, 0x00});
  } else {
    out.insert(out.end(), {1, 0x00, 2, 0x11, 3, 0x11});
  }
  out.insert(out.end(), {0, 63, 0});

  const EntropyTables tables{make_codes(DC_LUMA_COUNTS, DC_SYMBOLS), make_codes(AC_LUMA_COUNTS, AC_LUMA_SYMBOLS),
                             make_codes(DC_CHROMA_COUNTS, DC_SYMBOLS), make_codes(AC_CHROMA_COUNTS, AC_CHROMA_SYMBOLS)};
  alignas(32) const std::array<float, 64> qfl = quant_factors(qluma);
  alignas(32) const std::array<float, 64> qfc = quant_factors(qchroma);
  const float* ql = qfl.data();
  const float* qc = qfc.data();
  JpegBitWriter bw(out, image.width * image.height * channels / 4);
  int32_t pred[3] = {0, 0, 0};
  // One cursor for a run of MCUs, with room for their every block.
  auto encode_mcus = [&](const int16_t* nat, const uint64_t* masks, size_t count) {
    BitCursor c = bw.begin(count * lay.blocks_per_mcu * MAX_BLOCK_BYTES);
    code_mcus(c, lay, tables, pred, nat, masks, count);
    bw.end(c);
  };
  const size_t row_blocks = lay.mcus_x * lay.blocks_per_mcu;
  const size_t row_coeffs = row_blocks * 64;
  const size_t budget = cpu_budget();
  if (budget < 2 || lay.mcus_y < 2 || in_par_worker()) {
    // A few MCUs at a time, transformed and coded while their coefficients are in the
    // first-level cache.
    constexpr size_t RUN = 8;
    std::vector<int16_t> coeffs(RUN * lay.blocks_per_mcu * 64);
    std::vector<uint64_t> masks(RUN * lay.blocks_per_mcu);
    for (size_t my = 0; my < lay.mcus_y; ++my)
      for (size_t mx = 0; mx < lay.mcus_x; mx += RUN) {
        const size_t end = std::min(mx + RUN, lay.mcus_x);
        transform_mcus(image, lay, ql, qc, my, mx, end, coeffs.data(), masks.data());
        encode_mcus(coeffs.data(), masks.data(), end - mx);
      }
  } else {
    // Workers transform MCU rows into a ring while this thread Huffman-codes them in order, so
    // the serial coding hides the transform. A row's slot is refilled once it is coded.
    const size_t workers = budget - 1;
    const size_t ring = std::min(lay.mcus_y, 2 * workers + 2);
    std::vector<int16_t> coeffs(ring * row_coeffs);
    std::vector<uint64_t> masks(ring * row_blocks);
    std::vector<std::atomic<uint8_t>> ready(lay.mcus_y);
    std::atomic<size_t> next{0}, coded{0};
    std::atomic<bool> abort{false};
    std::mutex fault_mutex;
    std::exception_ptr fault;
    auto worker = [&] {
      try {
        for (;;) {
          const size_t k = next.fetch_add(1);
          if (k >= lay.mcus_y) return;
          size_t c;
          while (k >= (c = coded.load(std::memory_order_acquire)) + ring) coded.wait(c);
          if (abort.load()) return;
          transform_mcus(image, lay, ql, qc, k, 0, lay.mcus_x, coeffs.data() + (k % ring) * row_coeffs,
                         masks.data() + (k % ring) * row_blocks);
          ready[k].store(1, std::memory_order_release);
          ready[k].notify_one();
        }
      } catch (...) {
        {
          std::lock_guard lock(fault_mutex);
          if (!fault) fault = std::current_exception();
        }
        abort.store(true);
        for (auto& r : ready) {
          r.store(1);
          r.notify_one();
        }
      }
    };
    auto coder = [&] {
      for (size_t k = 0; k < lay.mcus_y; ++k) {
        while (ready[k].load(std::memory_order_acquire) == 0) ready[k].wait(0);
        if (abort.load()) break;
        encode_mcus(coeffs.data() + (k % ring) * row_coeffs, masks.data() + (k % ring) * row_blocks, lay.mcus_x);
        coded.store(k + 1, std::memory_order_release);
        coded.notify_all();
      }
      // Release workers still waiting for a slot.
      coded.store(SIZE_MAX / 2, std::memory_order_release);
      coded.notify_all();
    };
    par_detail::run_workers_with_reporter(workers, log_context(), worker, coder);
    if (fault) std::rethrow_exception(fault);
  }
  bw.finish();
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

}  // namespace tsl
