#include "img/tiff/tiff_codecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace tsl {
namespace {

using Bytes = std::vector<uint8_t>;

// Packs (code, width) pairs most significant bit first, as TIFF LZW stores them.
Bytes pack_codes(const std::vector<std::pair<uint32_t, unsigned>>& codes) {
  Bytes out;
  uint64_t bits = 0;
  unsigned n = 0;
  for (auto [code, width] : codes) {
    bits = (bits << width) | code;
    n += width;
    while (n >= 8) {
      out.push_back(static_cast<uint8_t>(bits >> (n - 8)));
      n -= 8;
    }
  }
  if (n > 0) out.push_back(static_cast<uint8_t>(bits << (8 - n)));
  return out;
}

// lzw_decode's bytes copied out of its storage.
std::expected<Bytes, std::string> lzw_bytes(const Bytes& data, size_t limit) {
  Bytes storage;
  auto r = lzw_decode(data, limit, storage);
  if (!r) return std::unexpected(r.error());
  return Bytes(r->begin(), r->end());
}

TEST(LzwDecode, HandCraftedStreams) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, unsigned>> codes;
    Bytes want;
    const char* error;
  };
  const Case cases[] = {
      {"code equal to the table size", {{256, 9}, {65, 9}, {258, 9}, {257, 9}}, {65, 65, 65}, nullptr},
      {"entries from earlier codes", {{65, 9}, {66, 9}, {258, 9}, {259, 9}}, {65, 66, 65, 66, 66, 65}, nullptr},
      {"clear resets the table", {{65, 9}, {66, 9}, {256, 9}, {67, 9}, {258, 9}}, {65, 66, 67, 67, 67}, nullptr},
      {"end of data inside a code", {{65, 9}, {66, 4}}, {65}, nullptr},
      {"first code past the table", {{300, 9}}, {}, "bad LZW stream"},
      {"code two above the table size", {{65, 9}, {259, 9}}, {}, "bad LZW code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = lzw_bytes(pack_codes(c.codes), 1000);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(LzwDecode, CodeWidthGrowsOneCodeEarly) {
  // 253 literal codes after the first take the table from 258 to 511 entries; the code read
  // after that is 10 bits wide.
  std::vector<std::pair<uint32_t, unsigned>> codes = {{256, 9}};
  Bytes want;
  for (int i = 0; i < 254; ++i) {
    codes.push_back({static_cast<uint32_t>(i % 7), 9});
    want.push_back(static_cast<uint8_t>(i % 7));
  }
  codes.push_back({200, 10});
  want.push_back(200);
  auto r = lzw_bytes(pack_codes(codes), 10000);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, want);
}

TEST(LzwDecode, OutputStopsAtTheLimit) {
  // Each code names the longest string so far, so the output grows quadratically with the
  // input; the limit cuts it, even in the middle of a string.
  std::vector<std::pair<uint32_t, unsigned>> codes = {{256, 9}, {65, 9}};
  uint32_t size = 258;
  for (int i = 0; i < 1500; ++i) {
    unsigned width = size < 511 ? 9 : size < 1023 ? 10 : size < 2047 ? 11 : 12;
    codes.push_back({size, width});
    ++size;
  }
  const Bytes packed = pack_codes(codes);
  auto full = lzw_bytes(packed, SIZE_MAX);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), 1u + 1500u * 1501u / 2u + 1500u);  // 1 + sum of (k + 1) for k = 1..1500
  auto cut = lzw_bytes(packed, 1001);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), 1001u);
  EXPECT_EQ(*cut, Bytes(1001, 65));
}

// The whole table filled by codes that each name the newest string (the last holds 3839 bytes),
// then those strings repeated from the top down: the longest strings land across the output's
// first room, each growth of it and the limit, wherever it cuts.
TEST(LzwDecode, LongestStringsAcrossGrowthAndLimit) {
  std::vector<std::pair<uint32_t, unsigned>> codes = {{256, 9}, {65, 9}};
  Bytes want = {65};
  uint32_t size = 258;
  for (; size < 4096; ++size) {
    codes.push_back({size, size < 511 ? 9u : size < 1023 ? 10u : size < 2047 ? 11u : 12u});
    want.resize(want.size() + size - 256, 65);
  }
  for (uint32_t c = 4095; c > 4000; --c) {
    codes.push_back({c, 12});
    want.resize(want.size() + c - 256, 65);
  }
  const Bytes packed = pack_codes(codes);
  for (size_t limit : {SIZE_MAX, want.size(), want.size() - 1, want.size() - 3838, size_t{4096 * 4 + 1}, size_t{5000}}) {
    SCOPED_TRACE(limit);
    auto r = lzw_bytes(packed, limit);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->size(), std::min(limit, want.size()));
    EXPECT_TRUE(std::all_of(r->begin(), r->end(), [](uint8_t b) { return b == 65; }));
  }
}

// A chunk decoded into storage that still holds a longer chunk's bytes gives what it gives
// into fresh storage: stale bytes past the new output are never taken for it.
TEST(LzwDecode, StorageKeptFromAnotherChunkGivesTheSameBytes) {
  Bytes storage;
  std::vector<std::pair<uint32_t, unsigned>> long_codes = {{256, 9}};
  for (uint32_t i = 0; i < 200; ++i) long_codes.push_back({i % 251, 9});
  ASSERT_TRUE(lzw_decode(pack_codes(long_codes), 10000, storage));
  // A, B, the code of "AB", then the code being defined: "AB" and its first byte.
  const Bytes short_stream = pack_codes({{256, 9}, {65, 9}, {66, 9}, {258, 9}, {260, 9}, {257, 9}});
  auto kept = lzw_decode(short_stream, 10000, storage);
  auto fresh = lzw_bytes(short_stream, 10000);
  ASSERT_TRUE(kept.has_value() && fresh.has_value());
  EXPECT_EQ(Bytes(kept->begin(), kept->end()), *fresh);
  EXPECT_EQ(*fresh, (Bytes{65, 66, 65, 66, 65, 66, 65}));
}

// The decoding rules spelled out plainly: entries of (prefix code, last byte), strings found
// by walking the prefixes back and reversing. The oracle for the decoder, which copies
// strings out of its own output instead.
std::expected<Bytes, std::string> plain_lzw(const Bytes& data, size_t limit) {
  std::vector<std::pair<int, uint8_t>> table;
  auto reset = [&] {
    table.clear();
    for (int c = 0; c < 258; ++c) table.push_back({-1, static_cast<uint8_t>(c)});
  };
  auto string_of = [&](int code) {
    Bytes s;
    for (; code >= 0; code = table[static_cast<size_t>(code)].first) s.push_back(table[static_cast<size_t>(code)].second);
    std::reverse(s.begin(), s.end());
    return s;
  };
  reset();
  size_t size = 258;  // keeps counting past the 4096 entries codes can name
  unsigned width = 9;
  int prev = -1;
  Bytes out;
  size_t bit = 0;
  while (out.size() < limit && bit + width <= data.size() * 8) {
    uint32_t code = 0;
    for (unsigned k = 0; k < width; ++k, ++bit) code = code << 1 | ((data[bit / 8] >> (7 - bit % 8)) & 1u);
    if (code == 256) {
      reset();
      size = 258, width = 9, prev = -1;
      continue;
    }
    if (code == 257) break;
    Bytes s;
    if (prev < 0) {
      if (code >= size) return std::unexpected("bad LZW stream");
      s = string_of(static_cast<int>(code));
    } else {
      if (code < size) {
        s = string_of(static_cast<int>(code));
      } else if (code == size) {
        s = string_of(prev);
        s.push_back(s[0]);
      } else {
        return std::unexpected("bad LZW code");
      }
      if (size < 4096) table.push_back({prev, s[0]});
      ++size;
    }
    out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), limit - out.size())));
    prev = static_cast<int>(code);
    width = size < 511 ? 9 : size < 1023 ? 10 : size < 2047 ? 11 : 12;
  }
  return out;
}

// Random code streams, mostly valid: literals, codes of the table (the newest most often, so
// strings grow long), the code being defined, now and then a Clear, and in some streams a
// bad code or plain noise. Each is decoded whole, cut at random limits and cut short, and must give what
// the plain decoder gives, bytes or message.
TEST(LzwDecode, AgreesWithThePlainDecoderOnRandomStreams) {
  std::mt19937 rng(7);
  for (int stream = 0; stream < 300; ++stream) {
    SCOPED_TRACE(stream);
    const int codes_wanted = static_cast<int>(rng() % 6000);
    const bool with_clears = stream % 3 != 0, with_bad = stream % 5 == 0;
    std::vector<std::pair<uint32_t, unsigned>> codes;
    uint32_t size = 258;
    bool have_prev = false;
    for (int k = 0; k < codes_wanted; ++k) {
      const unsigned width = size < 511 ? 9 : size < 1023 ? 10 : size < 2047 ? 11 : 12;
      const uint32_t pick = rng() % 1000;
      uint32_t code;
      if (with_clears && pick < 3) {
        code = 256;
      } else if (!have_prev || pick < 400 || size == 258) {
        code = rng() % 256;
      } else if (with_bad && pick < 405) {
        code = std::min<uint32_t>(size + 1 + rng() % 3, (1u << width) - 1);
      } else if (pick < 450) {
        code = std::min<uint32_t>(size, 4095);
      } else {
        const uint32_t top = std::min<uint32_t>(size, 4096);
        code = top - 1 - std::min<uint32_t>(top - 259, rng() % 8 == 0 ? rng() % (top - 258) : rng() % 4);
      }
      codes.push_back({code, width});
      if (code == 256) {
        size = 258, have_prev = false;
        continue;
      }
      if (have_prev) ++size;
      have_prev = true;
    }
    Bytes packed = pack_codes(codes);
    if (stream % 7 == 0)  // noise: whatever codes it happens to hold
      for (uint8_t& b : packed) b = static_cast<uint8_t>(rng());
    const size_t cut_limit = rng() % 20000, cut_bytes = packed.empty() ? 0 : rng() % packed.size();
    const std::pair<Bytes, size_t> runs[] = {
        {packed, SIZE_MAX}, {packed, cut_limit}, {Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut_bytes)), SIZE_MAX}};
    for (const auto& [in, limit] : runs) {
      const auto want = plain_lzw(in, limit);
      const auto got = lzw_bytes(in, limit);
      ASSERT_EQ(got.has_value(), want.has_value()) << (want ? got.error() : want.error());
      if (want)
        ASSERT_EQ(*got, *want) << "limit " << limit << ", " << in.size() << " bytes";
      else
        EXPECT_EQ(got.error(), want.error());
    }
  }
}

TEST(PackbitsDecode, RunsLiteralsAndLimits) {
  struct Case {
    const char* name;
    Bytes in;
    size_t limit;
    Bytes want;
  };
  const Case cases[] = {
      {"literal, run and no-op", {2, 1, 2, 3, 254, 9, 128}, 100, {1, 2, 3, 9, 9, 9}},
      {"literal cut by the end of data", {4, 1, 2}, 100, {1, 2}},
      {"run without its byte", {1, 7, 8, 250}, 100, {7, 8}},
      {"longest run", {129, 5}, 1000, Bytes(128, 5)},
      {"run cut at the limit", {129, 5, 0, 6}, 10, Bytes(10, 5)},
      {"literal cut at the limit", {3, 1, 2, 3, 4, 0, 9}, 3, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(packbits_decode(c.in, c.limit), c.want);
  }
}

}  // namespace
}  // namespace tsl
