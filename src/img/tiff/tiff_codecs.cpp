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
constexpr uint32_t LZW_FIRST_FREE = 258;
// Codes are at most 12 bits, so entries past 4096 can never be named; the table keeps
// counting them (the count sets the code width) without storing them.
constexpr uint32_t LZW_STORED = 4096;

// Starting room for a chunk's output: enough for typical ratios without trusting the limit,
// which comes from the file.
size_t initial_room(size_t input, size_t limit) {
  return std::min(limit, std::max<size_t>(input * 4, 4096));
}

// Strings are copied in whole 8-byte words, so the output keeps this many bytes beyond the
// room the decoder writes in.
constexpr size_t COPY_SLACK = 16;

// The decoder's buffer starts with the 256 byte values, so that the string of a byte code
// lies in it like any other string: every code is copied the same way.
constexpr size_t BYTE_STRINGS = 256;

// Grows `buf` (room plus COPY_SLACK) to room for at least `need` bytes, doubling, at most
// `limit`; returns the new room.
size_t grow_room(std::vector<uint8_t>& buf, size_t need, size_t limit) {
  const size_t room = std::min(limit, std::max(need, 2 * (buf.size() - COPY_SLACK)));
  buf.resize(room + COPY_SLACK);
  return room;
}

// Copies n bytes from an earlier place in the output to its end, 8 bytes at a time. The source
// ends at or before the destination begins, so the bytes it needs are never overwritten; the
// words may read and write up to 7 bytes past their ends, inside the slack.
inline void copy_earlier(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t k = 0; k < n; k += 8) {
    uint64_t w;
    std::memcpy(&w, src + k, 8);
    std::memcpy(dst + k, &w, 8);
  }
}

}  // namespace

// The table holds, for each code from 258, where in this chunk's output its string was written
// and its length: a new entry is the previous code's string and the first byte after it, and
// those bytes lie together in the output. Emitting a code copies that stretch, rather than
// walking a chain of prefixes byte by byte; a byte code's string is its value among the 256
// that the buffer starts with, so bytes and strings take one road and no branch on the kind
// of code mispredicts (the input of a predictor is a fine mix of both). Entries from 258 on
// need no set-up per chunk: such a code is only read after its entry has been written since
// the last Clear. Codes are read through a 64-bit buffer, whole words at a time while
// 8 input bytes remain. One loop keeps the decoder's state in locals (the output's end and
// room too, which the compiler would otherwise reload after every byte stored).
std::expected<std::span<const uint8_t>, std::string> lzw_decode(std::span<const uint8_t> data, size_t limit,
                                                                 std::vector<uint8_t>& storage) {
  std::vector<uint8_t>& buf = storage;
  buf.resize(BYTE_STRINGS + initial_room(data.size(), limit) + COPY_SLACK);
  for (size_t c = 0; c < BYTE_STRINGS; ++c) buf[c] = static_cast<uint8_t>(c);
  uint8_t* base = buf.data();
  size_t room = buf.size() - COPY_SLACK;  // end of the room that may be written before growing
  size_t end = BYTE_STRINGS;               // end of what was written
  const size_t stop = BYTE_STRINGS + std::min(limit, SIZE_MAX - BYTE_STRINGS);
  std::array<size_t, LZW_STORED + 1> start;  // from 258: written before read, see above
  std::array<uint16_t, LZW_STORED + 1> length;
  for (uint32_t c = 0; c < 256; ++c) {
    start[c] = c;
    length[c] = 1;
  }
  uint64_t size = LZW_FIRST_FREE;  // table size N, counting entries that are not stored
  unsigned width = 9;
  bool have_prev = false;
  size_t prev_start = 0, prev_len = 0;  // where the previous code's string went, and its length
  uint64_t bits = 0;  // the next `nbits` input bits, from the most significant end
  unsigned nbits = 0;
  size_t pos = 0;
  while (end < stop) {
    if (nbits < width) {
      if (data.size() - pos >= 8) {
        uint64_t word;
        std::memcpy(&word, data.data() + pos, 8);
        bits |= std::byteswap(word) >> nbits;
        const unsigned taken = (63 - nbits) >> 3;
        pos += taken;
        nbits += taken * 8;
      } else {
        while (nbits <= 56 && pos < data.size()) {
          bits |= static_cast<uint64_t>(data[pos++]) << (56 - nbits);
          nbits += 8;
        }
        if (nbits < width) break;
      }
    }
    const auto code = static_cast<uint32_t>(bits >> (64 - width));
    bits <<= width;
    nbits -= width;
    if (code == LZW_CLEAR) {
      size = LZW_FIRST_FREE;
      width = 9;
      have_prev = false;
      continue;
    }
    if (code == LZW_END) break;
    if (code > size || (!have_prev && code >= LZW_FIRST_FREE)) [[unlikely]]
      return std::unexpected(have_prev ? "bad LZW code" : "bad LZW stream");
    // A byte, a stored code, or the code being defined now (the previous string and its first
    // byte), all copied the same way, without a branch on the kind of code.
    const size_t here = end;
    const bool defined = code < size;
    const size_t len = defined ? length[code] : prev_len + 1;
    const size_t from = defined ? start[code] : prev_start;
    const size_t kept = std::min(len, stop - end);
    if (kept > room - end) [[unlikely]] {
      room = grow_room(buf, end + kept, stop);
      base = buf.data();
    }
    copy_earlier(base + end, base + from, defined ? kept : std::min(kept, prev_len));
    if (!defined && kept == len) base[end + prev_len] = base[prev_start];
    end += kept;
    // The entry is written whether or not it counts: without a previous code the table size
    // stays and the slot is written again later; past the stored entries it goes to the
    // spare slot at LZW_STORED.
    const size_t slot = std::min<uint64_t>(size, LZW_STORED);
    start[slot] = prev_start;
    length[slot] = static_cast<uint16_t>(prev_len + 1);
    size += have_prev;
    prev_start = here;
    prev_len = len;
    have_prev = true;
    // 9 bits while N < 511, 10 while N < 1023, 11 while N < 2047, then 12.
    width = std::clamp(static_cast<unsigned>(std::bit_width(size + 1)), 9u, 12u);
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
