#include "util/deflate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "util/deflate_format.h"
#include "util/error.h"
#include "util/text.h"

namespace tsl {

namespace {

using namespace deflate_format;

// Symbol lookups for the compressor: length 3..258 -> length symbol - 257, and distance ->
// distance symbol through two tables (distances above 256 share a symbol per 128 values,
// because every such symbol's range starts at a multiple of 128 plus one).
struct SymbolTables {
  uint8_t len_sym[259] = {};
  // By distance - 1 for distances 1..256, then by 256 + ((distance - 1) >> 7) for the others.
  uint8_t dist_by_index[512] = {};
};

constexpr SymbolTables make_symbol_tables() {
  SymbolTables t;
  for (unsigned s = 0; s < 29; ++s) {
    unsigned last = s == 28 ? 258 : LEN_BASE[s] + (1u << LEN_EXTRA[s]) - 1;
    for (unsigned len = LEN_BASE[s]; len <= last && len <= 258; ++len) t.len_sym[len] = static_cast<uint8_t>(s);
  }
  t.len_sym[258] = 28;  // 258 has its own symbol, not the last one of symbol 284's range
  for (unsigned s = 0; s < 30; ++s) {
    unsigned last = DIST_BASE[s] + (1u << DIST_EXTRA[s]) - 1;
    for (unsigned d = DIST_BASE[s]; d <= last; ++d) {
      t.dist_by_index[d <= 256 ? d - 1 : 256 + ((d - 1) >> 7)] = static_cast<uint8_t>(s);
    }
  }
  return t;
}

constexpr SymbolTables SYM = make_symbol_tables();

// Without a branch: near and far distances alternate unpredictably in the token stream.
inline unsigned dist_symbol(unsigned dist) {
  const unsigned d = dist - 1;
  const unsigned far = d >> 8 != 0;
  return SYM.dist_by_index[(d >> (7 * far)) + 256 * far];
}

// --- compressor --------------------------------------------------------------------------

constexpr size_t WINDOW = 32768;
constexpr size_t WINDOW_MASK = WINDOW - 1;
constexpr size_t MAX_DIST = 32506;  // the window less room for one maximal match and lookahead
constexpr size_t MAX_MATCH = 258;
constexpr size_t BLOCK_TOKENS = 65536;
constexpr unsigned HASH_SHIFT = 17;  // 32-bit product -> 15-bit hash
// Hash positions are kept as 32-bit offsets from a base that moves forward by whole windows
// before the offsets could overflow; entries that fall out of reach become empty.
constexpr size_t SLIDE_AT = size_t{1} << 30;

inline uint32_t hash3(const uint8_t* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
  return (v * 0x9E3779B1u) >> HASH_SHIFT;
}

// hash3 where a fourth byte may be read: one load instead of three.
inline uint32_t hash3_ahead(const uint8_t* p) { return ((load32(p) & 0xFFFFFF) * 0x9E3779B1u) >> HASH_SHIFT; }

// Levels other than 1, which uses hash buckets instead of chains.
unsigned chain_for_level(unsigned level) {
  switch (level) {
    case 2: case 3: return 8;
    case 4: case 5: return 16;
    case 6: return 32;
    case 0: case 7: case 8: case 9: return 128;
    default: internal_error(format("deflate level {} out of range", level));
  }
}

// Bits are appended least-significant first; whole bytes go to the output after every append,
// so at most 7 bits wait. The caller reserves room (`ensure`) before writing a block.
struct BitWriter {
  std::vector<uint8_t> out;
  size_t pos = 0;
  uint64_t acc = 0;
  unsigned count = 0;

  void ensure(size_t bytes) {
    if (out.size() < pos + bytes + 8) out.resize(std::max(out.size() * 2, pos + bytes + 8));
  }
  // Grows the output, while little is written, to what the input done so far suggests for the
  // whole plus an eighth: image data often packs to a little over the half of its input that
  // the output starts with, and growing near the end would copy nearly all of it.
  void anticipate(size_t input_done, size_t input_total) {
    const double rate = static_cast<double>(pos) / static_cast<double>(input_done);
    const double want = static_cast<double>(pos) + rate * 1.125 * static_cast<double>(input_total - input_done) + 1024;
    if (want > static_cast<double>(out.size())) out.resize(static_cast<size_t>(want));
  }
  // bits < 2^n, n <= 56. The whole bytes go out at once without a branch: the word is
  // stored whole and the position advances by the bytes complete.
  void put(uint64_t bits, unsigned n) {
    acc |= bits << count;
    count += n;
    store64(out.data() + pos, acc);
    pos += count >> 3;
    acc >>= count & ~7u;
    count &= 7;
  }
  // Writes the pending bits, the last partial byte padded with zero bits. The result keeps at
  // least 8 bytes of spare capacity.
  std::vector<uint8_t> finish() {
    ensure(8);
    while (count > 0) {
      out[pos++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      count = count > 8 ? count - 8 : 0;
    }
    out.resize(pos);
    return std::move(out);
  }
};

// The state of a BitWriter in locals for a hot loop, writing at `next` into room the
// writer has reserved.
struct BitCursor {
  uint8_t* next;
  uint64_t acc;
  unsigned count;

  // Appends without writing out: the caller keeps count + n within 64 and flushes.
  void add(uint64_t bits, unsigned n) {
    acc |= bits << count;
    count += n;
  }
  void flush() {
    store64(next, acc);
    next += count >> 3;
    acc >>= count & ~7u;
    count &= 7;
  }
  void put(uint64_t bits, unsigned n) {
    add(bits, n);
    flush();
  }
};

// The tokens of one block as sequences: a run of literals, which stay in the input and are
// read back from `start` when the block is written, then a match (match_entry: its distance
// symbol is kept so that it is looked up once). Entry k of `runs` counts the literals before
// match k, and the entry after the last match those at the block's end. A block ends after
// BLOCK_TOKENS tokens, each literal and each match one.
inline uint32_t match_entry(unsigned len, unsigned dist, unsigned dist_sym) {
  return dist_sym << 25 | len << 16 | dist;  // 5, 9 and 16 bits
}

struct Block {
  std::unique_ptr<uint32_t[]> matches = std::make_unique_for_overwrite<uint32_t[]>(BLOCK_TOKENS);
  std::unique_ptr<uint32_t[]> runs = std::make_unique_for_overwrite<uint32_t[]>(BLOCK_TOKENS + 1);
  const uint8_t* start = nullptr;  // the input at the block's first token
  size_t count = 0;                // tokens so far
  size_t match_count = 0;
  uint32_t run = 0;                // literals since the last match
  uint32_t lit_freq[286] = {};
  uint32_t dist_freq[30] = {};

  bool full() const { return count == BLOCK_TOKENS; }
  void literal(uint8_t b) {
    ++count;
    ++run;
    ++lit_freq[b];
  }
  void match(unsigned len, unsigned dist) {
    ++count;
    runs[match_count] = run;
    run = 0;
    const unsigned ds = dist_symbol(dist);
    matches[match_count++] = match_entry(len, dist, ds);
    ++lit_freq[257 + SYM.len_sym[len]];
    ++dist_freq[ds];
  }
  // Starts the next block at `next` in the input.
  void clear(const uint8_t* next) {
    start = next;
    count = 0;
    match_count = 0;
    run = 0;
    std::fill(std::begin(lit_freq), std::end(lit_freq), 0u);
    std::fill(std::begin(dist_freq), std::end(dist_freq), 0u);
  }
};

// A code that uses one symbol only is completed with a second code of length 1, because some
// decoders reject a lone code.
void complete_single_code(std::vector<uint8_t>& lengths) {
  size_t used = 0, which = 0;
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) ++used, which = s;
  if (used == 1) lengths[which == 0 ? 1 : 0] = 1;
}

struct RleItem {
  uint8_t symbol;
  uint8_t extra;
};

// Run-length items of the concatenated code lengths (symbols 16, 17, 18 for repeats).
std::vector<RleItem> rle_code_lengths(const std::vector<uint8_t>& seq) {
  std::vector<RleItem> items;
  size_t i = 0;
  while (i < seq.size()) {
    uint8_t v = seq[i];
    size_t r = 1;
    while (i + r < seq.size() && seq[i + r] == v) ++r;
    size_t rem = r;
    if (v != 0 && r >= 4) {
      items.push_back({v, 0});
      rem = r - 1;
      while (rem >= 3) {
        size_t k = std::min<size_t>(rem, 6);
        items.push_back({16, static_cast<uint8_t>(k - 3)});
        rem -= k;
      }
    } else if (v == 0 && r >= 3) {
      while (rem >= 11) {
        size_t k = std::min<size_t>(rem, 138);
        items.push_back({18, static_cast<uint8_t>(k - 11)});
        rem -= k;
      }
      if (rem >= 3) {
        items.push_back({17, static_cast<uint8_t>(rem - 3)});
        rem = 0;
      }
    }
    for (; rem > 0; --rem) items.push_back({v, 0});
    i += r;
  }
  return items;
}

void write_huffman_block(BitWriter& bw, Block& block, bool final) {
  block.lit_freq[256] = 1;
  if (std::all_of(std::begin(block.dist_freq), std::end(block.dist_freq), [](uint32_t f) { return f == 0; }))
    block.dist_freq[0] = 1;
  std::vector<uint8_t> lit_len = limited_code_lengths(block.lit_freq, 286, 15);
  std::vector<uint8_t> dist_len = limited_code_lengths(block.dist_freq, 30, 15);
  complete_single_code(dist_len);

  size_t hlit = 257, hdist = 1;
  for (size_t s = 0; s < 286; ++s)
    if (lit_len[s] != 0) hlit = std::max(hlit, s + 1);
  for (size_t s = 0; s < 30; ++s)
    if (dist_len[s] != 0) hdist = std::max(hdist, s + 1);

  std::vector<uint8_t> seq(lit_len.begin(), lit_len.begin() + static_cast<ptrdiff_t>(hlit));
  seq.insert(seq.end(), dist_len.begin(), dist_len.begin() + static_cast<ptrdiff_t>(hdist));
  std::vector<RleItem> items = rle_code_lengths(seq);

  uint32_t cl_freq[19] = {};
  for (const RleItem& it : items) ++cl_freq[it.symbol];
  std::vector<uint8_t> cl_len = limited_code_lengths(cl_freq, 19, 7);
  complete_single_code(cl_len);
  size_t hclen = 4;
  for (size_t k = 0; k < 19; ++k)
    if (cl_len[CL_ORDER[k]] != 0) hclen = std::max(hclen, k + 1);

  std::vector<uint32_t> lit_code = canonical_codes(lit_len);
  std::vector<uint32_t> dist_code = canonical_codes(dist_len);
  std::vector<uint32_t> cl_code = canonical_codes(cl_len);

  // The block's exact size in bits, from the frequencies (a distance symbol given frequency 1
  // above may make it a little more).
  static constexpr uint8_t RLE_EXTRA_BITS[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
  uint64_t block_bits = 3 + 14 + 3 * hclen;
  for (const RleItem& it : items) block_bits += cl_len[it.symbol] + RLE_EXTRA_BITS[it.symbol];
  for (size_t s = 0; s < 286; ++s) block_bits += uint64_t{block.lit_freq[s]} * lit_len[s];
  for (size_t s = 0; s < 29; ++s) block_bits += uint64_t{block.lit_freq[257 + s]} * LEN_EXTRA[s];
  for (size_t s = 0; s < 30; ++s) block_bits += uint64_t{block.dist_freq[s]} * (dist_len[s] + DIST_EXTRA[s]);
  bw.ensure(block_bits / 8 + 16);
  bw.put(final ? 1 : 0, 1);
  bw.put(2, 2);
  bw.put(static_cast<uint32_t>(hlit - 257), 5);
  bw.put(static_cast<uint32_t>(hdist - 1), 5);
  bw.put(static_cast<uint32_t>(hclen - 4), 4);
  for (size_t k = 0; k < hclen; ++k) bw.put(cl_len[CL_ORDER[k]], 3);
  for (const RleItem& it : items) {
    bw.put(cl_code[it.symbol], cl_len[it.symbol]);
    if (it.symbol >= 16) bw.put(it.extra, RLE_EXTRA_BITS[it.symbol]);
  }
  // A match goes out in one append: its length code and extra bits, looked up per length,
  // then its distance code and extra bits (at most 15 + 5 + 15 + 13 = 48 bits).
  uint32_t len_bits[259] = {}, len_count[259] = {};
  for (unsigned len = 3; len <= 258; ++len) {
    const unsigned ls = SYM.len_sym[len];
    len_bits[len] = lit_code[257 + ls] | (len - LEN_BASE[ls]) << lit_len[257 + ls];
    len_count[len] = lit_len[257 + ls] + LEN_EXTRA[ls];
  }
  // And a distance as dist_offset[s] + (distance << dist_len[s]): its code, then its extra bits
  // distance - DIST_BASE[s] (the subtraction is folded into the offset, modulo 2^64).
  uint64_t dist_offset[30];
  unsigned dist_count[30];
  for (unsigned ds = 0; ds < 30; ++ds) {
    dist_offset[ds] = dist_code[ds] - (uint64_t{DIST_BASE[ds]} << dist_len[ds]);
    dist_count[ds] = dist_len[ds] + DIST_EXTRA[ds];
  }
  // The tokens are written through a local copy of the writer's state: stores through a byte
  // pointer may alias anything, so with the state in `bw` the compiler would reload it after
  // every store. Each literal run goes out in a counted loop, three literals to one write of
  // whole bytes: three codes of at most 15 bits and the 7 bits that may wait fit in 64 bits.
  // Branching on each token's kind instead mispredicts at almost every change between
  // literals and a match.
  block.runs[block.match_count] = block.run;
  const uint32_t* const runs = block.runs.get();
  const uint32_t* const matches = block.matches.get();
  const size_t match_count = block.match_count;
  const uint32_t* const lc = lit_code.data();
  const uint8_t* const ll = lit_len.data();
  const uint8_t* lit = block.start;
  BitCursor cur{bw.out.data() + bw.pos, bw.acc, bw.count};
  for (size_t j = 0;; ++j) {
    const uint8_t* const run_end = lit + runs[j];
    for (; lit + 3 <= run_end; lit += 3) {
      cur.add(lc[lit[0]], ll[lit[0]]);
      cur.add(lc[lit[1]], ll[lit[1]]);
      cur.add(lc[lit[2]], ll[lit[2]]);
      cur.flush();
    }
    for (; lit < run_end; ++lit) cur.put(lc[*lit], ll[*lit]);
    if (j == match_count) break;
    const uint32_t t = matches[j];
    const unsigned ds = t >> 25, len = (t >> 16) & 0x1FF, dist = t & 0xFFFF;
    lit += len;
    const uint64_t dist_bits = dist_offset[ds] + (uint64_t{dist} << dist_len[ds]);
    cur.put(len_bits[len] | dist_bits << len_count[len], len_count[len] + dist_count[ds]);
  }
  bw.pos = static_cast<size_t>(cur.next - bw.out.data());
  bw.acc = cur.acc;
  bw.count = cur.count;
  bw.put(lit_code[256], lit_len[256]);
}

// Length of the common prefix of a and b, at most m bytes (a lies before b in one buffer).
inline size_t match_length(const uint8_t* a, const uint8_t* b, size_t m) {
  size_t k = 0;
  while (k + 8 <= m) {
    uint64_t x = load64(a + k) ^ load64(b + k);
    if (x != 0) return k + static_cast<size_t>(std::countr_zero(x)) / 8;
    k += 8;
  }
  while (k < m && a[k] == b[k]) ++k;
  return k;
}

struct Match {
  size_t length = 0, distance = 0;
};

// The longest match for the bytes at offset `cur` from `origin` among the chain of earlier
// offsets from `cand` on (linked through `prev`), at most `max_chain` of them and none farther
// back than MAX_DIST, at most `m` bytes long. The first candidate of the greatest length wins
// (the nearest), and one of 64 bytes or more ends the search. A length below 3 means none.
// Most candidates share only a few bytes with the position: a candidate's length within the
// first 8 bytes comes from one comparison of 8-byte words, and taking it as the best is a
// conditional move, not a branch that its data would make unpredictable.
[[gnu::always_inline]] inline Match longest_match(const uint8_t* origin, const int32_t* prev, int32_t cand, int64_t cur, size_t m,
                    unsigned max_chain) {
  const uint8_t* here = origin + cur;
  Match best;
  unsigned chain = max_chain;
  if (m >= 8) {
    const uint64_t head8 = load64(here);
    for (; chain > 0 && cur - cand <= static_cast<int64_t>(MAX_DIST); --chain) {
      const uint8_t* there = origin + cand;
      const uint64_t diff = load64(there) ^ head8;
      const size_t distance = static_cast<size_t>(cur - cand);
      if (diff == 0) [[unlikely]] {
        const size_t len = match_length(there, here, m);
        if (len > best.length) {
          best = {len, distance};
          if (len >= 64) break;
        }
      } else {
        const size_t len = static_cast<size_t>(std::countr_zero(diff)) >> 3;
        const bool longer = len > best.length;
        best.length = longer ? len : best.length;
        best.distance = longer ? distance : best.distance;
      }
      cand = prev[static_cast<size_t>(cand) & WINDOW_MASK];
    }
    return best;
  }
  for (; chain > 0 && cur - cand <= static_cast<int64_t>(MAX_DIST); --chain) {
    const uint8_t* there = origin + cand;
    // A candidate can only beat the best if it also matches the byte at offset best.
    const size_t probe = std::min(m - 1, best.length);
    if (there[probe] == here[probe]) {
      const size_t len = match_length(there, here, m);
      if (len > best.length) {
        best = {len, static_cast<size_t>(cur - cand)};
        if (len >= 64) break;
      }
    }
    cand = prev[static_cast<size_t>(cand) & WINDOW_MASK];
  }
  return best;
}

// An empty chain slot: farther back than any match may reach from every offset, so that the
// distance test alone ends a chain.
constexpr int32_t NO_POS = -(int32_t{1} << 30);

// Offsets below delta become empty, the others move down by delta.
void slide_offsets(std::span<int32_t> offsets, size_t delta) {
  for (int32_t& v : offsets) v = v >= static_cast<int64_t>(delta) ? v - static_cast<int32_t>(delta) : NO_POS;
}

// Hash chains (levels 0 and 2 to 9): every position with at least 3 bytes ahead is linked
// into the chain of its 3-byte hash, and up to `max_chain` candidates are searched.
// `prev` needs no clearing: a slot is only read through a chain link, and the link's
// position wrote the slot when it was inserted.
struct HashChains {
  static constexpr size_t HASH_BYTES = 3;  // bytes a position needs ahead to be hashed
  static constexpr size_t MIN_MATCH = 3;
  int32_t* head;  // WINDOW entries
  int32_t* prev;  // WINDOW entries
  unsigned max_chain;
  size_t base = 0;  // absolute position of offset 0

  void link(uint32_t h, size_t pos) {
    int32_t rel = static_cast<int32_t>(pos - base);
    prev[static_cast<size_t>(rel) & WINDOW_MASK] = head[h];
    head[h] = rel;
  }
  void insert(const uint8_t* data, size_t pos) { link(hash3(data + pos), pos); }
  static uint32_t hash_at(const uint8_t* at) { return hash3(at); }
  // The same where 4 bytes follow the position.
  void insert_ahead(const uint8_t* data, size_t pos) { link(hash3_ahead(data + pos), pos); }
  static uint32_t hash_ahead(const uint8_t* at) { return hash3_ahead(at); }
  const void* slot(uint32_t h) const { return head + h; }
  // The best match at position i (at most m bytes, h its hash), which is then linked in.
  Match find_and_link(const uint8_t* data, size_t i, size_t m, uint32_t h) {
    const int32_t c = head[h];
    const int64_t cur = static_cast<int64_t>(i - base);
    const Match found = longest_match(data + base, prev, c, cur, m, max_chain);
    prev[static_cast<size_t>(cur) & WINDOW_MASK] = c;
    head[h] = static_cast<int32_t>(cur);
    return found;
  }
  // Moves the base forward by whole windows; offsets that would turn negative are dropped,
  // and they are all farther back than any match may reach.
  void slide(size_t pos) {
    const size_t delta = (pos - base - WINDOW) & ~WINDOW_MASK;
    slide_offsets(std::span(head, WINDOW), delta);
    slide_offsets(std::span(prev, WINDOW), delta);
    base += delta;
  }
};

// Hash buckets (level 1): each bucket holds the two latest positions whose first 4 bytes
// hash to it, the nearer first, and only matches of 4 bytes or more are taken. Both
// candidates sit in one 32-bit word and need no chain link followed, and a 3-byte match
// saves too little to pay for its distance code; so this is much faster than short chains
// and its output is no larger on image data.
//
// Positions are kept modulo 65536 and never rebased. A slot written more than 65535 bytes
// ago names a wrong but real earlier position, which the byte comparison then judges like
// any other candidate, so only the distance must be checked against the window and the start
// of the data. The table starts filled with 0x8000, 32768 before position 0 and past the
// window, so the first 32 KiB see no such candidates.
struct HashBuckets {
  static constexpr size_t HASH_BYTES = 4;
  static constexpr size_t MIN_MATCH = 4;
  static constexpr unsigned BITS = 15;
  static constexpr size_t BUCKETS = size_t{1} << BITS;
  static constexpr uint32_t EMPTY = 0x80008000;
  uint32_t* table;  // BUCKETS words: the latest position in the low 16 bits, the one before above
  size_t base = 0;  // a multiple of 65536, so that it does not change positions modulo 65536

  static uint32_t hash(uint32_t seq) { return (seq * 0x9E3779B1u) >> (32 - BITS); }
  static uint32_t hash_at(const uint8_t* at) { return hash(load32(at)); }
  const void* slot(uint32_t h) const { return table + h; }

  void insert(const uint8_t* data, size_t pos) {
    uint32_t& b = table[hash(load32(data + pos))];
    b = b << 16 | static_cast<uint16_t>(pos);
  }
  void insert_ahead(const uint8_t* data, size_t pos) { insert(data, pos); }
  static uint32_t hash_ahead(const uint8_t* at) { return hash_at(at); }
  // The longer match of the bucket's two candidates for position i (the nearer on equal
  // lengths), at most m bytes (m >= 4, h its hash); then i enters the bucket. A length below
  // 4 is none.
  Match find_and_link(const uint8_t* data, size_t i, size_t m, uint32_t h) {
    const uint8_t* here = data + i;
    const uint32_t seq = load32(here);
    uint32_t& b = table[h];
    const uint32_t slots = b;
    b = slots << 16 | static_cast<uint16_t>(i);
    const size_t reach = std::min(i, MAX_DIST);  // the farthest a match may start back
    const size_t d0 = (i - slots) & 0xFFFF, d1 = (i - (slots >> 16)) & 0xFFFF;
    Match best;
    if (d0 - 1 < reach && load32(here - d0) == seq) best = {match_length(here - d0, here, m), d0};
    if (d1 - 1 < reach && load32(here - d1) == seq) {
      const size_t len = match_length(here - d1, here, m);
      if (len > best.length) best = {len, d1};
    }
    return best;
  }
  // Only keeps `i - base` small: the slots need no change.
  void slide(size_t pos) { base += (pos - base) & ~size_t{0xFFFF}; }
};
}  // namespace

std::vector<uint8_t> limited_code_lengths(std::span<const uint32_t> freqs, size_t n, unsigned max_len) {
  std::vector<uint8_t> lengths(n, 0);
  std::vector<uint64_t> f(freqs.begin(), freqs.begin() + static_cast<ptrdiff_t>(std::min(n, freqs.size())));
  f.resize(n, 0);
  std::vector<uint32_t> used;
  for (uint32_t s = 0; s < n; ++s)
    if (f[s] != 0) used.push_back(s);
  if (used.empty()) return lengths;
  if (used.size() == 1) {
    lengths[used[0]] = 1;
    return lengths;
  }
  const size_t leaves = used.size();
  std::vector<uint64_t> weight(2 * leaves - 1);
  std::vector<uint32_t> parent(2 * leaves - 1);
  std::vector<uint32_t> depth(2 * leaves - 1);
  for (;;) {
    std::stable_sort(used.begin(), used.end(), [&](uint32_t a, uint32_t b) { return f[a] < f[b]; });
    for (size_t k = 0; k < leaves; ++k) weight[k] = f[used[k]];
    // Two queues: sorted leaves [0, leaves) and internal nodes in order of creation.
    size_t next_leaf = 0, next_inner = leaves, made = leaves;
    auto take = [&]() {
      if (next_leaf < leaves && (next_inner == made || weight[next_leaf] <= weight[next_inner])) return next_leaf++;
      return next_inner++;
    };
    while (made < 2 * leaves - 1) {
      size_t a = take(), b = take();
      weight[made] = weight[a] + weight[b];
      parent[a] = parent[b] = static_cast<uint32_t>(made);
      ++made;
    }
    depth[made - 1] = 0;
    for (size_t k = made - 1; k-- > 0;) depth[k] = depth[parent[k]] + 1;
    unsigned longest = 0;
    for (size_t k = 0; k < leaves; ++k) {
      unsigned d = std::min<uint32_t>(depth[k], 255);
      lengths[used[k]] = static_cast<uint8_t>(d);
      longest = std::max(longest, d);
    }
    if (longest <= max_len) return lengths;
    for (uint64_t& v : f)
      if (v != 0) v = (v >> 1) | 1;
    std::sort(used.begin(), used.end());
  }
}

std::vector<uint32_t> canonical_codes(std::span<const uint8_t> lengths) {
  unsigned count[16] = {};
  for (uint8_t l : lengths) {
    if (l > 15) internal_error(format("huffman code length {} exceeds 15", l));
    if (l != 0) ++count[l];
  }
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (unsigned bits = 1; bits <= 15; ++bits) {
    code = (code + count[bits - 1]) << 1;  // count[0] stays 0
    next[bits] = code;
  }
  std::vector<uint32_t> codes(lengths.size(), 0);
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) codes[s] = reverse_bits(next[lengths[s]]++, lengths[s]);
  return codes;
}

namespace {

// Enters the positions a match at i covers into the finder: every one for a match below 33
// bytes, only the first three of a longer one (that keeps runs fast, and the rest of a long
// run is reachable through them anyway), and only those with HASH_BYTES ahead before `n`.
template <class Finder>
[[gnu::always_inline]] inline void insert_covered(Finder& f, const uint8_t* p, size_t n, size_t i, size_t length) {
  const size_t last = std::min(length < 33 ? i + length - 1 : i + 3, n - Finder::HASH_BYTES);
  for (size_t j = i + 1; j <= last; ++j) f.insert(p, j);
}

// The greedy matcher at positions from i while i < end and the block has room; returns the
// position reached. MAX_MATCH + HASH_BYTES bytes must follow every position before `end`
// and the offsets from f.base must fit there, so the loop checks neither, and every position
// it hashes, at most MAX_MATCH past one before `end`, has 4 bytes to read. The next
// position's table slot is fetched while this one is searched. A literal only counts (the
// block reads it back from the input); the matches and frequencies are written through
// restrict pointers, so that the compiler need not reload the tables after each store.
template <class Finder>
size_t match_run(Finder& f, const uint8_t* p, size_t n, size_t i, size_t end, Block& block) {
  uint32_t* __restrict matches = block.matches.get();
  uint32_t* __restrict runs = block.runs.get();
  uint32_t* __restrict lit_freq = block.lit_freq;
  uint32_t* __restrict dist_freq = block.dist_freq;
  size_t k = block.count, m = block.match_count;
  uint32_t run = block.run;
  uint32_t h = Finder::hash_ahead(p + i);
  while (i < end && k < BLOCK_TOKENS) {
    const uint32_t h_next = Finder::hash_ahead(p + i + 1);
    __builtin_prefetch(f.slot(h_next));
    const Match found = f.find_and_link(p, i, MAX_MATCH, h);
    ++k;
    if (found.length < Finder::MIN_MATCH) {
      ++run;
      ++lit_freq[p[i]];
      ++i;
      h = h_next;
      continue;
    }
    const auto len = static_cast<unsigned>(found.length), dist = static_cast<unsigned>(found.distance);
    runs[m] = run;
    run = 0;
    const unsigned ds = dist_symbol(dist);
    matches[m++] = match_entry(len, dist, ds);
    ++lit_freq[257 + SYM.len_sym[len]];
    ++dist_freq[ds];
    // insert_covered without its bounds (the run ends MAX_MATCH + HASH_BYTES before n): the
    // first MIN_MATCH - 1 positions go in without a loop, because most matches are that short
    // and a loop's exit would be mispredicted after nearly every one.
    static_assert(Finder::MIN_MATCH == 3 || Finder::MIN_MATCH == 4);
    f.insert_ahead(p, i + 1);
    f.insert_ahead(p, i + 2);
    if constexpr (Finder::MIN_MATCH == 4) f.insert_ahead(p, i + 3);
    const size_t last = len < 33 ? i + len - 1 : i + 3;
    for (size_t j = i + Finder::MIN_MATCH; j <= last; ++j) f.insert_ahead(p, j);
    i += len;
    h = Finder::hash_ahead(p + i);
  }
  block.count = k;
  block.match_count = m;
  block.run = run;
  return i;
}

// Appends the raw DEFLATE stream of non-empty `data` to what `bw` holds, matched by `f`.
template <class Finder>
void deflate_with(BitWriter& bw, std::span<const uint8_t> data, Finder& f) {
  const uint8_t* p = data.data();
  const size_t n = data.size();
  Block block;
  block.start = p;
  size_t i = 0;
  while (i < n) {
    if (n - i >= Finder::HASH_BYTES && i - f.base >= SLIDE_AT) f.slide(i);
    const size_t ahead = MAX_MATCH + Finder::HASH_BYTES;
    const size_t fast_end = std::min(n > ahead ? n - ahead : 0, f.base + SLIDE_AT);
    if (i < fast_end) {
      i = match_run(f, p, n, i, fast_end, block);
    } else {
      Match found;
      if (n - i >= Finder::HASH_BYTES) found = f.find_and_link(p, i, std::min(MAX_MATCH, n - i), Finder::hash_at(p + i));
      if (found.length < Finder::MIN_MATCH) {
        block.literal(p[i]);
        ++i;
      } else {
        block.match(static_cast<unsigned>(found.length), static_cast<unsigned>(found.distance));
        insert_covered(f, p, n, i, found.length);
        i += found.length;
      }
    }
    if (block.full()) {
      write_huffman_block(bw, block, false);
      block.clear(p + i);
      bw.anticipate(i, n);
    }
  }
  write_huffman_block(bw, block, true);
}

// Appends the raw DEFLATE stream of `data` to what `bw` holds.
void deflate_into(BitWriter& bw, std::span<const uint8_t> data, unsigned level) {
  if (level > 9) internal_error(format("deflate level {} out of range", level));
  if (data.empty()) {
    const uint8_t empty_stored[] = {0x01, 0x00, 0x00, 0xFF, 0xFF};
    bw.ensure(sizeof empty_stored);
    std::memcpy(bw.out.data() + bw.pos, empty_stored, sizeof empty_stored);
    bw.pos += sizeof empty_stored;
    return;
  }
  // The tables are kept per thread: callers such as the zip writer compress many small
  // members, and fresh 256 KiB tables per call would cost more than the compression.
  if (level == 1) {
    thread_local std::vector<uint32_t> buckets;
    buckets.assign(HashBuckets::BUCKETS, HashBuckets::EMPTY);
    HashBuckets f{buckets.data()};
    deflate_with(bw, data, f);
    return;
  }
  thread_local std::vector<int32_t> head_table, prev_table;
  head_table.assign(WINDOW, NO_POS);
  prev_table.resize(WINDOW);
  HashChains f{head_table.data(), prev_table.data(), chain_for_level(level)};
  deflate_with(bw, data, f);
}
}  // namespace

std::vector<uint8_t> deflate(std::span<const uint8_t> data, unsigned level) {
  BitWriter bw;
  bw.out.resize(data.size() / 2 + 64);
  deflate_into(bw, data, level);
  return bw.finish();
}

// The stream is written after the header in place, and the trailer fits the room finish()
// leaves, so the compressed bytes are never copied.
std::vector<uint8_t> zlib_compress_append(std::vector<uint8_t> out, std::span<const uint8_t> data, unsigned level) {
  BitWriter bw;
  bw.pos = out.size();
  bw.out = std::move(out);
  bw.out.resize(bw.pos + data.size() / 2 + 64);
  bw.out[bw.pos++] = 0x78;
  bw.out[bw.pos++] = 0x9C;
  deflate_into(bw, data, level);
  std::vector<uint8_t> result = bw.finish();
  const uint32_t a = adler32(data);
  for (int shift = 24; shift >= 0; shift -= 8) result.push_back(static_cast<uint8_t>(a >> shift));
  return result;
}

std::vector<uint8_t> zlib_compress(std::span<const uint8_t> data, unsigned level) {
  return zlib_compress_append({}, data, level);
}

}  // namespace tsl
