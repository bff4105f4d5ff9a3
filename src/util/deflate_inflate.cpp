// The DEFLATE decoder (inflate of util/deflate.h).
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/deflate.h"
#include "util/deflate_format.h"
#include "util/text.h"

namespace tsl {

namespace {

using namespace deflate_format;

// Decode-table entries, one u32:
//   bits 0-4   bits to drop for this entry: its code's bits at this table level plus the extra
//              bits that follow the code, or the root bits of a subtable pointer (0: no code
//              has this bit pattern); bits 5-7 stay zero
//   bits 8-12  the code's bits at this level (the extra bits start above them), or the
//              subtable's index bits
//   bit 13     SUB: a pointer to a subtable for codes longer than the root bits
//   bit 14     LIT: a literal byte
//   bit 15     EXC: end of block (value 0), an unusable symbol (value 1), no code (value 2)
//   bits 16-31 the literal, the length or distance base, or the subtable's start
// Holding code and extra bits in one count lets the decoder drop both with one shift and cut
// the extra bits out of the bits saved before it.
constexpr uint32_t E_SUB = 1u << 13;
constexpr uint32_t E_LIT = 1u << 14;
constexpr uint32_t E_EXC = 1u << 15;
constexpr uint32_t E_NO_CODE = E_EXC | 2u << 16;
constexpr unsigned LIT_ROOT = 11;  // 8 KiB: nearly every literal/length code fits the root
constexpr unsigned DIST_ROOT = 8;
constexpr unsigned CL_ROOT = 7;  // code-length codes are at most 7 bits: no subtables

// Templates give the flags, value and extra-bit count (bits 8-12) of a symbol.
inline uint32_t lit_template(unsigned s) {
  if (s < 256) return E_LIT | s << 16;
  if (s == 256) return E_EXC;
  if (s <= 285) return static_cast<uint32_t>(LEN_EXTRA[s - 257]) << 8 | static_cast<uint32_t>(LEN_BASE[s - 257]) << 16;
  return E_EXC | 1u << 16;  // 286, 287
}
inline uint32_t dist_template(unsigned s) {
  if (s < 30) return static_cast<uint32_t>(DIST_EXTRA[s]) << 8 | static_cast<uint32_t>(DIST_BASE[s]) << 16;
  return E_EXC | 1u << 16;  // 30, 31
}
inline uint32_t plain_template(unsigned s) { return s << 16; }

// The entry of a symbol whose code has `bits` bits at its table level.
inline uint32_t entry_of(uint32_t tmpl, unsigned bits) {
  const unsigned extra = (tmpl >> 8) & 31;
  return (tmpl & ~(31u << 8)) | (bits + extra) | bits << 8;
}

// Builds the table of a canonical code. Incomplete codes are kept (unused patterns decode as
// no code); an over-subscribed set has no consistent decoding and is refused.
template <typename Template>
bool build_decode_table(std::span<const uint8_t> lengths, unsigned root, Template tmpl, std::vector<uint32_t>& table) {
  unsigned count[16] = {};
  for (uint8_t l : lengths) ++count[l];
  count[0] = 0;
  int left = 1;
  for (unsigned l = 1; l <= 15; ++l) {
    left = (left << 1) - static_cast<int>(count[l]);
    if (left < 0) return false;
  }
  // Symbols sorted by (length, symbol), and the first canonical code of each length.
  unsigned offs[17] = {};
  for (unsigned l = 1; l <= 15; ++l) offs[l + 1] = offs[l] + count[l];
  uint16_t sorted[320];
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) sorted[offs[lengths[s]]++] = static_cast<uint16_t>(s);
  uint32_t next_code[16] = {};
  uint32_t code = 0;
  for (unsigned l = 1; l <= 15; ++l) {
    code = (code + count[l - 1]) << 1;
    next_code[l] = code;
  }

  const size_t root_size = size_t{1} << root;
  table.assign(root_size, E_NO_CODE);
  const size_t total = offs[15];  // offs[l] now holds the end of length l's run
  size_t k = 0;
  // Codes that fit the root table fill every slot whose low bits are the code.
  for (; k < total; ++k) {
    unsigned s = sorted[k];
    unsigned l = lengths[s];
    if (l > root) break;
    uint32_t r = reverse_bits(next_code[l]++, l);
    uint32_t e = entry_of(tmpl(s), l);
    for (size_t idx = r; idx < root_size; idx += size_t{1} << l) table[idx] = e;
  }
  // Longer codes: one subtable per root prefix, as deep as that prefix's longest code. The
  // codes of one prefix are consecutive in canonical order.
  while (k < total) {
    unsigned s0 = sorted[k];
    unsigned l0 = lengths[s0];
    uint32_t c0 = next_code[l0];
    uint32_t prefix = c0 >> (l0 - root);
    size_t end = k;
    unsigned deepest = l0;
    {
      uint32_t nc[16];
      std::copy(std::begin(next_code), std::end(next_code), nc);
      while (end < total) {
        unsigned l = lengths[sorted[end]];
        if ((nc[l] >> (l - root)) != prefix) break;
        ++nc[l];
        deepest = l;
        ++end;
      }
    }
    const unsigned sub_bits = deepest - root;
    const size_t start = table.size();
    table[reverse_bits(prefix, root)] = E_SUB | root | sub_bits << 8 | static_cast<uint32_t>(start) << 16;
    table.resize(start + (size_t{1} << sub_bits), E_NO_CODE);
    for (; k < end; ++k) {
      unsigned s = sorted[k];
      unsigned l = lengths[s];
      uint32_t c = next_code[l]++;
      unsigned rest = l - root;
      uint32_t r = reverse_bits(c & ((1u << rest) - 1), rest);
      uint32_t e = entry_of(tmpl(s), rest);
      for (size_t idx = r; idx < (size_t{1} << sub_bits); idx += size_t{1} << rest) table[start + idx] = e;
    }
  }
  return true;
}

struct FixedTables {
  std::vector<uint32_t> lit, dist;
  FixedTables() {
    uint8_t l[288];
    std::fill(l, l + 144, 8);
    std::fill(l + 144, l + 256, 9);
    std::fill(l + 256, l + 280, 7);
    std::fill(l + 280, l + 288, 8);
    uint8_t d[30];
    std::fill(d, d + 30, 5);
    build_decode_table(l, LIT_ROOT, lit_template, lit);
    build_decode_table(d, DIST_ROOT, dist_template, dist);
  }
};

const FixedTables& fixed_tables() {
  static const FixedTables tables;
  return tables;
}

inline uint64_t low_bits(uint64_t v, unsigned n) { return v & ((uint64_t{1} << n) - 1); }

// The value of an entry (a length, distance or code-length symbol) from the bits that were
// in the buffer before the entry's bits were dropped.
inline uint32_t entry_value(uint32_t e, uint64_t saved) {
  return (e >> 16) + static_cast<uint32_t>(low_bits(saved, e & 31) >> ((e >> 8) & 31));
}

// Bits are taken least-significant first from a 64-bit buffer. Near the end of the input the
// buffer is filled with zero bytes, counted in `overrun`, so decoding never reads outside the
// input; whether a symbol used such bits is checked afterwards (`overread`).
struct BitReader {
  const uint8_t* in;
  const uint8_t* end;
  uint64_t buf = 0;
  unsigned n = 0;      // valid bits in buf (zero fill included)
  size_t overrun = 0;  // zero bytes fed after the end of the input

  // Afterwards at least 56 bits are buffered.
  void refill() {
    if (end - in >= 8) {
      // The bytes above n may already be in buf from the previous load: or-ing the same
      // bytes again changes nothing.
      buf |= load64(in) << n;
      in += (63 - n) >> 3;
      n |= 56;
    } else {
      while (n <= 56) {
        if (in < end)
          buf |= static_cast<uint64_t>(*in++) << n;
        else
          ++overrun;
        n += 8;
      }
    }
  }
  uint32_t peek(unsigned k) const { return static_cast<uint32_t>(low_bits(buf, k)); }
  void drop(unsigned k) {
    buf >>= k;
    n -= k;
  }
  uint32_t take(unsigned k) {
    uint32_t v = peek(k);
    drop(k);
    return v;
  }
  // Looks an entry up (root table, then subtable) and drops its code and extra bits; returns
  // the entry and the bits before the drop in `saved`. The buffer must hold 15 code bits and
  // the extra bits.
  uint32_t decode(const uint32_t* table, unsigned root, uint64_t& saved) {
    uint32_t e = table[peek(root)];
    if (e & E_SUB) {
      drop(root);
      e = table[(e >> 16) + peek((e >> 8) & 31)];
    }
    saved = buf;
    drop(e & 31);
    return e;
  }
  bool overread() const { return overrun * 8 > n; }
  // Position of the next unread byte after the buffered whole bytes are given back.
  const uint8_t* byte_position() const { return in - (n / 8 - overrun); }
};

using InflateResult = std::expected<std::vector<uint8_t>, std::string>;

// Room after the logical end of the output for the stores of match copies (up to 16 bytes
// from the start of a match of 3).
constexpr size_t OUT_SLACK = 32;
// The first allocation trusts the caller's size only as far as the data plausibly expands:
// a header may announce far more than the stream holds (a stream can expand up to 1032-fold,
// but the system's data rarely exceeds 16-fold), and the output doubles when needed.
constexpr uint64_t FIRST_ALLOC_RATIO = 16;
constexpr uint64_t FIRST_ALLOC_MAX = uint64_t{1} << 28;
// The first allocation is reserved, not filled: the vector's zeros go in 64 KiB at a time just
// ahead of the decoder, so that they are written while in cache and overwritten at once, and
// none beyond the decoded end (a caller's maximum may be twice the size it expects).
constexpr uint64_t ZERO_AHEAD = uint64_t{1} << 16;
// The fast loop runs while two refills may load 8 whole input bytes each and the output has
// room for its largest step: a 258-byte match whose last 8-byte store starts below its end.
constexpr size_t FAST_IN = 16;
constexpr size_t FAST_OUT = 258 + 8;

// Copies a match of `length` bytes from `distance` back. May store up to 7 bytes past the
// match, and up to 16 past its start; the caller has that room.
inline void copy_match(uint8_t* o, size_t distance, size_t length) {
  const uint8_t* src = o - distance;
  uint8_t* const stop = o + length;
  if (distance >= 8) {
    // Each load reads bytes already stored: the source runs at least 8 behind.
    store64(o, load64(src));
    store64(o + 8, load64(src + 8));
    o += 16;
    src += 16;
    while (o < stop) {
      store64(o, load64(src));
      o += 8;
      src += 8;
    }
  } else if (distance == 1) {
    const uint64_t v = src[0] * 0x0101010101010101ull;
    do {
      store64(o, v);
      o += 8;
    } while (o < stop);
  } else {
    // Each 8-byte store gets its first `distance` bytes right; step by that much.
    do {
      store64(o, load64(src));
      o += distance;
      src += distance;
    } while (o < stop);
  }
}


// The state the fast loop takes over and hands back.
struct FastLoop {
  uint64_t buf;
  unsigned n;
  const uint8_t* in;
  uint8_t* o;
};

enum class FastExit { margin, block_end, bad_length, bad_distance, no_code, too_far };

const char* fast_exit_message(FastExit e) {
  switch (e) {
    case FastExit::bad_length: return "bad length symbol";
    case FastExit::bad_distance: return "bad distance symbol";
    case FastExit::no_code: return "invalid huffman code";
    case FastExit::too_far: return "distance too far back";
    default: return "";
  }
}

// Decodes symbols of one Huffman block while the input has FAST_IN bytes left before `in_stop`
// and the output FAST_OUT before `o_stop`, so it needs no bounds checks but the distance check.
// A refill leaves at least 56 bits: a length code with its extra bits (15 + 5) fits, and so do
// three literals when the second and third come from the root table (15 + 11 + 11) with the
// lookup of the next entry (11). The next entry is looked up before the refill that precedes
// its use (a refill only adds bits above those the lookup reads), so the lookup does not wait
// for it; after a match, before the copy, which then runs beside the next lookups. An entry's
// bits are dropped before its kind is tested, subtable pointers included (their bit count is
// the root's), so the common kinds take one test each. Its own function, so that its state
// stays in registers.
[[gnu::noinline]] FastExit fast_loop(FastLoop& s, const uint32_t* lt, const uint32_t* dt, const uint8_t* ob,
                                     const uint8_t* in_stop, const uint8_t* o_stop) {
  uint64_t buf = s.buf;
  unsigned n = s.n;
  const uint8_t* in = s.in;
  uint8_t* o = s.o;
  // Afterwards at least 56 bits are buffered; the bits below n are unchanged.
  auto refill = [&] {
    buf |= load64(in) << n;
    in += (63 - n) >> 3;
    n |= 56;
  };
  // Drops the bits of entry x (bits 5-7 are zero, so x & 63 is its bit count).
  auto consume = [&](uint32_t x) {
    buf >>= x & 63;
    n -= x & 31;
  };
  refill();
  uint32_t e = lt[low_bits(buf, LIT_ROOT)];
  do {
    // Here at least 56 bits are buffered and e is the root entry of the lowest ones.
    uint64_t saved = buf;
    consume(e);
    if (e & E_LIT) {
      *o++ = static_cast<uint8_t>(e >> 16);
      e = lt[low_bits(buf, LIT_ROOT)];
      if (e & E_LIT) {
        consume(e);
        *o++ = static_cast<uint8_t>(e >> 16);
        e = lt[low_bits(buf, LIT_ROOT)];
        if (e & E_LIT) {
          consume(e);
          *o++ = static_cast<uint8_t>(e >> 16);
          e = lt[low_bits(buf, LIT_ROOT)];  // at least 19 bits remain
        }
      }
      refill();
      if (e & (E_LIT | E_SUB | E_EXC)) continue;
      // A length follows the literals: decode it here rather than through the loop's top.
      saved = buf;
      consume(e);
    } else if (e & (E_SUB | E_EXC)) [[unlikely]] {
      if (e & E_SUB) {
        e = lt[(e >> 16) + low_bits(buf, (e >> 8) & 31)];
        saved = buf;
        consume(e);
        if (e & E_LIT) {
          *o++ = static_cast<uint8_t>(e >> 16);
          e = lt[low_bits(buf, LIT_ROOT)];
          refill();
          continue;
        }
      }
      if (e & E_EXC) {
        const uint32_t what = e >> 16;
        s = {buf, n, in, o};
        return what == 0 ? FastExit::block_end : what == 1 ? FastExit::bad_length : FastExit::no_code;
      }
    }
    // A length entry; at least 36 bits remain.
    const size_t length = entry_value(e, saved);
    uint32_t d = dt[low_bits(buf, DIST_ROOT)];
    // A distance code with its extra bits (15 + 13) and the next root lookup (11) must fit.
    if (n < 39) [[unlikely]]
      refill();
    saved = buf;
    consume(d);
    if (d & (E_SUB | E_EXC)) [[unlikely]] {
      if (d & E_SUB) {
        d = dt[(d >> 16) + low_bits(buf, (d >> 8) & 31)];
        saved = buf;
        consume(d);
      }
      if (d & E_EXC) {
        s = {buf, n, in, o};
        return (d >> 16) == 1 ? FastExit::bad_distance : FastExit::no_code;
      }
    }
    const size_t distance = entry_value(d, saved);
    if (distance > static_cast<size_t>(o - ob)) [[unlikely]] {
      s = {buf, n, in, o};
      return FastExit::too_far;
    }
    e = lt[low_bits(buf, LIT_ROOT)];
    refill();
    copy_match(o, distance, length);
    o += length;
  } while (in <= in_stop && o <= o_stop);
  s = {buf, n, in, o};
  return FastExit::margin;
}

// Each block's symbols are decoded by the fast loop while the input has FAST_IN bytes left and
// the output room for the largest step; the last symbols, and those that need the output to
// grow, go through the careful loop below it, which checks everything. With `head`, output
// stops at max_size instead of failing there: the stream after that point is neither decoded
// nor checked.
InflateResult inflate_stream(std::span<const uint8_t> data, uint64_t max_size, bool head) {
  BitReader br{data.data(), data.data() + data.size()};
  const uint64_t reserved = std::min<uint64_t>({max_size, data.size() * FIRST_ALLOC_RATIO + 4096, FIRST_ALLOC_MAX});
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(reserved) + OUT_SLACK);
  uint64_t cap = std::min(reserved, ZERO_AHEAD);  // the room in `out` less OUT_SLACK
  out.resize(static_cast<size_t>(cap) + OUT_SLACK);
  uint8_t* ob = out.data();
  uint8_t* o = ob;
  uint8_t* oe = ob + cap;
  auto exceeded = [&] { return std::unexpected(format("inflated data exceeds {} bytes", max_size)); };
  // Makes room for `more` bytes at o, or fails when that would pass max_size.
  auto grow = [&](size_t more) -> bool {
    uint64_t used = static_cast<uint64_t>(o - ob);
    if (used + more > max_size) return false;
    uint64_t want = std::min<uint64_t>(max_size, std::max<uint64_t>(cap * 2, used + more));
    out.resize(static_cast<size_t>(want) + OUT_SLACK);
    cap = want;
    ob = out.data();
    o = ob + used;
    oe = ob + cap;
    return true;
  };
  // How many of `more` bytes to write at o, with room made for them: all of them, or in head
  // mode no more than reach max_size (`full` is then set and decoding ends); nothing when the
  // room cannot be made.
  bool full = false;
  auto room = [&](size_t more) -> std::optional<size_t> {
    const uint64_t used = static_cast<uint64_t>(o - ob);
    const size_t n = head ? static_cast<size_t>(std::min<uint64_t>(more, max_size - used)) : more;
    if (static_cast<size_t>(oe - o) < n && !grow(n)) return std::nullopt;
    if (head && used + n == max_size) full = true;
    return n;
  };
  // Within the reservation the vector keeps its storage, so `ob` and `o` stay valid.
  auto zero_ahead = [&] {
    cap = std::min(reserved, cap + ZERO_AHEAD);
    out.resize(static_cast<size_t>(cap) + OUT_SLACK);
    oe = ob + cap;
  };

  std::vector<uint32_t> lit_dyn, dist_dyn, cl_table;
  bool final = false;
  while (!final && !full) {
    br.refill();
    final = br.take(1) != 0;
    const uint32_t type = br.take(2);
    if (br.overread()) return std::unexpected("truncated deflate stream");
    if (type == 3) return std::unexpected("invalid block type");

    if (type == 0) {
      br.drop(br.n & 7);
      br.refill();
      const uint32_t len = br.take(16);
      br.take(16);  // NLEN: other decoders accept a mismatch too, so it is not compared
      if (br.overread()) return std::unexpected("truncated deflate stream");
      const uint8_t* src = br.byte_position();
      if (static_cast<size_t>(br.end - src) < len) return std::unexpected("truncated deflate stream");
      const auto n = room(len);
      if (!n) return exceeded();
      std::memcpy(o, src, *n);
      o += *n;
      br.in = src + len;
      br.buf = 0;
      br.n = 0;
      br.overrun = 0;
      continue;
    }

    const std::vector<uint32_t>* lit = &fixed_tables().lit;
    const std::vector<uint32_t>* dist = &fixed_tables().dist;
    if (type == 2) {
      br.refill();
      const unsigned hlit = 257 + br.take(5);
      const unsigned hdist = 1 + br.take(5);
      const unsigned hclen = 4 + br.take(4);
      uint8_t cl_len[19] = {};
      for (unsigned k = 0; k < hclen; ++k) {
        br.refill();
        cl_len[CL_ORDER[k]] = static_cast<uint8_t>(br.take(3));
      }
      auto header_error = [&](const char* msg) {
        return std::unexpected(std::string(br.overread() ? "truncated deflate header" : msg));
      };
      if (!build_decode_table(std::span<const uint8_t>(cl_len, 19), CL_ROOT, plain_template, cl_table))
        return header_error("invalid huffman code");
      uint8_t lens[320] = {};
      unsigned i = 0;
      while (i < hlit + hdist) {
        br.refill();
        if (br.overread()) return std::unexpected("truncated deflate header");
        uint64_t saved;
        const uint32_t e = br.decode(cl_table.data(), CL_ROOT, saved);
        if ((e & 31) == 0) return header_error("invalid huffman code");
        const unsigned sym = e >> 16;
        unsigned rep = 1;
        uint8_t value = static_cast<uint8_t>(sym);
        if (sym == 16) {
          if (i == 0) return header_error("repeat with no previous length");
          value = lens[i - 1];
          rep = 3 + br.take(2);
        } else if (sym == 17) {
          value = 0;
          rep = 3 + br.take(3);
        } else if (sym == 18) {
          value = 0;
          rep = 11 + br.take(7);
        }
        rep = std::min(rep, hlit + hdist - i);  // a repeat past the end is cut there
        std::fill(lens + i, lens + i + rep, value);
        i += rep;
      }
      if (br.overread()) return std::unexpected("truncated deflate header");
      if (!build_decode_table(std::span<const uint8_t>(lens, hlit), LIT_ROOT, lit_template, lit_dyn) ||
          !build_decode_table(std::span<const uint8_t>(lens + hlit, hdist), DIST_ROOT, dist_template, dist_dyn))
        return std::unexpected("invalid huffman code");
      lit = &lit_dyn;
      dist = &dist_dyn;
    }

    const uint32_t* lt = lit->data();
    const uint32_t* dt = dist->data();
    auto data_error = [&](const char* msg) {
      return std::unexpected(std::string(br.overread() ? "truncated deflate data" : msg));
    };
    for (;;) {
      if (oe - o < static_cast<ptrdiff_t>(FAST_OUT) && cap < reserved) zero_ahead();
      if (br.end - br.in >= static_cast<ptrdiff_t>(FAST_IN) && oe - o >= static_cast<ptrdiff_t>(FAST_OUT)) {
        FastLoop f{br.buf, br.n, br.in, o};
        const FastExit exit = fast_loop(f, lt, dt, ob, br.end - FAST_IN, oe - FAST_OUT);
        br.buf = f.buf;
        br.n = f.n;
        br.in = f.in;
        o = f.o;
        if (exit == FastExit::block_end) break;
        if (exit != FastExit::margin) return std::unexpected(std::string(fast_exit_message(exit)));
        continue;
      }

      // The careful loop: one symbol, with every check.
      br.refill();  // 56 bits: a length code with extra bits (20) and a distance (28) fit
      uint64_t saved;
      const uint32_t e = br.decode(lt, LIT_ROOT, saved);
      if (e & E_LIT) {
        if (br.overrun != 0 && br.overread()) return std::unexpected("truncated deflate data");
        const auto n = room(1);
        if (!n) return exceeded();
        if (*n == 1) *o++ = static_cast<uint8_t>(e >> 16);
        if (full) break;
        continue;
      }
      if (e & E_EXC) {
        if ((e >> 16) == 2) return data_error("invalid huffman code");
        if (br.overrun != 0 && br.overread()) return std::unexpected("truncated deflate data");
        if ((e >> 16) == 0) break;  // end of block
        return data_error("bad length symbol");
      }
      const size_t length = entry_value(e, saved);
      const uint32_t d = br.decode(dt, DIST_ROOT, saved);
      if (d & E_EXC) return data_error((d >> 16) == 1 ? "bad distance symbol" : "invalid huffman code");
      const size_t distance = entry_value(d, saved);
      if (br.overrun != 0 && br.overread()) return std::unexpected("truncated deflate data");
      if (distance > static_cast<size_t>(o - ob)) return std::unexpected("distance too far back");
      const auto n = room(length);
      if (!n) return exceeded();
      // Copies may store up to 7 bytes past the match, or 16 past its start: OUT_SLACK and
      // the 3 bytes of the shortest match keep that inside the buffer, and later output
      // overwrites it. A match cut at a head's end stores no further than a whole one would.
      if (*n > 0) copy_match(o, distance, *n);
      o += *n;
      if (full) break;
    }
  }
  out.resize(static_cast<size_t>(o - ob));
  return out;
}

}  // namespace

InflateResult inflate(std::span<const uint8_t> data, uint64_t max_size) { return inflate_stream(data, max_size, false); }

InflateResult inflate_head(std::span<const uint8_t> data, uint64_t size) { return inflate_stream(data, size, true); }

}  // namespace tsl
