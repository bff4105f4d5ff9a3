#include "util/deflate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>

#include "support/cpu_paths.h"
#include "support/test_util.h"
#include "util/byte_samples.h"
#include "util/text.h"

namespace tsl {
namespace {

using test::Bytes;
using test::bytes_of;
using test::random_bytes;


// --- inputs ------------------------------------------------------------------------------


// Words from a small vocabulary: many medium-length matches at many distances.
Bytes text_like(size_t n, uint32_t seed) {
  static const char* words[] = {"tile ", "mosaic ", "ground ", "camera ", "seam ", "height ", "the ", "of ",
                                "orthophoto ", "flight ", "\n", "pixel ", "0.25 ", "zone 33 "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % std::size(words)];
  s.resize(n);
  return bytes_of(s);
}

// RGBA rows of a smooth noisy surface, horizontally differenced per channel the way image
// tiles are stored: small values near zero with a constant alpha pattern.
Bytes differenced_rgba(size_t w, size_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 3.0);
  Bytes b(w * h * 4);
  for (size_t y = 0; y < h; ++y) {
    int prev[4] = {0, 0, 0, 0};
    for (size_t x = 0; x < w; ++x) {
      for (size_t c = 0; c < 4; ++c) {
        int v = c == 3 ? 255
                       : static_cast<int>(128 + 60 * std::sin(0.02 * x + 0.7 * c) * std::cos(0.015 * y) + noise(rng));
        v = std::clamp(v, 0, 255);
        b[(y * w + x) * 4 + c] = static_cast<uint8_t>(v - prev[c]);
        prev[c] = v;
      }
    }
  }
  return b;
}

struct Named {
  std::string name;
  Bytes data;
};

std::vector<Named> sample_inputs() {
  Bytes runs;
  for (int k = 0; k < 40; ++k) runs.insert(runs.end(), static_cast<size_t>(k * 37 % 300 + 1), static_cast<uint8_t>(k));
  Bytes all_values(256);
  for (int v = 0; v < 256; ++v) all_values[static_cast<size_t>(v)] = static_cast<uint8_t>(v);
  return {
      {"empty", {}},
      {"one", {42}},
      {"two", {7, 7}},
      {"abc4", bytes_of("abcabcabcabc")},
      {"run1000", Bytes(1000, 'x')},
      {"runs", runs},
      {"all_values", all_values},
      {"random", random_bytes(200000, 1)},  // > 65536 tokens: several blocks
      {"text", text_like(150000, 2)},
      {"tile", differenced_rgba(512, 48, 3)},
      {"zeros", Bytes(300000, 0)},
  };
}

// --- a slow, independent reader of our own streams, for their token structure -----------

struct TraceToken {
  int literal = -1;  // -1 for a match
  unsigned length = 0, distance = 0;
  bool operator==(const TraceToken&) const = default;
};
TraceToken lit(int b) { return {b, 0, 0}; }
TraceToken match(unsigned len, unsigned dist) { return {-1, len, dist}; }

struct TraceBlock {
  bool final = false;
  unsigned type = 0;
  unsigned hlit = 0, hdist = 0;
  std::vector<uint8_t> lit_lengths, dist_lengths;
  std::vector<TraceToken> tokens;
};

struct SlowCode {
  unsigned count[16] = {};
  std::vector<unsigned> sorted;  // symbols by (length, symbol)
  explicit SlowCode(const std::vector<uint8_t>& lengths) {
    for (uint8_t l : lengths) ++count[l];
    count[0] = 0;
    for (unsigned len = 1; len <= 15; ++len)
      for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] == len) sorted.push_back(static_cast<unsigned>(s));
  }
};

struct SlowBits {
  const Bytes& s;
  size_t bit = 0;
  unsigned get(unsigned n) {
    unsigned v = 0;
    for (unsigned k = 0; k < n; ++k, ++bit) {
      if (bit / 8 >= s.size()) throw std::runtime_error("trace ran off the end");
      v |= ((s[bit / 8] >> (bit % 8)) & 1u) << k;
    }
    return v;
  }
  // Canonical decoding, one bit at a time.
  unsigned symbol(const SlowCode& c) {
    unsigned code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= 15; ++len) {
      code |= get(1);
      if (code - first < c.count[len]) return c.sorted[index + code - first];
      index += c.count[len];
      first = (first + c.count[len]) << 1;
      code <<= 1;
    }
    throw std::runtime_error("trace: no code");
  }
};

std::vector<TraceBlock> trace(const Bytes& stream) {
  static const unsigned lbase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const unsigned lextra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static const unsigned dbase[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                   193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  static const unsigned dextra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
  static const unsigned order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  SlowBits in{stream};
  std::vector<TraceBlock> blocks;
  for (;;) {
    TraceBlock b;
    b.final = in.get(1);
    b.type = in.get(2);
    if (b.type == 0) {
      in.bit = (in.bit + 7) / 8 * 8;
      unsigned len = in.get(16);
      in.get(16);
      for (unsigned k = 0; k < len; ++k) b.tokens.push_back(lit(static_cast<int>(in.get(8))));
    } else if (b.type == 2) {
      b.hlit = in.get(5) + 257;
      b.hdist = in.get(5) + 1;
      unsigned hclen = in.get(4) + 4;
      std::vector<uint8_t> cl(19, 0);
      for (unsigned k = 0; k < hclen; ++k) cl[order[k]] = static_cast<uint8_t>(in.get(3));
      std::vector<uint8_t> lens;
      const SlowCode cl_code(cl);
      while (lens.size() < b.hlit + b.hdist) {
        unsigned s = in.symbol(cl_code);
        if (s < 16) lens.push_back(static_cast<uint8_t>(s));
        else if (s == 16) lens.insert(lens.end(), 3 + in.get(2), lens.back());
        else if (s == 17) lens.insert(lens.end(), 3 + in.get(3), 0);
        else lens.insert(lens.end(), 11 + in.get(7), 0);
      }
      if (lens.size() != b.hlit + b.hdist) throw std::runtime_error("trace: repeat overran the lengths");
      b.lit_lengths.assign(lens.begin(), lens.begin() + b.hlit);
      b.dist_lengths.assign(lens.begin() + b.hlit, lens.end());
      const SlowCode lit_code(b.lit_lengths), dist_code(b.dist_lengths);
      for (;;) {
        unsigned s = in.symbol(lit_code);
        if (s < 256) {
          b.tokens.push_back(lit(static_cast<int>(s)));
          continue;
        }
        if (s == 256) break;
        unsigned len = lbase[s - 257] + in.get(lextra[s - 257]);
        unsigned d = in.symbol(dist_code);
        b.tokens.push_back(match(len, dbase[d] + in.get(dextra[d])));
      }
    } else {
      throw std::runtime_error("trace: unexpected block type");
    }
    blocks.push_back(std::move(b));
    if (blocks.back().final) return blocks;
  }
}

std::vector<TraceToken> all_tokens(const std::vector<TraceBlock>& blocks) {
  std::vector<TraceToken> t;
  for (const auto& b : blocks) t.insert(t.end(), b.tokens.begin(), b.tokens.end());
  return t;
}

// --- compressor ------------------------------------------------------------------------

TEST(Deflate, EmptyInputIsOneEmptyStoredBlock) {
  EXPECT_EQ(deflate({}, 6), (Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(zlib_compress({}, 6), (Bytes{0x78, 0x9C, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}));
}

TEST(Deflate, TokenChoicesOfTheGreedyMatcher) {
  struct Case {
    std::string name;
    Bytes input;
    std::vector<TraceToken> want;
  };
  const Case cases[] = {
      {"abc four times", bytes_of("abcabcabcabc"), {lit('a'), lit('b'), lit('c'), match(9, 3)}},
      // After a match of 33 or more only its first three positions are hashed, so the nearest
      // candidate for the next match lies 255 bytes back.
      {"one byte 1000 times",
       Bytes(1000, 'x'),
       {lit('x'), match(258, 1), match(258, 255), match(258, 255), match(225, 255)}},
      {"two bytes", {5, 6}, {lit(5), lit(6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocks = trace(deflate(c.input, 6));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].final);
    EXPECT_EQ(blocks[0].type, 2u);
    EXPECT_EQ(blocks[0].tokens, c.want);
  }
}

// Level 1 finds matches through the two latest positions of a 4-byte hash, so it never
// takes a 3-byte match, and it takes the nearer of two candidates of equal length.
TEST(Deflate, LevelOneTakesMatchesOfFourBytesOrMore) {
  struct Case {
    std::string name;
    Bytes input;
    std::vector<TraceToken> want;
  };
  const Case cases[] = {
      {"abc four times", bytes_of("abcabcabcabc"), {lit('a'), lit('b'), lit('c'), match(9, 3)}},
      {"three-byte repeat only",
       bytes_of("abcXabcY"),
       {lit('a'), lit('b'), lit('c'), lit('X'), lit('a'), lit('b'), lit('c'), lit('Y')}},
      {"four-byte repeat", bytes_of("abcdXabcdY"),
       {lit('a'), lit('b'), lit('c'), lit('d'), lit('X'), match(4, 5), lit('Y')}},
      {"one byte 1000 times",
       Bytes(1000, 'x'),
       {lit('x'), match(258, 1), match(258, 255), match(258, 255), match(225, 255)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocks = trace(deflate(c.input, 1));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].tokens, c.want);
  }
}

// The matchers run one loop while a whole maximal match fits ahead and another one near the
// end; every length around that switch, from either side, must give the same bytes back.
TEST(Deflate, EveryLengthAroundTheEndOfTheInputRoundTrips) {
  const Bytes text = text_like(700, 12), run(700, 'q');
  for (size_t n = 250; n <= 700; n += n < 270 ? 1 : 43) {
    for (const Bytes* source : {&text, &run}) {
      // A buffer of its own, so that AddressSanitizer sees a read past the input's end (the
      // matchers read 4 or 8 bytes at a time).
      const Bytes in(source->begin(), source->begin() + static_cast<ptrdiff_t>(n));
      for (unsigned level : {1u, 6u}) {
        auto got = inflate(deflate(in, level), n);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_TRUE(std::ranges::equal(*got, in)) << "length " << n << " level " << level;
      }
    }
  }
}

TEST(Deflate, ZlibStreamAppendedAfterAPrefixIsTheSameStream) {
  for (const auto& in : sample_inputs()) {
    SCOPED_TRACE(in.name);
    const Bytes prefix = bytes_of("chunk head");
    Bytes want = prefix;
    const Bytes z = zlib_compress(in.data, 1);
    want.insert(want.end(), z.begin(), z.end());
    EXPECT_EQ(zlib_compress_append(prefix, in.data, 1), want);
  }
}

TEST(Deflate, TinyInputSendsTwoDistanceCodes) {
  auto blocks = trace(deflate(Bytes{9}, 6));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].hdist, 2u);
  EXPECT_EQ(blocks[0].dist_lengths, (std::vector<uint8_t>{1, 1}));
}

TEST(Deflate, BlockOfExactly65536TokensIsFollowedByAnEmptyFinalBlock) {
  // Random bytes give (almost) only literals; pick a length that yields exactly 65536 tokens.
  Bytes data = random_bytes(65536 + 4096, 11);
  size_t n = 65536;
  for (int tries = 0; tries < 64; ++tries) {
    auto tokens = all_tokens(trace(deflate(std::span(data).first(n), 6)));
    if (tokens.size() == 65536) break;
    n += 65536 - tokens.size();
  }
  auto blocks = trace(deflate(std::span(data).first(n), 6));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_FALSE(blocks[0].final);
  EXPECT_EQ(blocks[0].tokens.size(), 65536u);
  EXPECT_TRUE(blocks[1].final);
  EXPECT_TRUE(blocks[1].tokens.empty());
  size_t coded = std::count_if(blocks[1].lit_lengths.begin(), blocks[1].lit_lengths.end(), [](uint8_t l) { return l; });
  EXPECT_EQ(coded, 1u);
  EXPECT_EQ(blocks[1].lit_lengths[256], 1);
}

TEST(Deflate, LevelsZeroAndSevenToNineAreOneMode) {
  Bytes data = text_like(60000, 5);
  Bytes ref = deflate(data, 9);
  for (unsigned level : {0u, 7u, 8u}) EXPECT_EQ(deflate(data, level), ref) << level;
  // More candidates never hurt here, and the chain lengths differ per level.
  EXPECT_LE(ref.size(), deflate(data, 6).size());
  EXPECT_LT(deflate(data, 6).size(), deflate(data, 1).size());
}

TEST(Deflate, EveryBlockIsDynamicAndMatchesStayInRange) {
  for (const auto& in : sample_inputs()) {
    if (in.data.empty()) continue;
    SCOPED_TRACE(in.name);
    for (unsigned level : {1u, 6u, 9u}) {
      auto blocks = trace(deflate(in.data, level));
      Bytes rebuilt;
      for (const auto& b : blocks) {
        EXPECT_EQ(b.type, 2u);
        EXPECT_LE(b.tokens.size(), 65536u);
        for (const auto& t : b.tokens) {
          if (t.literal >= 0) {
            rebuilt.push_back(static_cast<uint8_t>(t.literal));
            continue;
          }
          ASSERT_GE(t.length, 3u);
          ASSERT_LE(t.distance, 32506u);
          ASSERT_LE(t.distance, rebuilt.size());
          for (unsigned k = 0; k < t.length; ++k) rebuilt.push_back(rebuilt[rebuilt.size() - t.distance]);
        }
      }
      EXPECT_EQ(rebuilt, in.data) << "level " << level;
    }
  }
}

TEST(Deflate, RoundTripsThroughInflate) {
  for (const auto& in : sample_inputs()) {
    SCOPED_TRACE(in.name);
    for (unsigned level = 0; level <= 9; ++level) {
      auto got = inflate(deflate(in.data, level), in.data.size());
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, in.data) << "level " << level;
    }
  }
}

// Inputs past the matcher's 2^30 rebase are only reachable with a long run; keep it opt-in.
TEST(Deflate, InputBeyondTheHashRebaseRoundTrips) {
  if (!std::getenv("TSL_SLOW_TESTS")) GTEST_SKIP() << "set TSL_SLOW_TESTS=1 to run";
  Bytes data = text_like((size_t{1} << 30) + 300000, 8);
  for (unsigned level : {1u, 6u}) {  // hash buckets and hash chains
    Bytes z = deflate(data, level);
    auto back = inflate(z, data.size());
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(*back == data) << "level " << level;
  }
}

TEST(LimitedCodeLengths, FitTheLimitAndFormAPrefixCode) {
  struct Case {
    std::string name;
    std::vector<uint32_t> freqs;
    unsigned max_len;
  };
  std::vector<uint32_t> fib(30);
  fib[0] = fib[1] = 1;
  for (size_t k = 2; k < fib.size(); ++k) fib[k] = fib[k - 1] + fib[k - 2];
  std::vector<uint32_t> uniform(286, 5);
  std::vector<uint32_t> skewed(19, 0);
  for (size_t k = 0; k < 19; ++k) skewed[k] = 1u << k;
  const Case cases[] = {
      {"fibonacci needs halving", fib, 15},
      {"uniform", uniform, 15},
      {"powers of two, seven bits", skewed, 7},
      {"two symbols", {0, 3, 0, 9}, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lengths = limited_code_lengths(c.freqs, c.freqs.size(), c.max_len);
    double kraft = 0;
    for (size_t s = 0; s < lengths.size(); ++s) {
      EXPECT_EQ(lengths[s] != 0, c.freqs[s] != 0) << s;
      EXPECT_LE(lengths[s], c.max_len);
      if (lengths[s]) kraft += std::ldexp(1.0, -lengths[s]);
    }
    EXPECT_DOUBLE_EQ(kraft, 1.0);  // a full tree
  }
  auto single = limited_code_lengths(std::vector<uint32_t>{0, 0, 4}, 3, 15);
  EXPECT_EQ(single, (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_EQ(limited_code_lengths(std::vector<uint32_t>{0, 0}, 2, 15), (std::vector<uint8_t>{0, 0}));
}

TEST(CanonicalCodes, AreBitReversedCanonicalCodes) {
  // The example of the DEFLATE format description: lengths (3, 3, 3, 3, 3, 2, 4, 4) give the
  // codes 010, 011, 100, 101, 110, 00, 1110, 1111.
  auto codes = canonical_codes(std::vector<uint8_t>{3, 3, 3, 3, 3, 2, 4, 4});
  EXPECT_EQ(codes, (std::vector<uint32_t>{0b010, 0b110, 0b001, 0b101, 0b011, 0b00, 0b0111, 0b1111}));
}

// --- inflate: hand-made streams ----------------------------------------------------------

// Appends bits least-significant first; Huffman codes go in most-significant first.
struct BitSink {
  Bytes out;
  size_t bit = 0;
  void put(uint32_t v, unsigned n) {
    for (unsigned k = 0; k < n; ++k, ++bit) {
      if (bit / 8 == out.size()) out.push_back(0);
      out[bit / 8] |= static_cast<uint8_t>(((v >> k) & 1u) << (bit % 8));
    }
  }
  void code(uint32_t c, unsigned n) {
    for (unsigned k = n; k-- > 0;) put((c >> k) & 1u, 1);
  }
  // Fixed-code literal/length symbol.
  void fixed(unsigned s) {
    if (s < 144) code(0x30 + s, 8);
    else if (s < 256) code(0x190 + s - 144, 9);
    else if (s < 280) code(s - 256, 7);
    else code(0xC0 + s - 280, 8);
  }
  void pad(size_t bytes) { out.insert(out.end(), bytes, 0); }
};

// Canonical code of symbol `s` under `lengths` (most-significant first).
uint32_t code_of(const std::vector<uint8_t>& lengths, size_t s) {
  unsigned count[16] = {}, next[16] = {};
  for (uint8_t l : lengths) ++count[l];
  count[0] = 0;
  unsigned c = 0;
  for (unsigned b = 1; b <= 15; ++b) next[b] = c = (c + count[b - 1]) << 1;
  for (size_t k = 0; k < s; ++k)
    if (lengths[k] == lengths[s]) ++next[lengths[s]];
  return next[lengths[s]];
}

// A dynamic block header that sends every length as a plain 5-bit code-length symbol.
void dynamic_header(BitSink& b, bool final, const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist) {
  b.put(final, 1);
  b.put(2, 2);
  b.put(static_cast<uint32_t>(lit.size() - 257), 5);
  b.put(static_cast<uint32_t>(dist.size() - 1), 5);
  b.put(15, 4);                                // all 19 code-length lengths follow
  for (int k = 0; k < 19; ++k) b.put(5, 3);    // each 5 bits long: symbol s has code s
  for (uint8_t l : lit) b.code(l, 5);
  for (uint8_t l : dist) b.code(l, 5);
}

std::vector<uint8_t> lengths_with(size_t n, std::initializer_list<std::pair<size_t, uint8_t>> set) {
  std::vector<uint8_t> l(n, 0);
  for (auto [s, v] : set) l[s] = v;
  return l;
}

TEST(Inflate, AcceptsTheFormatsCornerCases) {
  struct Case {
    std::string name;
    Bytes stream;
    Bytes want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty final stored block", {0x01, 0x00, 0x00, 0xFF, 0xFF}, {}});
  cases.push_back({"empty final fixed block", {0x03, 0x00}, {}});
  cases.push_back({"stored block whose NLEN is not the complement", {0x01, 0x02, 0x00, 0x00, 0x00, 'h', 'i'}, bytes_of("hi")});
  {
    BitSink b;  // 'a', 'b', then a copy of both: the distance equals the output so far
    b.put(1, 1), b.put(1, 2), b.fixed('a'), b.fixed('b'), b.fixed(257), b.code(1, 5), b.fixed(256);
    cases.push_back({"distance equal to the output so far", b.out, bytes_of("ababa")});
  }
  {
    BitSink b;  // 'z' then length 258 at distance 1
    b.put(1, 1), b.put(1, 2), b.fixed('z'), b.fixed(285), b.code(0, 5), b.fixed(256);
    cases.push_back({"length 258 at distance 1", b.out, Bytes(259, 'z')});
  }
  {
    BitSink b;  // a distance code with a single code of length 1
    auto litl = lengths_with(258, {{'q', 2}, {256, 2}, {257, 1}});
    auto distl = lengths_with(1, {{0, 1}});
    dynamic_header(b, true, litl, distl);
    b.code(code_of(litl, 'q'), 2), b.code(code_of(litl, 257), 1), b.code(0, 1), b.code(code_of(litl, 256), 2);
    cases.push_back({"single distance code of length 1", b.out, bytes_of("qqqq")});
  }
  {
    // A stored block, then a fixed block, each non-final until the last.
    BitSink b;
    b.put(0, 1), b.put(0, 2);
    b.bit = (b.bit + 7) / 8 * 8;
    b.put(1, 16), b.put(0xFFFE, 16), b.put('s', 8);
    b.put(1, 1), b.put(1, 2), b.fixed('f'), b.fixed(256);
    cases.push_back({"stored then fixed", b.out, bytes_of("sf")});
  }
  cases.push_back({"trailing bytes after the final block are ignored", {0x03, 0x00, 0xDE, 0xAD}, {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = inflate(c.stream, 1 << 20);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Inflate, RejectsBrokenStreamsWithTheirMessage) {
  struct Case {
    std::string name;
    Bytes stream;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"block type 3", {0x07, 0, 0, 0}, "invalid block type"});
  cases.push_back({"empty input", {}, "truncated deflate stream"});
  cases.push_back({"dynamic header cut short", {0x05}, "truncated deflate header"});
  {
    BitSink b;  // code-length code {0: "0", 16: "1"} and a 16 as the first symbol
    b.put(1, 1), b.put(2, 2), b.put(0, 5), b.put(0, 5), b.put(0, 4);
    b.put(1, 3), b.put(0, 3), b.put(0, 3), b.put(1, 3);  // lengths of 16, 17, 18, 0
    b.code(1, 1);
    b.pad(16);
    cases.push_back({"repeat first", b.out, "repeat with no previous length"});
  }
  {
    BitSink b;  // code-length code with only "00" for symbol 0; then the pattern 11
    b.put(1, 1), b.put(2, 2), b.put(0, 5), b.put(0, 5), b.put(0, 4);
    b.put(0, 3), b.put(0, 3), b.put(0, 3), b.put(2, 3);
    b.code(3, 2);
    b.pad(16);
    cases.push_back({"unused code-length pattern", b.out, "invalid huffman code"});
  }
  {
    BitSink b;  // literal/length code {'x': "0", 256: "10"}; "11" is no code
    auto litl = lengths_with(257, {{'x', 1}, {256, 2}});
    dynamic_header(b, true, litl, lengths_with(1, {{0, 1}}));
    b.code(0, 1), b.code(3, 2);
    b.pad(16);
    cases.push_back({"unused literal pattern", b.out, "invalid huffman code"});
  }
  {
    BitSink b;  // 286 has a code
    auto litl = lengths_with(287, {{256, 1}, {286, 1}});
    dynamic_header(b, true, litl, lengths_with(1, {{0, 1}}));
    b.code(code_of(litl, 286), 1);
    b.pad(16);
    cases.push_back({"length symbol 286", b.out, "bad length symbol"});
  }
  {
    BitSink b;  // distance symbol 30 has a code
    auto litl = lengths_with(258, {{'a', 2}, {256, 2}, {257, 1}});
    auto distl = lengths_with(31, {{0, 1}, {30, 1}});
    dynamic_header(b, true, litl, distl);
    b.code(code_of(litl, 'a'), 2), b.code(code_of(litl, 257), 1), b.code(code_of(distl, 30), 1);
    b.pad(16);
    cases.push_back({"distance symbol 30", b.out, "bad distance symbol"});
  }
  {
    BitSink b;  // an over-subscribed literal/length code: three codes of length 1
    dynamic_header(b, true, lengths_with(257, {{0, 1}, {1, 1}, {256, 1}}), lengths_with(1, {{0, 1}}));
    b.pad(16);
    cases.push_back({"over-subscribed code", b.out, "invalid huffman code"});
  }
  {
    BitSink b;  // 'a' then a match at distance 2
    b.put(1, 1), b.put(1, 2), b.fixed('a'), b.fixed(257), b.code(1, 5), b.fixed(256);
    cases.push_back({"distance beyond the output", b.out, "distance too far back"});
  }
  {
    BitSink b;  // 40 literals, cut after the fifth byte
    b.put(1, 1), b.put(1, 2);
    for (int k = 0; k < 40; ++k) b.fixed('a' + k % 20);
    b.fixed(256);
    b.out.resize(5);
    cases.push_back({"fixed block cut short", b.out, "truncated deflate data"});
  }
  {
    BitSink b;  // a complete non-final block and nothing after it
    b.put(0, 1), b.put(1, 2), b.fixed('a'), b.fixed(256);
    cases.push_back({"no final block", b.out, "truncated deflate stream"});
  }
  // A final stored block that announces more bytes than there are must not decode as success.
  cases.push_back({"final stored block cut short", {0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b'}, "truncated deflate stream"});
  cases.push_back({"final stored block without its length", {0x01, 0x05}, "truncated deflate stream"});
  cases.push_back({"non-final stored block cut short", {0x00, 0x05, 0x00, 0xFA, 0xFF, 'a'}, "truncated deflate stream"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = inflate(c.stream, 1 << 20);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
  }
}

// Long streams go through the decoder's fast loop, which checks less per symbol than the
// careful loop the short streams above exercise. This stream uses codes of every length 1 to
// 15 for literals, lengths and distances (the longer ones in the subtables), a few thousand
// tokens in random order, and a faulty symbol far from the end in each variant.
struct LongCodeStream {
  // Complete codes: one code of each length 1..14 and two of length 15.
  std::vector<uint8_t> lit = lengths_with(287, {{'a', 1}, {'b', 2}, {257, 3}, {'c', 4}, {265, 5}, {256, 6}, {'d', 7},
                                                {'e', 8}, {'f', 9}, {'g', 10}, {'h', 11}, {'i', 12}, {'j', 13},
                                                {'k', 14}, {'l', 15}, {284, 15}});
  std::vector<uint8_t> dist = lengths_with(31, {{0, 1}, {1, 2}, {4, 3}, {10, 4}, {12, 5}, {13, 6}, {14, 7}, {15, 8},
                                                {16, 9}, {17, 10}, {18, 11}, {19, 12}, {20, 13}, {21, 14}, {22, 15},
                                                {29, 15}});
  BitSink b;
  Bytes want;

  void literal(int c) {
    b.code(code_of(lit, static_cast<size_t>(c)), lit[static_cast<size_t>(c)]);
    want.push_back(static_cast<uint8_t>(c));
  }
  // Length symbol with its extra bits, then distance symbol with its extra bits.
  void match(unsigned lsym, unsigned lextra_bits, unsigned lextra, unsigned dsym, unsigned dextra_bits, unsigned dextra,
             unsigned length, unsigned distance) {
    b.code(code_of(lit, lsym), lit[lsym]);
    b.put(lextra, lextra_bits);
    b.code(code_of(dist, dsym), dist[dsym]);
    b.put(dextra, dextra_bits);
    for (unsigned k = 0; k < length; ++k) want.push_back(want[want.size() - distance]);
  }
  // `tokens` random tokens after 300 literals, every distance within the output so far, from
  // the symbols that have a code.
  void body(size_t tokens, uint32_t seed) {
    std::mt19937 rng(seed);
    const char lits[] = "abcdefghijkl";
    for (int k = 0; k < 300; ++k) literal(lits[rng() % 12]);
    // Distance symbols with their base and extra bits.
    const unsigned dsyms[][3] = {{0, 1, 0},   {1, 2, 0},    {4, 5, 1},     {10, 33, 4},  {12, 65, 5},   {13, 97, 5},
                                 {14, 129, 6}, {15, 193, 6}, {16, 257, 7}, {17, 385, 7}, {18, 513, 8}, {19, 769, 8},
                                 {20, 1025, 9}, {21, 1537, 9}, {22, 2049, 10}, {29, 24577, 13}};
    for (size_t t = 0; t < tokens; ++t) {
      if (rng() % 3 == 0) {
        literal(lits[rng() % 12]);
        continue;
      }
      const unsigned pick = rng() % 3;
      const unsigned lsym = pick == 0 ? 257 : pick == 1 ? 265 : 284;
      const auto& d = dsyms[rng() % std::size(dsyms)];
      if (lit[lsym] == 0 || dist[d[0]] == 0) continue;
      const unsigned lbits = pick == 0 ? 0 : pick == 1 ? 1 : 5;
      const unsigned lextra = lbits == 0 ? 0 : rng() % (pick == 2 ? 31 : 2);  // 284 + 31 would be 258
      const unsigned length = (pick == 0 ? 3 : pick == 1 ? 11 : 227) + lextra;
      const unsigned dextra = d[2] == 0 ? 0 : rng() % (1u << d[2]);
      const unsigned distance = d[1] + dextra;
      if (distance > want.size()) {
        literal('a');
        continue;
      }
      match(lsym, lbits, lextra, d[0], d[2], dextra, length, distance);
    }
  }
};

TEST(Inflate, LongStreamsDecodeEveryCodeLengthAndFailMidStream) {
  {
    LongCodeStream s;
    dynamic_header(s.b, true, s.lit, s.dist);
    s.body(4000, 5);
    s.b.code(code_of(s.lit, 256), s.lit[256]);
    auto got = inflate(s.b.out, 1 << 24);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->size(), s.want.size());
    EXPECT_TRUE(*got == s.want);
  }
  struct Case {
    std::string name;
    std::function<void(LongCodeStream&)> setup;  // changes the codes before the header
    std::function<void(LongCodeStream&)> fault;  // writes the faulty symbol
    std::string message;
  };
  const Case cases[] = {
      {"distance beyond the output",
       [](LongCodeStream&) {},
       [](LongCodeStream& s) {
         s.b.code(code_of(s.lit, 257), s.lit[257]);
         s.b.code(code_of(s.dist, 29), s.dist[29]);
         s.b.put(8191, 13);  // 32768 back, more than was written
       },
       "distance too far back"},
      {"length symbol 286",
       [](LongCodeStream& s) { s.lit[286] = 15, s.lit[284] = 0; },
       [](LongCodeStream& s) { s.b.code(code_of(s.lit, 286), 15); },
       "bad length symbol"},
      {"distance symbol 30",
       [](LongCodeStream& s) { s.dist[30] = 15, s.dist[29] = 0; },
       [](LongCodeStream& s) {
         s.b.code(code_of(s.lit, 257), s.lit[257]);
         s.b.code(code_of(s.dist, 30), 15);
       },
       "bad distance symbol"},
      {"unused literal/length pattern",
       [](LongCodeStream& s) { s.lit[284] = 0; },
       [](LongCodeStream& s) {
         auto full = s.lit;
         full[284] = 15;
         s.b.code(code_of(full, 284), 15);  // the pattern 284 had
       },
       "invalid huffman code"},
      {"unused distance pattern",
       [](LongCodeStream& s) { s.dist[29] = 0; },
       [](LongCodeStream& s) {
         auto full = s.dist;
         full[29] = 15;
         s.b.code(code_of(s.lit, 257), s.lit[257]);
         s.b.code(code_of(full, 29), 15);
       },
       "invalid huffman code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LongCodeStream s;
    c.setup(s);
    dynamic_header(s.b, true, s.lit, s.dist);
    s.body(150, 6);  // some 9 KB of output: a distance of 32768 lies beyond it
    c.fault(s);
    s.b.pad(64);  // the fault lies well before the end of the input
    auto got = inflate(s.b.out, 1 << 24);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
  }
}

// Highly repetitive data expands far beyond the first allocation, which grows several times
// between stretches of the fast loop.
TEST(Inflate, OutputGrowsBetweenFastStretches) {
  Bytes data;
  std::mt19937 rng(12);
  while (data.size() < (6u << 20)) data.insert(data.end(), 1 + rng() % 5000, static_cast<uint8_t>(rng()));
  const Bytes z = deflate(data, 6);
  ASSERT_LT(z.size() * 16 + 4096, data.size() / 4);  // several doublings from the first size
  auto got = inflate(z, data.size());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(*got == data);

  // Stored blocks of 40000 bytes step across the 64 KiB stretches the output is prepared in,
  // under a bound far above the result, which must come back at its own size.
  const Bytes piece = random_bytes(40000, 13);
  Bytes stored;
  for (int k = 0; k < 4; ++k) {
    stored.push_back(k == 3 ? 0x01 : 0x00);  // BFINAL on the last, BTYPE 00, padding
    stored.push_back(40000 & 0xFF), stored.push_back(40000 >> 8);
    stored.push_back(~40000 & 0xFF), stored.push_back((~40000 >> 8) & 0xFF);
    stored.insert(stored.end(), piece.begin(), piece.end());
  }
  auto unstored = inflate(stored, uint64_t{1} << 30);
  ASSERT_TRUE(unstored.has_value()) << unstored.error();
  ASSERT_EQ(unstored->size(), 4 * piece.size());
  for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(std::equal(piece.begin(), piece.end(), unstored->begin() + k * 40000)) << k;
}

TEST(Inflate, OutputIsBoundedByTheCallersMaximum) {
  // A stream 250 times smaller than what it expands to: the bound must stop it, not memory.
  Bytes bomb = deflate(Bytes(16 << 20, 0), 6);
  ASSERT_LT(bomb.size(), (16u << 20) / 250);
  auto got = inflate(bomb, 1 << 20);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "inflated data exceeds 1048576 bytes");

  struct Case {
    std::string name;
    Bytes input;
  };
  const Case cases[] = {{"literals", random_bytes(5000, 4)}, {"matches", text_like(5000, 4)}, {"run", Bytes(5000, 1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes z = deflate(c.input, 6);
    EXPECT_TRUE(inflate(z, 5000).has_value());
    EXPECT_TRUE(inflate(z, 1u << 30).has_value());  // a generous bound is only a bound
    auto over = inflate(z, 4999);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "inflated data exceeds 4999 bytes");
  }
  Bytes stored = {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'};
  EXPECT_FALSE(inflate(stored, 2).has_value());
  EXPECT_TRUE(inflate(stored, 3).has_value());
  // A small hint grows the output as needed up to the bound.
  Bytes big = text_like(3 << 20, 6);
  auto grown = inflate(deflate(big, 1), uint64_t{1} << 40);
  ASSERT_TRUE(grown.has_value());
  EXPECT_TRUE(*grown == big);
}

// A head is the stream's output cut at any length, whether the cut falls in a literal run, a
// match or a stored block; its end is never decoded, so a damaged end or a bomb costs nothing.
TEST(InflateHead, GivesTheStartOfTheOutputAndStopsThere) {
  struct Case {
    std::string name;
    Bytes input;
  };
  Bytes stored = {0x00, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c', 0x01, 0x02, 0x00, 0xFD, 0xFF, 'd', 'e'};
  const Case cases[] = {{"literals", random_bytes(5000, 4)}, {"matches", text_like(5000, 4)}, {"run", Bytes(5000, 1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes z = deflate(c.input, 6);
    for (uint64_t size : {0u, 1u, 2u, 3u, 17u, 258u, 259u, 1000u, 4999u, 5000u, 6000u}) {
      SCOPED_TRACE(size);
      auto head = inflate_head(z, size);
      ASSERT_TRUE(head.has_value()) << head.error();
      const size_t n = std::min<size_t>(size, c.input.size());
      EXPECT_TRUE(*head == Bytes(c.input.begin(), c.input.begin() + static_cast<ptrdiff_t>(n)));
    }
  }
  for (uint64_t size : {0u, 2u, 3u, 4u, 5u, 9u}) {
    auto head = inflate_head(stored, size);
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_EQ(*head, Bytes(std::string_view("abcde").substr(0, size).begin(), std::string_view("abcde").substr(0, size).end()));
  }
  // 16 MiB of zeros in a few kilobytes: the head is all that is made.
  const Bytes bomb = deflate(Bytes(16 << 20, 0), 6);
  auto head = inflate_head(bomb, 100);
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(*head, Bytes(100, 0));
  EXPECT_LE(head->capacity(), 4096u);
  // A stream damaged after the head still gives the head; damage inside it is reported.
  Bytes damaged = stored;
  damaged[8] = 0x07;  // the second block's type becomes 3
  EXPECT_EQ(inflate_head(damaged, 3).value_or(Bytes{}), (Bytes{'a', 'b', 'c'}));
  ASSERT_FALSE(inflate_head(damaged, 4).has_value());
  EXPECT_EQ(inflate_head(damaged, 4).error(), "invalid block type");
}

TEST(Inflate, EveryCutOfAStreamFails) {
  for (const auto& in : sample_inputs()) {
    if (in.data.size() > 20000) continue;  // each cut decodes from the start
    SCOPED_TRACE(in.name);
    Bytes z = deflate(in.data, 6);
    for (size_t cut = 0; cut < z.size(); ++cut) {
      auto got = inflate(std::span(z).first(cut), in.data.size());
      ASSERT_FALSE(got.has_value()) << "cut at " << cut;
    }
  }
}

TEST(Inflate, CorruptedStreamsNeverCrash) {
  // Under AddressSanitizer this catches reads and writes outside the buffers.
  std::mt19937 rng(99);
  const Bytes base[] = {deflate(text_like(20000, 9), 6), deflate(differenced_rgba(64, 16, 9), 1),
                        deflate(random_bytes(3000, 9), 6)};
  size_t failures = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes z = base[round % 3];
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) z[rng() % z.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    auto got = inflate(z, 40000);
    if (!got) ++failures;
    else EXPECT_LE(got->size(), 40000u);
  }
  EXPECT_GT(failures, 0u);
}

// --- checksums ---------------------------------------------------------------------------

TEST(Checksums, PublishedValues) {
  const Bytes check = bytes_of("123456789");
  for (const test::CpuPath& path : test::cpu_paths()) {
    SCOPED_TRACE(path.name);
    test::ScopedCpuFeatures on_path(path.features);
    EXPECT_EQ(crc32_bytes(check), 0xCBF43926u);  // the CRC-32 check value
    EXPECT_EQ(crc32_bytes({}), 0u);
    EXPECT_EQ(adler32(bytes_of("Wikipedia")), 0x11E60398u);
    EXPECT_EQ(adler32({}), 1u);
    // 1 MiB of zeros and of 0xFF bytes, long enough for the vector paths (zlib's values).
    EXPECT_EQ(crc32_bytes(Bytes(1 << 20, 0)), 0xA738EA1Cu);
    EXPECT_EQ(adler32(Bytes(1 << 20, 0)), 0x00F00001u);
    EXPECT_EQ(adler32(Bytes(1 << 20, 0xFF)), 0x8E88EF11u);
  }
  EXPECT_EQ(crc32_table()[1], 0x77073096u);
  EXPECT_EQ(crc32_table()[255], 0x2D02EF8Du);
}

// The vector paths take whole 16- or 64-byte steps from wherever the data start and hand the
// rest to the plain loops; every length and start around those steps, and around the 5504
// bytes Adler-32 sums between reductions, must agree with the plain path.
TEST(Checksums, EveryPathAgreesOnEveryLengthAndStart) {
  const Bytes data = random_bytes(20000, 21);
  Bytes ones(3 * 5536 + 100, 0xFF);  // the largest sums between two reductions
  struct Span {
    size_t start, size;
  };
  std::vector<Span> spans;
  for (size_t start = 0; start < 16; ++start)
    for (size_t size = 0; size <= 200; ++size) spans.push_back({start, size});
  for (size_t size : {5503, 5504, 5505, 5535, 5536, 5537, 5552, 5568, 11008, 11072, 11105, 19990}) spans.push_back({3, size});
  for (const test::CpuPath& path : test::cpu_paths()) {
    SCOPED_TRACE(path.name);
    for (const Span& sp : spans) {
      const auto piece = std::span(data).subspan(sp.start, sp.size);
      uint32_t crc_plain = 0, adler_plain = 0;
      {
        test::ScopedCpuFeatures plain({});
        crc_plain = crc32_bytes(piece);
        adler_plain = adler32(piece);
      }
      test::ScopedCpuFeatures on_path(path.features);
      ASSERT_EQ(crc32_bytes(piece), crc_plain) << "start " << sp.start << " size " << sp.size;
      ASSERT_EQ(adler32(piece), adler_plain) << "start " << sp.start << " size " << sp.size;
    }
    for (size_t size : {size_t{5504}, size_t{5536}, size_t{5537}, ones.size()}) {
      const auto piece = std::span(ones).first(size);
      uint32_t want = 0;
      {
        test::ScopedCpuFeatures plain({});
        want = adler32(piece);
      }
      test::ScopedCpuFeatures on_path(path.features);
      EXPECT_EQ(adler32(piece), want) << "0xFF x " << size;
    }
  }
}

// --- outside oracle: zlib through Debian's python3 ---------------------------------------

class ZlibOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_tool(test::python3())) GTEST_SKIP() << "no " << test::python3();
  }
  test::CommandResult python(const std::string& script) {
    test::write_file_text(dir / "t.py", script);
    return test::run_command(test::python3() + " " + test::shell_quote((dir / "t.py").string()) + " " +
                             test::shell_quote(dir.path().string()));
  }
  test::TempDir dir;
};

TEST_F(ZlibOracle, OurStreamsDecodeWithZlibAtEveryLevel) {
  auto inputs = sample_inputs();
  for (size_t k = 0; k < inputs.size(); ++k) {
    test::write_file_bytes(dir / ("in" + std::to_string(k)), inputs[k].data);
    for (unsigned level = 0; level <= 9; ++level) {
      test::write_file_bytes(dir / format("z{}_{}", k, level), zlib_compress(inputs[k].data, level));
      test::write_file_bytes(dir / format("r{}_{}", k, level), deflate(inputs[k].data, level));
    }
  }
  auto r = python(format(R"(
import sys, zlib, os
d = sys.argv[1]
bad = []
for k in range({}):
    data = open(os.path.join(d, 'in%d' % k), 'rb').read()
    for level in range(10):
        z = open(os.path.join(d, 'z%d_%d' % (k, level)), 'rb').read()
        r = open(os.path.join(d, 'r%d_%d' % (k, level)), 'rb').read()
        if zlib.decompress(z) != data: bad.append('zlib %d/%d' % (k, level))
        o = zlib.decompressobj(-15)
        if o.decompress(r) != data or not o.eof or o.unused_data: bad.append('raw %d/%d' % (k, level))
print(' '.join(bad) if bad else 'ok')
)",
                         inputs.size()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

TEST_F(ZlibOracle, ZlibStreamsInflateExactly) {
  auto inputs = sample_inputs();
  for (size_t k = 0; k < inputs.size(); ++k) test::write_file_bytes(dir / ("in" + std::to_string(k)), inputs[k].data);
  // Every level and strategy, raw and zlib-framed, and streams with sync and full flushes,
  // which put empty stored blocks in the middle; level 0 gives stored blocks only.
  auto r = python(format(R"(
import sys, zlib, os
d = sys.argv[1]
names = []
strategies = [zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE, zlib.Z_FIXED]
for k in range({}):
    data = open(os.path.join(d, 'in%d' % k), 'rb').read()
    variants = []
    for level in range(10):
        for s in strategies:
            for wbits in (15, -15):
                c = zlib.compressobj(level, zlib.DEFLATED, wbits, 8, s)
                variants.append(('l%d_s%d_w%d' % (level, s, wbits), wbits, c.compress(data) + c.flush()))
    for flush in (zlib.Z_SYNC_FLUSH, zlib.Z_FULL_FLUSH):
        c = zlib.compressobj(6, zlib.DEFLATED, -15, 9)
        out = b''
        for i in range(0, len(data), 7000):
            out += c.compress(data[i:i + 7000]) + c.flush(flush)
        variants.append(('flush%d' % flush, -15, out + c.flush()))
    c = zlib.compressobj(9, zlib.DEFLATED, -9, 1)  # small window and hash
    variants.append(('w9', -9, c.compress(data) + c.flush()))
    for name, wbits, z in variants:
        fn = 'py%d_%s' % (k, name)
        open(os.path.join(d, fn), 'wb').write(z[2:] if wbits > 0 else z)
        names.append('%d %s' % (k, fn))
open(os.path.join(d, 'list'), 'w').write('\n'.join(names))
)",
                         inputs.size()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream list(test::read_file_text(dir / "list"));
  size_t k = 0, checked = 0;
  std::string name;
  while (list >> k >> name) {
    SCOPED_TRACE(name);
    auto got = inflate(test::read_file_bytes(dir / name), inputs[k].data.size());
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_TRUE(*got == inputs[k].data);
    ++checked;
  }
  EXPECT_EQ(checked, inputs.size() * (10 * 5 * 2 + 3));
}

TEST_F(ZlibOracle, ChecksumsEqualZlibs) {
  std::vector<Bytes> inputs;
  std::mt19937 rng(7);
  for (size_t n : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 79, 80, 255, 5536, 5551, 5552, 5553, 11104,
                   65536, 1000003}) {
    Bytes b = random_bytes(n, static_cast<uint32_t>(rng()));
    if (n == 11104) std::fill(b.begin(), b.end(), 0xFF);  // largest sums between reductions
    inputs.push_back(b);
  }
  for (size_t k = 0; k < inputs.size(); ++k) test::write_file_bytes(dir / ("in" + std::to_string(k)), inputs[k]);
  auto r = python(format(R"(
import sys, zlib, os
d = sys.argv[1]
for k in range({}):
    data = open(os.path.join(d, 'in%d' % k), 'rb').read()
    print(zlib.crc32(data), zlib.adler32(data))
)",
                         inputs.size()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::pair<uint32_t, uint32_t>> want(inputs.size());
  for (auto& [crc, adler] : want) ASSERT_TRUE(lines >> crc >> adler);
  for (const test::CpuPath& path : test::cpu_paths()) {
    SCOPED_TRACE(path.name);
    test::ScopedCpuFeatures on_path(path.features);
    for (size_t k = 0; k < inputs.size(); ++k) {
      EXPECT_EQ(crc32_bytes(inputs[k]), want[k].first) << "size " << inputs[k].size();
      EXPECT_EQ(adler32(inputs[k]), want[k].second) << "size " << inputs[k].size();
    }
  }
}

}  // namespace
}  // namespace tsl
