#include "img/jpeg/entropy.h"

#include <algorithm>

#include "img/jpeg/simd.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tsl {

namespace {

constexpr unsigned FAST_SHIFT = 64 - JPEG_FAST_BITS;

inline void consume(JpegBitReader& r, uint32_t n) {
  r.bits <<= n;
  r.count -= n;
}

// Codes the fast lookup leaves out: walk maxcode.
[[gnu::noinline]] int decode_slow(JpegBitReader& r, const JpegHuffTable& t) {
  const auto t16 = static_cast<int32_t>(r.bits >> 48);
  // From the first length the table build does not check: a prefix the fast table leaves out
  // (none, or a code past an over-full length) decodes as the walk has it.
  for (uint32_t len = JPEG_CHECKED_BITS + 1; len <= 16; ++len) {
    const int32_t code = t16 >> (16 - len);
    if (code <= t.maxcode[len]) {
      consume(r, len);
      const int64_t i = int64_t{code} + t.valptr[len] - t.mincode[len];
      if (i < 0 || i >= static_cast<int64_t>(t.values.size())) return -1;
      return t.values[static_cast<size_t>(i)];
    }
  }
  return -1;
}

// Assumes at least 16 valid bits.
inline int decode_filled(JpegBitReader& r, const JpegHuffTable& t) {
  const uint32_t e = t.fast[r.bits >> FAST_SHIFT];
  if (e != 0) {
    consume(r, e >> 8);
    return static_cast<int>(e & 0xFF);
  }
  return decode_slow(r, t);
}

inline int32_t extend(uint32_t v, uint32_t n) {
  return static_cast<int32_t>(v) < (1 << (n - 1)) ? static_cast<int32_t>(v) - (1 << n) + 1 : static_cast<int32_t>(v);
}

// Predictor sums wrap like the 16-bit coefficients they feed instead of overflowing.
inline int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int16_t shifted(int32_t v, uint32_t al) { return static_cast<int16_t>(static_cast<uint32_t>(v) << al); }

// Eight 16-byte stores, written out: as a loop the compiler turns them back into a memset,
// which it emits as a string store whose start-up costs more than the block.
inline void clear_block(int16_t* block) {
#if defined(__SSE2__)
  auto* b = reinterpret_cast<__m128i*>(block);
  const __m128i z = _mm_setzero_si128();
  _mm_storeu_si128(b, z);
  _mm_storeu_si128(b + 1, z);
  _mm_storeu_si128(b + 2, z);
  _mm_storeu_si128(b + 3, z);
  _mm_storeu_si128(b + 4, z);
  _mm_storeu_si128(b + 5, z);
  _mm_storeu_si128(b + 6, z);
  _mm_storeu_si128(b + 7, z);
#else
  std::memset(block, 0, 64 * sizeof(int16_t));
#endif
}

void build_fast_tables(JpegHuffTable& t, JpegTableUse use) {
  const bool dc = use != JpegTableUse::Ac, ac = use != JpegTableUse::Dc;
  constexpr uint32_t N = JPEG_FAST_AC_BITS;
  for (uint32_t i = 0; i < (1u << N); ++i) {
    // The canonical walk over the code lengths that fit in N bits.
    uint32_t len = 0, rs = 0;
    for (uint32_t l = 1; l <= N; ++l) {
      const auto code = static_cast<int32_t>(i >> (N - l));
      if (t.maxcode[l] >= 0 && code <= t.maxcode[l]) {
        const int64_t k = int64_t{code} + t.valptr[l] - t.mincode[l];
        if (k >= 0 && k < static_cast<int64_t>(t.values.size())) {
          len = l;
          rs = t.values[static_cast<size_t>(k)];
        }
        break;
      }
    }
    if (len == 0) continue;
    // As a DC table: the symbol is the size of the difference that follows the code.
    if (dc && rs == 0) {
      t.fast_dc[i] = static_cast<int32_t>(len);
    } else if (dc && len + rs <= N) {
      const uint32_t v = ((i << len) & ((1u << N) - 1)) >> (N - rs);
      t.fast_dc[i] = static_cast<int32_t>(static_cast<uint32_t>(extend(v, rs)) << 16) | static_cast<int32_t>(len + rs);
    }
    const uint32_t run = rs >> 4, s = rs & 15;
    if (!ac) continue;
    if (s == 0) {
      if (run == 0) t.fast_ac[i] = (JPEG_FAST_AC_EOB_RUN << 8) | static_cast<int32_t>(len);
      continue;
    }
    if (len + s > N) continue;
    const uint32_t v = ((i << len) & ((1u << N) - 1)) >> (N - s);
    t.fast_ac[i] = static_cast<int32_t>(static_cast<uint32_t>(extend(v, s)) << 16) |
                   static_cast<int32_t>((run << 8) | (len + s));
  }
  if (!ac) return;
  // A second symbol resolves when its code and value lie wholly within the bits the first
  // left of the index: its fast_ac entry then depends on those bits alone.
  for (uint32_t i = 0; i < (1u << N); ++i) {
    const int32_t first = t.fast_ac[i];
    if (first == 0) continue;
    const uint32_t n1 = static_cast<uint32_t>(first) & 0xFF, run1 = (static_cast<uint32_t>(first) >> 8) & 0xFF;
    uint64_t e = uint64_t{n1} | uint64_t{run1} << 8 | uint64_t{n1} << 24 |
                 uint64_t{static_cast<uint16_t>(first >> 16)} << 32;
    if (run1 != JPEG_FAST_AC_EOB_RUN && n1 < N) {
      const int32_t second = t.fast_ac[(i << n1) & ((1u << N) - 1)];
      const uint32_t n2 = static_cast<uint32_t>(second) & 0xFF;
      if (second != 0 && n1 + n2 <= N) {
        e = uint64_t{n1 + n2} | uint64_t{run1} << 8 | uint64_t{(static_cast<uint32_t>(second) >> 8) & 0xFF} << 16 |
            uint64_t{n1} << 24 | uint64_t{static_cast<uint16_t>(first >> 16)} << 32 |
            uint64_t{static_cast<uint16_t>(second >> 16)} << 48;
      }
    }
    t.fast_ac2[i] = e;
  }
  // The skip table, from the one symbol each prefix of its width starts with, where its code
  // and value fit: by the canonical walk, which takes the shortest length whose maxcode the
  // prefix's first bits do not pass, the prefixes first taken at each length are one range.
  constexpr uint32_t S = JPEG_SKIP_BITS;
  std::array<uint16_t, 1 << S> one{};
  uint32_t covered = 0;
  for (uint32_t l = 1; l <= S && covered < (1u << S); ++l) {
    if (t.maxcode[l] < 0) continue;
    const auto bound = static_cast<uint32_t>(
        std::min<uint64_t>((uint64_t{static_cast<uint32_t>(t.maxcode[l])} + 1) << (S - l), uint64_t{1} << S));
    for (uint32_t i = covered; i < bound; ++i) {
      const int64_t k = int64_t{i >> (S - l)} + t.valptr[l] - t.mincode[l];
      if (k < 0 || k >= static_cast<int64_t>(t.values.size())) continue;
      const uint32_t rs = t.values[static_cast<size_t>(k)], run = rs >> 4, size = rs & 15;
      if (size == 0) {
        // An end of block counts as a position: it is read only before position 64.
        if (run == 0) one[i] = static_cast<uint16_t>(l | 1u << 4 | 1u << 11);
      } else if (l + size <= S) {
        one[i] = static_cast<uint16_t>((l + size) | (run + 1) << 4);
      }
    }
    covered = std::max(covered, bound);
  }
  for (uint32_t i = 0; i < (1u << S); ++i) {
    uint32_t taken = 0, advance = 0, eob = 0;
    for (;;) {
      const uint32_t e = one[(i << taken) & ((1u << S) - 1)];
      const uint32_t n = e & 15;
      if (e == 0 || taken + n > S) break;
      taken += n;
      advance += (e >> 4) & 0x7F;
      if ((e >> 11) != 0) {
        eob = 1;
        break;
      }
      if (taken == S) break;
    }
    if (taken != 0) t.skip_ac[i] = static_cast<uint16_t>(taken | advance << 4 | eob << 11);
  }
}

}  // namespace

std::expected<JpegHuffTable, std::string> JpegHuffTable::build(std::span<const uint8_t, 16> counts,
                                                               std::span<const uint8_t> symbols, JpegTableUse use) {
  JpegHuffTable t;
  size_t total = 0;
  for (uint8_t c : counts) total += c;
  if (symbols.size() < total) return std::unexpected("huffman table lacks symbols");
  t.values.assign(symbols.begin(), symbols.begin() + static_cast<std::ptrdiff_t>(total));
  int32_t code = 0;
  int32_t k = 0;
  for (uint32_t len = 1; len <= 16; ++len) {
    t.valptr[len] = k;
    t.mincode[len] = code;
    for (uint32_t n = 0; n < counts[len - 1]; ++n) {
      if (len <= JPEG_CHECKED_BITS && code >= (1 << len)) return std::unexpected("over-full huffman table");
      if (len <= JPEG_FAST_BITS && code < (1 << len)) {
        const uint32_t first = static_cast<uint32_t>(code) << (JPEG_FAST_BITS - len);
        const auto entry = static_cast<uint16_t>((len << 8) | t.values[static_cast<size_t>(k)]);
        for (uint32_t j = 0; j < (1u << (JPEG_FAST_BITS - len)); ++j) t.fast[first | j] = entry;
      }
      ++code;
      ++k;
    }
    t.maxcode[len] = counts[len - 1] > 0 ? code - 1 : -1;
    code *= 2;
  }
  t.maxcode[17] = INT32_MAX;
  build_fast_tables(t, use);
  return t;
}

void JpegBitReader::refill() {
  if (count >= 56) return;
  if (!marker_hit && pos + 8 <= length) {
    uint64_t word;
    std::memcpy(&word, data + pos, 8);
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    // No 0xFF among the 8 bytes: take as many whole bytes as the buffer has room for, short of
    // filling it (LocalBits shifts a word right by the count).
    const uint64_t inv = ~word;
    if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) == 0) {
      const uint32_t n = (63 - count) >> 3;
      bits |= (word >> (64 - 8 * n)) << (64 - count - 8 * n);
      count += 8 * n;
      pos += n;
      return;
    }
  }
  while (count < 56) {
    uint64_t b = 0;
    bool real = false;
    if (!marker_hit && pos < length) {
      const uint8_t c = data[pos];
      if (c != 0xFF) {
        b = c;
        ++pos;
        real = true;
      } else if (pos + 1 < length && data[pos + 1] == 0x00) {
        b = 0xFF;
        pos += 2;
        real = true;
      } else {
        marker_hit = true;
      }
    }
    // Capped so a long run of decoding past the data cannot wrap the count.
    if (!real && zero_fill < (1u << 30)) zero_fill += 8;
    bits |= b << (56 - count);
    count += 8;
  }
}

void JpegBitReader::resync_restart() {
  overran = ran_dry();
  zero_fill = 0;
  bits = 0;
  count = 0;
  marker_hit = false;
  while (pos + 1 < length) {
    if (data[pos] != 0xFF) {
      ++pos;
      continue;
    }
    const uint8_t m = data[pos + 1];
    if (m >= 0xD0 && m <= 0xD7) {
      pos += 2;
      return;
    }
    if (m == 0x00) {
      pos += 2;
    } else if (m == 0xFF) {
      ++pos;  // fill byte: the next 0xFF may start the marker
    } else {
      return;
    }
  }
  pos = length;
}

int jpeg_decode_huffman(JpegBitReader& reader, const JpegHuffTable& table) {
  if (reader.count <= 15) reader.refill();
  return decode_filled(reader, table);
}

namespace {

// The hot loop of sequential decoding. The bit buffer and the read position live in locals
// while the codes of a run of blocks are decoded (stores into the blocks could otherwise force
// them through memory), and are handed back to the reader around the rare slow paths. The
// buffer is topped up in the AC loops before every lookup (top_up), without a branch on the
// count left, which no predictor follows; elsewhere once fewer than 32 bits remain. Eight
// bytes are loaded and as many whole bytes as fit are taken (the bits of a partly taken byte
// are ORed in as well, and again, identically, by the next load). Only a window holding a 0xFF
// (a stuffed byte or a marker) or the end of the data takes the careful byte-by-byte refill.
// So at least 32 bits are there for every code (<= 16 bits) and its value bits (<= 15), and
// the fast AC table resolves most codes with their value, and the end of block, in one lookup.
// The AC loops take a lookup's index before topping up (at least 20 bits are left then, as
// every lookup takes at most 12 of the 32 and every path that may take more refills after
// it), so the top-up runs beside the lookup instead of ahead of it on the chain from one
// symbol to the next.
struct LocalBits {
  JpegBitReader& r;
  uint64_t bits;
  uint32_t count;
  size_t pos;
  size_t limit;  // eight bytes may be loaded from below this position (none once a marker is met)

  explicit LocalBits(JpegBitReader& reader)
      : r(reader), bits(reader.bits), count(reader.count), pos(reader.pos),
        limit(reader.marker_hit || reader.length < 8 ? 0 : reader.length - 7) {}

  // Takes the window at pos when it holds no 0xFF byte, whatever the count (at most 63).
  [[gnu::always_inline]] bool merge_window() {
    if (pos >= limit) return false;
    uint64_t word;
    std::memcpy(&word, r.data + pos, 8);
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    const uint64_t inv = ~word;
    if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) != 0) [[unlikely]] return false;
    bits |= word >> count;
    pos += (63 - count) >> 3;
    count |= 56;
    return true;
  }
  // Before every lookup of the AC loops: near a 0xFF or the end of the data, the careful
  // refill only once fewer than 32 bits are left.
  [[gnu::always_inline]] void top_up() {
    if (!merge_window() && count < 32) careful();
  }
  // Call with fewer than 32 bits left.
  [[gnu::always_inline]] void refill() {
    if (!merge_window()) careful();
  }
  // The reader's byte-by-byte refill. Not a call that takes this object: its fields then
  // stay in registers.
  [[gnu::always_inline]] void careful() {
    sync();
    r.refill();
    bits = r.bits;
    count = r.count;
    pos = r.pos;
    if (r.marker_hit) limit = 0;
  }
  void sync() {
    r.bits = bits;
    r.count = count;
    r.pos = pos;
  }
  // A code the fast table does not resolve; -1 when it is not in the table.
  int slow(const JpegHuffTable& t) {
    r.bits = bits;
    r.count = count;
    const int s = decode_slow(r, t);
    bits = r.bits;
    count = r.count;
    return s;
  }
  [[gnu::always_inline]] void consume(uint32_t n) {
    bits <<= n;
    count -= n;
  }
  // The next symbol of `t`: from the fast table when it resolves the code, else the walk;
  // -1 when the code is not in the table.
  [[gnu::always_inline]] int symbol(const JpegHuffTable& t) {
    if (const uint32_t e = t.fast[bits >> FAST_SHIFT]; e != 0) {
      consume(e >> 8);
      return static_cast<int>(e & 0xFF);
    }
    return slow(t);
  }
};

// The DC's value into the block and then its AC coefficients (see decode_block).
template <bool All, bool Cleared>
[[gnu::always_inline]] inline JpegEntropyError decode_ac(LocalBits& b, const JpegHuffTable& ac, int16_t* block,
                                                         uint32_t keep, int32_t dc_pred) {
  block[0] = static_cast<int16_t>(dc_pred);
  uint32_t k = 1;
  // Without All, the positions past `keep` are only walked over (below).
  while (All ? k < 64 : k <= keep) {
    if constexpr (Cleared) {
      // Each lookup waits on the shift by the previous one's length, so two short symbols
      // (at most JPEG_FAST_AC_BITS together) are taken per lookup where they fit. A lone
      // symbol goes the same way without a branch on which it is: its "second" is a zero
      // stored one position on, where the cleared block holds zero until a later symbol
      // writes it, and k then moves past the first only.
      const uint64_t fa = ac.fast_ac2[b.bits >> (64 - JPEG_FAST_AC_BITS)];
      b.top_up();
      if (fa != 0) {
        const auto taken = static_cast<uint32_t>(fa & 0xFF), first_bits = static_cast<uint32_t>(fa >> 24) & 0xFF;
        k += static_cast<uint32_t>(fa >> 8) & 0xFF;
        if (k >= 63) [[unlikely]] {
          // The first ends the block (or runs past it): a second is not this block's.
          b.consume(first_bits);
          if (k > 63) return JpegEntropyError::None;
          block[JPEG_ZIGZAG[k]] = static_cast<int16_t>(fa >> 32);
          return JpegEntropyError::None;
        }
        b.consume(taken);
        block[JPEG_ZIGZAG[k]] = static_cast<int16_t>(fa >> 32);
        const uint32_t second = k + 1 + (static_cast<uint32_t>(fa >> 16) & 0xFF);
        if (second > 63) return JpegEntropyError::None;
        block[JPEG_ZIGZAG[second]] = static_cast<int16_t>(fa >> 48);
        k = second + static_cast<uint32_t>(taken != first_bits);
        continue;
      }
    } else {
      if (b.count < 32) b.refill();
      const int32_t fa = ac.fast_ac[b.bits >> (64 - JPEG_FAST_AC_BITS)];
      if (fa != 0) {
        b.consume(static_cast<uint32_t>(fa & 0xFF));
        k += static_cast<uint32_t>(fa >> 8) & 0xFF;
        if (k > 63) return JpegEntropyError::None;
        block[JPEG_ZIGZAG[k]] = static_cast<int16_t>(fa >> 16);
        ++k;
        continue;
      }
    }
    // A code of up to 10 bits whose value bits did not fit the table: still resolved in
    // registers; only longer codes take the walk.
    const int rs = b.symbol(ac);
    if (rs < 0) return JpegEntropyError::BadCode;
    const uint32_t run = static_cast<uint32_t>(rs) >> 4, size = static_cast<uint32_t>(rs) & 15;
    if (size == 0) {
      if (run != 15) return JpegEntropyError::None;
      k += 16;
      if (b.count < 32) b.refill();
      continue;
    }
    k += run;
    if (k > 63) return JpegEntropyError::None;
    const auto v = static_cast<uint32_t>(b.bits >> (64 - size));
    b.consume(size);
    block[JPEG_ZIGZAG[k]] = static_cast<int16_t>(extend(v, size));
    ++k;
    if (b.count < 32) b.refill();
  }
  if constexpr (!All) {
    // The coefficients past `keep` are dropped, so only their lengths matter: one lookup
    // takes every whole symbol its index holds, as long as they stay within the block (a
    // symbol past it ends the block, and the rest of the bits are the next block's).
    while (k < 64) {
      const uint32_t s = ac.skip_ac[b.bits >> (64 - JPEG_SKIP_BITS)];
      b.top_up();
      const uint32_t advance = (s >> 4) & 0x7F;
      if (s != 0 && k + advance <= 64) {
        b.consume(s & 15);
        if ((s >> 11) != 0) return JpegEntropyError::None;
        k += advance;
        continue;
      }
      const int rs = b.symbol(ac);
      if (rs < 0) return JpegEntropyError::BadCode;
      const uint32_t run = static_cast<uint32_t>(rs) >> 4, size = static_cast<uint32_t>(rs) & 15;
      if (size == 0) {
        if (run != 15) break;
        k += 16;
        if (b.count < 32) b.refill();
        continue;
      }
      k += run;
      if (k > 63) break;
      b.consume(size);
      ++k;
      if (b.count < 32) b.refill();
    }
  }
  return JpegEntropyError::None;
}

// One block, writing only the positions it decodes; with All every decoded coefficient is
// stored, else those the walk meets until it passes `keep` (the last ones may lie past it,
// where the reconstruction reads nothing: stored without a branch on the position), and the
// rest are decoded and dropped. With Cleared the block was zeroed before, and positions not
// yet decoded may be written with zero.
template <bool All, bool Cleared>
[[gnu::always_inline]] inline JpegEntropyError decode_block(LocalBits& b, const JpegHuffTable& dc,
                                                            const JpegHuffTable& ac, int32_t& dc_pred,
                                                            int16_t* block, uint32_t keep) {
  if (b.count < 32) b.refill();
  if (const int32_t fd = dc.fast_dc[b.bits >> (64 - JPEG_FAST_AC_BITS)]; fd != 0) [[likely]] {
    b.consume(static_cast<uint32_t>(fd & 0xFF));
    dc_pred = wrap_add(dc_pred, fd >> 16);
  } else {
    const int s = b.symbol(dc);
    if (s < 0) return JpegEntropyError::BadCode;
    if (s > 16) return JpegEntropyError::BadDcCategory;
    if (s != 0) {
      // At most 16 code bits were taken from at least 32, so the value bits are there.
      const auto v = static_cast<uint32_t>(b.bits >> (64 - s));
      b.consume(static_cast<uint32_t>(s));
      dc_pred = wrap_add(dc_pred, extend(v, static_cast<uint32_t>(s)));
    }
    if (b.count < 32) b.refill();
  }
  return decode_ac<All, Cleared>(b, ac, block, keep, dc_pred);
}

}  // namespace

JpegEntropyError decode_block_baseline(JpegBitReader& r, const JpegHuffTable& dc, const JpegHuffTable& ac,
                                       int32_t& dc_pred, int16_t* block) {
  LocalBits b(r);
  const JpegEntropyError e = decode_block<true, false>(b, dc, ac, dc_pred, block, 63);
  b.sync();
  return e;
}

namespace {

[[gnu::always_inline]] inline JpegEntropyError mcus_baseline(JpegBitReader& r, std::span<const JpegBlockSlot> slots,
                                                             size_t first, size_t n) {
  LocalBits b(r);
  JpegEntropyError e = JpegEntropyError::None;
  // At full size every block keeps all: one loop without the choice, whose registers then
  // serve one block decoder.
  if (std::ranges::all_of(slots, [](const JpegBlockSlot& s) { return s.keep >= 63; })) {
    for (size_t m = first; m < first + n && e == JpegEntropyError::None; ++m)
      for (const JpegBlockSlot& slot : slots) {
        int16_t* block = slot.block + m * slot.step;
        clear_block(block);
        e = decode_block<true, true>(b, *slot.dc, *slot.ac, *slot.dc_pred, block, 63);
        if (e != JpegEntropyError::None) break;
      }
    b.sync();
    return e;
  }
  for (size_t m = first; m < first + n && e == JpegEntropyError::None; ++m)
    for (const JpegBlockSlot& slot : slots) {
      int16_t* block = slot.block + m * slot.step;
      // Cleared here, while the block is about to be written anyway, rather than a row at a
      // time ahead: a ring slot is reused without ever being cleared as a whole.
      if (slot.keep != 0) clear_block(block);
      e = slot.keep >= 63 ? decode_block<true, true>(b, *slot.dc, *slot.ac, *slot.dc_pred, block, 63)
                          : decode_block<false, true>(b, *slot.dc, *slot.ac, *slot.dc_pred, block, slot.keep);
      if (e != JpegEntropyError::None) break;
    }
  b.sync();
  return e;
}

#if defined(__x86_64__) || defined(__i386__)
// The vector road's copy: with BMI2 the shifts by a symbol's length take one instruction, not
// three, and they lie on the chain from one lookup to the next.
[[gnu::target("bmi2")]] JpegEntropyError mcus_baseline_bmi2(JpegBitReader& r, std::span<const JpegBlockSlot> slots,
                                                           size_t first, size_t n) {
  return mcus_baseline(r, slots, first, n);
}
#endif

}  // namespace

JpegEntropyError decode_mcus_baseline(JpegBitReader& r, std::span<const JpegBlockSlot> slots, size_t first, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  if (jpeg_bmi2_path()) return mcus_baseline_bmi2(r, slots, first, n);
#endif
  return mcus_baseline(r, slots, first, n);
}

JpegEntropyError decode_dc_first(JpegBitReader& r, const JpegHuffTable& dc, int32_t& dc_pred, uint32_t al,
                                 int16_t* block) {
  const int s = jpeg_decode_huffman(r, dc);
  if (s < 0) return JpegEntropyError::BadCode;
  if (s > 16) return JpegEntropyError::BadDcCategory;
  dc_pred = wrap_add(dc_pred, r.receive_extend(static_cast<uint32_t>(s)));
  block[0] = shifted(dc_pred, al);
  return JpegEntropyError::None;
}

JpegEntropyError decode_dc_refine(JpegBitReader& r, uint32_t al, int16_t* block) {
  if (r.read_bit() != 0) block[0] = static_cast<int16_t>(block[0] | (1 << al));
  return JpegEntropyError::None;
}

JpegEntropyError decode_ac_first(JpegBitReader& r, const JpegHuffTable& ac, uint32_t ss, uint32_t se,
                                 uint32_t al, uint32_t& eob_run, int16_t* block) {
  if (eob_run > 0) {
    --eob_run;
    return JpegEntropyError::None;
  }
  uint32_t k = ss;
  while (k <= se) {
    const int rs = jpeg_decode_huffman(r, ac);
    if (rs < 0) return JpegEntropyError::BadCode;
    const uint32_t run = static_cast<uint32_t>(rs) >> 4, size = static_cast<uint32_t>(rs) & 15;
    if (size != 0) {
      k += run;
      if (k > 63) break;
      block[JPEG_ZIGZAG[k]] = shifted(r.receive_extend(size), al);
      ++k;
    } else if (run == 15) {
      k += 16;
    } else {
      // The first block of an end-of-band run: eob_run counts the blocks still to come.
      eob_run = (1u << run) - 1 + r.read_bits(run);
      break;
    }
  }
  return JpegEntropyError::None;
}

JpegEntropyError decode_ac_refine(JpegBitReader& r, const JpegHuffTable& ac, uint32_t ss, uint32_t se,
                                  uint32_t al, uint32_t& eob_run, int16_t* block) {
  const int32_t p1 = 1 << al;
  const int32_t m1 = -p1;
  auto correct = [&](int16_t& c) {
    if (r.read_bit() != 0 && (c & p1) == 0) c = static_cast<int16_t>(c > 0 ? c + p1 : c + m1);
  };
  if (eob_run > 0) {
    --eob_run;
    for (uint32_t k = ss; k <= se; ++k) {
      int16_t& c = block[JPEG_ZIGZAG[k]];
      if (c != 0) correct(c);
    }
    return JpegEntropyError::None;
  }
  uint32_t k = ss;
  while (k <= se) {
    const int rs = jpeg_decode_huffman(r, ac);
    if (rs < 0) return JpegEntropyError::BadCode;
    uint32_t run = static_cast<uint32_t>(rs) >> 4;
    const uint32_t size = static_cast<uint32_t>(rs) & 15;
    int32_t value = 0;
    if (size != 0) {
      // The sign bit comes before the correction bits of the coefficients skipped below.
      value = r.read_bit() != 0 ? p1 : m1;
    } else if (run != 15) {
      eob_run = (1u << run) - 1 + r.read_bits(run);
      run = 64;  // fill nothing; only correct the rest of the band
    }
    while (k <= se) {
      int16_t& c = block[JPEG_ZIGZAG[k]];
      if (c != 0) {
        correct(c);
      } else if (run == 0) {
        c = static_cast<int16_t>(value);
        ++k;
        break;
      } else {
        --run;
      }
      ++k;
    }
  }
  return JpegEntropyError::None;
}

}  // namespace tsl
