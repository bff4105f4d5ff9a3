#include "img/tiff/tiff_codecs.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tsl {
namespace {

constexpr uint32_t LZW_CLEAR = 256;
constexpr uint32_t LZW_END = 257;
// Codes are at most 12 bits, so entries past 4096 can never be named; they all go to a spare
// slot at 4096, and the table size stops there (the code width is 12 from 2047 on anyway).
constexpr uint32_t LZW_STORED = 4096;
// The longest string a code can name: each entry is one byte longer than an earlier one, so
// the entry of code c holds at most c - 256 bytes.
constexpr size_t LZW_LONGEST = LZW_STORED - 256;

// Starting room for a chunk's output: enough for typical ratios without trusting the limit,
// which comes from the file.
size_t initial_room(size_t input, size_t limit) {
  return std::min(limit, std::max<size_t>(input * 4, 4096));
}

// A string is copied whole, in 8-byte words, as long as it starts inside the room, so the
// output keeps room for the longest string and a word beyond the room the decoder writes in.
constexpr size_t COPY_SLACK = LZW_LONGEST + 16;

// The decoder's buffer starts with the 256 byte values, so that the string of a byte code
// lies in it like any other string: every code is copied the same way.
constexpr size_t BYTE_STRINGS = 256;

// Copies n (at least 1) bytes from an earlier place in the output to its end, 8 bytes at a
// time. When the source ends at or before the destination begins, or runs at least 8 bytes
// behind it, every byte is copied right; the words may read and write up to 7 bytes past
// their ends, inside the slack.
inline void copy_earlier(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t k = 0;
  do {
    uint64_t w;
    std::memcpy(&w, src + k, 8);
    std::memcpy(dst + k, &w, 8);
    k += 8;
  } while (k < n);
}

}  // namespace

// A table entry is where in this chunk's output its string was written (times 2^16) plus its
// length: the entry a code adds is the previous code's string and the first byte after it,
// which lie together in the output, so it is the previous code's entry plus one. Emitting a
// code copies its stretch of output rather than walking a chain of prefixes byte by byte; a
// byte code's string is its value among the 256 that the buffer starts with, so bytes and
// strings take one road and no branch on the kind of code mispredicts (the input of a
// predictor is a fine mix of both). The new entry is stored before the code's own entry is
// read, so the code being defined (equal to the table size) takes one road too: its string
// is the previous one and that string's first byte, copied from where the previous string
// starts, which the word copy gets right but for the last byte when the previous string is
// shorter than a word; copying the last byte again after the words fixes that (for any other
// code it stores the byte that is there). Without a previous code (the first code and the one
// after a Clear) the table size is one short, at 257, so that code adds its entry at the End
// code's slot, never read, and a larger code fails. Entries from 258 on need no set-up per
// chunk: such a code is only read after its entry has been written since the last Clear.
// Codes are read through a 64-bit buffer, whole words at a time while 8 input bytes remain.
// A string starting inside the room is copied whole into the slack, so the output is checked
// once a code (for growth, or for the limit, which cuts the last string afterwards).
std::expected<std::span<const uint8_t>, std::string> lzw_decode(std::span<const uint8_t> data, size_t limit,
                                                                 std::vector<uint8_t>& storage) {
  std::vector<uint8_t>& buf = storage;
  const size_t stop = BYTE_STRINGS + std::min(limit, SIZE_MAX - BYTE_STRINGS - COPY_SLACK);
  size_t room = BYTE_STRINGS + initial_room(data.size(), limit);  // output may start below it
  buf.resize(room + COPY_SLACK);
  for (size_t c = 0; c < BYTE_STRINGS; ++c) buf[c] = static_cast<uint8_t>(c);
  uint8_t* base = buf.data();
  size_t end = BYTE_STRINGS;  // end of what was written
  if (end >= stop) return std::span<const uint8_t>(buf).subspan(BYTE_STRINGS, 0);
  std::array<uint64_t, LZW_STORED + 1> table;  // from 258: written before read, see above
  for (uint64_t c = 0; c < 256; ++c) table[c] = c << 16 | 1;
  uint32_t size = LZW_END;  // table size N; one short until the first code, see above
  unsigned width = 9;
  uint64_t prev = 0;  // the previous code's entry
  uint64_t bits = 0;  // the next `nbits` input bits, from the most significant end
  unsigned nbits = 0;
  const uint8_t* in = data.data();
  const uint8_t* const in_end = in + data.size();
  for (;;) {
    if (nbits < width) {
      if (in_end - in >= 8) {
        uint64_t word;
        std::memcpy(&word, in, 8);
        bits |= std::byteswap(word) >> nbits;
        in += (63 - nbits) >> 3;
        nbits |= 56;
      } else {
        while (nbits <= 56 && in < in_end) {
          bits |= static_cast<uint64_t>(*in++) << (56 - nbits);
          nbits += 8;
        }
        if (nbits < width) break;
      }
    }
    const auto code = static_cast<uint32_t>(bits >> (64 - width));
    bits <<= width;
    nbits -= width;
    if (code - LZW_CLEAR < 2) [[unlikely]] {
      if (code == LZW_END) break;
      size = LZW_END;
      width = 9;
      continue;
    }
    if (code > size) [[unlikely]]
      return std::unexpected(size == LZW_END ? "bad LZW stream" : "bad LZW code");
    table[size] = prev + 1;
    const uint64_t entry = table[code];
    size = std::min(size + 1, LZW_STORED);
    // 9 bits while N < 511, 10 while N < 1023, 11 while N < 2047, then 12.
    width = std::min(static_cast<unsigned>(std::bit_width(size + 1)), 12u);
    const size_t len = entry & 0xffff, from = entry >> 16;
    copy_earlier(base + end, base + from, len);
    base[end + len - 1] = base[from + len - 1];
    prev = uint64_t{end} << 16 | len;
    end += len;
    if (end >= room) [[unlikely]] {
      if (end >= stop) {
        end = stop;
        break;
      }
      // Doubling, at most to the limit.
      room = std::min(stop, std::max(end + 1, 2 * room - BYTE_STRINGS));
      buf.resize(room + COPY_SLACK);
      base = buf.data();
    }
  }
  return std::span<const uint8_t>(buf).subspan(BYTE_STRINGS, end - BYTE_STRINGS);
}

std::vector<uint8_t> packbits_decode(std::span<const uint8_t> data, size_t limit) {
  std::vector<uint8_t> out;
  out.reserve(initial_room(data.size(), limit));
  size_t pos = 0;
  while (pos < data.size() && out.size() < limit) {
    const auto n = static_cast<int8_t>(data[pos++]);
    const size_t room = limit - out.size();
    if (n >= 0) {
      const size_t len = std::min<size_t>(static_cast<size_t>(n) + 1, data.size() - pos);
      out.insert(out.end(), data.begin() + pos, data.begin() + pos + std::min(len, room));
      pos += len;
    } else if (n != -128) {
      if (pos < data.size()) {
        out.insert(out.end(), std::min<size_t>(static_cast<size_t>(1 - n), room), data[pos]);
      }
      ++pos;
    }
  }
  return out;
}

}  // namespace tsl
