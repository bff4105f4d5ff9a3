#pragma once
// The bit level of the JPEG decoder: Huffman tables, the bit reader over entropy-coded data,
// and the block decoders that turn one scan's bits into quantised DCT coefficients (natural
// order, signed 16-bit) for sequential and progressive scans.
//
// Running out of data or meeting a marker inside a scan is never an error: the reader then
// supplies zero bits. The only failures are an undecodable Huffman code and a DC difference
// category above 16 (which no encoder writes and which would shift past the bit buffer).
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tsl {

// Entry k is the natural index (8 x row + column) of the k-th coefficient in zig-zag order.
inline constexpr std::array<uint8_t, 64> JPEG_ZIGZAG = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Bits resolved by one lookup in the fast tables.
inline constexpr unsigned JPEG_FAST_BITS = 10;
// Codes up to this length are checked for an over-full table when it is built; longer ones
// are decoded as the canonical walk finds them, however the table was made.
inline constexpr unsigned JPEG_CHECKED_BITS = 9;
// Bits of the AC table that resolves a code together with its value bits; 10 bits (4 KiB)
// cover most coefficients of a photograph and still sit in the first-level cache.
inline constexpr unsigned JPEG_FAST_AC_BITS = 10;
// Bits of the AC table that walks over coefficients decoded and dropped: it holds only the
// symbols' lengths, two bytes an entry, so a wider index still sits in the first-level cache.
inline constexpr unsigned JPEG_SKIP_BITS = 12;
// The run of an end-of-block entry in JpegHuffTable::fast_ac: it moves the position past the
// block, so one test ends the block at an EOB and at a run past position 63.
inline constexpr int32_t JPEG_FAST_AC_EOB_RUN = 64;

// What a table decodes: the tables for the other use are left empty (they take time to make).
enum class JpegTableUse { Dc, Ac, Both };

// One DHT table, decodable by a 10-bit lookup for short codes and the maxcode walk otherwise.
struct JpegHuffTable {
  // (length << 8) | symbol for every 10-bit prefix that starts with a code of length <= 10, else
  // 0.
  std::array<uint16_t, 1 << JPEG_FAST_BITS> fast{};
  // For AC use, indexed by the next JPEG_FAST_AC_BITS bits: a code and its value bits that
  // together fit, resolved at once as (value << 16) | (run << 8) | total bits, or an EOB code
  // as (JPEG_FAST_AC_EOB_RUN << 8) | its length; 0 when the prefix needs the slow path.
  std::array<int32_t, 1 << JPEG_FAST_AC_BITS> fast_ac{};
  // For AC use, indexed like fast_ac: up to two coefficients resolved by one lookup, 0 where
  // fast_ac is. Bits 0-7 hold the bits taken, 8-15 the run before the first coefficient
  // (JPEG_FAST_AC_EOB_RUN for an end of block), 16-23 the run from the first to the second,
  // bit 24 whether a second follows (coefficient, or end of block as that run), bits 32-47
  // and 48-63 the two values.
  std::array<uint64_t, 1 << JPEG_FAST_AC_BITS> fast_ac2{};
  // For AC use, indexed by the next JPEG_SKIP_BITS bits: the whole symbols (each a code and its
  // value bits, the last possibly an end of block) that lie one after another within the
  // index, for coefficients decoded and dropped. Bits 0-3 hold the bits taken, 4-10 the
  // positions they advance (each run plus one, an end of block one, as it is read only before
  // the block's end), bit 11 whether they end with an end of block; 0 where the first symbol
  // does not fit.
  std::array<uint16_t, 1 << JPEG_SKIP_BITS> skip_ac{};
  // For DC use, indexed like fast_ac: a code and its difference bits that together fit, as
  // (difference << 16) | total bits; 0 when the prefix needs the slow path.
  std::array<int32_t, 1 << JPEG_FAST_AC_BITS> fast_dc{};
  std::vector<uint8_t> values;  // symbols in DHT order
  // Indexed by code length 1..16; maxcode[17] is the largest int32 so every walk ends.
  std::array<int32_t, 18> maxcode{};
  std::array<int32_t, 18> valptr{};
  std::array<int32_t, 18> mincode{};

  // Builds the table from the 16 code-length counts and their symbols. Fails when a code of
  // JPEG_CHECKED_BITS or fewer does not fit its length (an over-full table) or symbols are
  // missing.
  static std::expected<JpegHuffTable, std::string> build(std::span<const uint8_t, 16> counts,
                                                         std::span<const uint8_t> symbols,
                                                         JpegTableUse use = JpegTableUse::Both);
};

// Reads the entropy-coded bytes of one scan MSB first, undoing 0xFF 0x00 stuffing. At a marker
// (0xFF then a non-zero byte) it stops with pos on the 0xFF and feeds zero bits from then on.
struct JpegBitReader {
  const uint8_t* data = nullptr;  // the whole file, borrowed
  size_t length = 0;
  size_t pos = 0;      // next byte to load
  uint64_t bits = 0;   // left-aligned: the next bit is bit 63
  uint32_t count = 0;  // valid bits in `bits`
  bool marker_hit = false;
  // Zero bits appended past the data (at a marker or the end), counted until a restart; when
  // more than `count`, the decoder has consumed bits the file never held.
  uint32_t zero_fill = 0;
  bool overran = false;  // an earlier restart interval consumed such bits

  // Whether any code so far was decoded from bits past the scan's data: a complete scan never
  // reads into its closing marker, so this tells data that ended early or was cut by a stray
  // marker.
  bool ran_dry() const { return overran || zero_fill > count; }

  // Tops the buffer up to between 56 and 63 valid bits.
  void refill();

  // The next n raw bits (n <= 32) without EXTEND.
  uint32_t read_bits(uint32_t n) {
    if (n == 0) return 0;
    if (count < n) refill();
    const auto v = static_cast<uint32_t>(bits >> (64 - n));
    bits <<= n;
    count -= n;
    return v;
  }

  // Reads n bits (n <= 16) and sign-extends them as a DCT difference (0 bits give 0).
  int32_t receive_extend(uint32_t n) {
    if (n == 0) return 0;
    const auto v = static_cast<int32_t>(read_bits(n));
    return v < (1 << (n - 1)) ? v - (1 << n) + 1 : v;
  }

  uint32_t read_bit() { return read_bits(1); }

  // Drops buffered bits and moves past the next RSTn; stops on any other marker.
  void resync_restart();
};

// Decodes one symbol; -1 for a code that is not in the table.
int jpeg_decode_huffman(JpegBitReader& reader, const JpegHuffTable& table);

enum class JpegEntropyError { None, BadCode, BadDcCategory };

// Block decoders over one 64-coefficient block in natural order; each writes only the
// positions it decodes. dc_pred and eob_run are the scan's running state.
JpegEntropyError decode_block_baseline(JpegBitReader& reader, const JpegHuffTable& dc, const JpegHuffTable& ac,
                                       int32_t& dc_pred, int16_t* block);
// One block of every MCU of a sequential scan: its tables and predictor, where the block of
// MCU 0 lies and how many coefficients on the next MCU's is, and the last zig-zag position whose
// coefficient is kept. The reconstruction reads no further: 63 at full size, less where it
// keeps only the lowest frequencies; positions past it are decoded and dropped (the few met
// before the walk passes it may be stored), and with 0 the block is not even cleared (only its
// DC is written).
struct JpegBlockSlot {
  const JpegHuffTable* dc = nullptr;
  const JpegHuffTable* ac = nullptr;
  int32_t* dc_pred = nullptr;
  int16_t* block = nullptr;
  size_t step = 0;
  uint32_t keep = 63;
};

// Decodes MCUs [first, first + n) of a sequential scan, each the slots' blocks in order, every
// block cleared before it is filled (as far as it is kept). Stops at the first error.
JpegEntropyError decode_mcus_baseline(JpegBitReader& reader, std::span<const JpegBlockSlot> slots, size_t first,
                                      size_t n);
JpegEntropyError decode_dc_first(JpegBitReader& reader, const JpegHuffTable& dc, int32_t& dc_pred, uint32_t al,
                                 int16_t* block);
JpegEntropyError decode_dc_refine(JpegBitReader& reader, uint32_t al, int16_t* block);
// Ss, Se are zig-zag positions; the refinement needs se <= 63 (checked by the caller).
JpegEntropyError decode_ac_first(JpegBitReader& reader, const JpegHuffTable& ac, uint32_t ss, uint32_t se,
                                 uint32_t al, uint32_t& eob_run, int16_t* block);
JpegEntropyError decode_ac_refine(JpegBitReader& reader, const JpegHuffTable& ac, uint32_t ss, uint32_t se,
                                  uint32_t al, uint32_t& eob_run, int16_t* block);

}  // namespace tsl
