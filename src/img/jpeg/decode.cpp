#include "img/jpeg/decode.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "img/jpeg/frame.h"
#include "img/jpeg/reconstruct.h"
#include "util/error.h"
#include "util/par.h"
#include "util/text.h"

namespace tsl {

namespace {

using Result = std::expected<void, std::string>;

uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

size_t ceil_div(size_t a, size_t b) { return (a + b - 1) / b; }

// The least bits that code one block of a frame: a sequential scan codes each block as a DC
// difference and an end of block, each a Huffman code of at least one bit; a progressive
// frame's first DC scan codes each block's DC with at least one bit, while its AC scans may
// pass over thousands of blocks with one end-of-band run and so prove nothing.
constexpr uint64_t SEQUENTIAL_BITS_PER_BLOCK = 2;
constexpr uint64_t PROGRESSIVE_BITS_PER_BLOCK = 1;
// Blocks any frame may have whatever follows its header: a frame without scans decodes to
// grey, and one this small costs no more than a small file (512 KB of coefficients).
constexpr uint64_t FREE_BLOCKS = 4096;

// The blocks a frame's scans must code: per component, its samples' blocks (a non-interleaved
// scan codes no more; an interleaved one adds the MCU padding).
uint64_t coded_blocks(const JpegDecoder& dec) {
  uint64_t blocks = 0;
  for (const auto& c : dec.components)
    blocks += ceil_div(ceil_div(dec.width * c.h, dec.hmax), 8) * ceil_div(ceil_div(dec.height * c.v, dec.vmax), 8);
  return blocks;
}

// `data_bytes`: what follows the frame header up to the end of the file, which holds every
// scan. A header that declares more blocks than those bytes can code is refused before
// anything is allocated: a file of a megabyte could otherwise claim a 2^29-sample frame and
// gigabytes, and have it decoded from zero bits.
Result read_frame_header(JpegDecoder& dec, std::span<const uint8_t> p, bool progressive, uint64_t data_bytes) {
  if (p.size() < 6 || p.size() < 6 + 3 * size_t{p[5]}) return std::unexpected("bad SOF segment");
  // 12-bit samples would come out as garbage through the 8-bit path.
  if (p[0] != 8) return std::unexpected(format("JPEG sample precision {} not supported", p[0]));
  dec.height = be16(&p[1]);
  dec.width = be16(&p[3]);
  dec.progressive = progressive;
  const size_t nf = p[5];
  for (size_t i = 0; i < nf; ++i) {
    JpegComponent c;
    c.id = p[6 + 3 * i];
    c.h = p[7 + 3 * i] >> 4;
    c.v = p[7 + 3 * i] & 15;
    c.tq = p[8 + 3 * i] & 3;
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4)
      return std::unexpected(format("bad JPEG sampling factors {}x{}", c.h, c.v));
    dec.components.push_back(std::move(c));
  }
  const size_t n = dec.components.size();
  if (n == 4) return std::unexpected("CMYK/YCCK JPEG not supported");
  if (n == 2 || n > 4) return std::unexpected(format("JPEG with {} components not supported", n));
  dec.hmax = 1;
  dec.vmax = 1;
  for (const auto& c : dec.components) {
    dec.hmax = std::max(dec.hmax, c.h);
    dec.vmax = std::max(dec.vmax, c.v);
  }
  dec.mcus_x = ceil_div(dec.width, 8 * size_t{dec.hmax});
  dec.mcus_y = ceil_div(dec.height, 8 * size_t{dec.vmax});
  // Prove the coefficient buffers fit before any of them is allocated.
  uint64_t samples = 0;
  for (const auto& c : dec.components) samples += uint64_t{c.h} * dec.mcus_x * c.v * dec.mcus_y * 64;
  if (samples > JPEG_MAX_SAMPLES)
    return std::unexpected(format("JPEG frame too large: {}x{} with {} components", dec.width, dec.height, n));
  const uint64_t bits_per_block = progressive ? PROGRESSIVE_BITS_PER_BLOCK : SEQUENTIAL_BITS_PER_BLOCK;
  if (coded_blocks(dec) > FREE_BLOCKS + std::min(data_bytes, UINT64_MAX / 8) * 8 / bits_per_block)
    return std::unexpected(format("JPEG frame {}x{} larger than its data can fill", dec.width, dec.height));
  for (auto& c : dec.components) {
    c.blocks_w = c.h * dec.mcus_x;
    c.blocks_h = c.v * dec.mcus_y;
    c.coeffs.reset();
    c.ac_nonzero.clear();
    c.dropped_nonzero.clear();
    c.block_stride = 64;
    c.ring_mcu_rows = 0;
  }
  return {};
}

// Gives every component its whole zeroed coefficient buffer, unless it has one, and in a
// progressive frame its AC flags (all set for a buffer that was there before them). A fresh
// buffer of a progressive frame keeps only the frequency rows the reconstruction at
// `denominator` reads.
void ensure_full_coeffs(JpegDecoder& dec, unsigned denominator) {
  const unsigned d = jpeg_scale_denominator(denominator);
  for (auto& c : dec.components) {
    const size_t blocks = c.blocks_w * c.blocks_h;
    const bool fresh = !c.coeffs || c.ring_mcu_rows != 0;
    if (fresh) {
      c.block_stride = dec.progressive ? size_t{8} * jpeg_block_size(dec, c, d).h : 64;
      c.coeffs = std::make_unique_for_overwrite<int16_t[]>(blocks * c.block_stride);
      c.ring_mcu_rows = 0;
      c.ac_nonzero.clear();
      c.dropped_nonzero.clear();
      if (c.block_stride < 64) c.dropped_nonzero.assign(blocks, 0);
      par_chunks(std::span<int16_t>(c.coeffs.get(), blocks * c.block_stride), size_t{1} << 16, cpu_budget(),
                 [](size_t, std::span<int16_t> chunk) { std::fill(chunk.begin(), chunk.end(), int16_t{0}); });
    }
    if (dec.progressive && c.ac_nonzero.size() != blocks) c.ac_nonzero.assign(blocks, fresh ? 0 : 1);
  }
}

Result read_quant_tables(JpegDecoder& dec, std::span<const uint8_t> p) {
  size_t i = 0;
  while (i < p.size()) {
    const uint8_t b = p[i];
    const bool wide = b >= 16;
    const size_t len = wide ? 129 : 65;
    if (i + len > p.size()) return std::unexpected("bad DQT segment");
    auto& q = dec.quant[b & 3];
    for (size_t k = 0; k < 64; ++k)
      q[JPEG_ZIGZAG[k]] = static_cast<uint16_t>(wide ? be16(&p[i + 1 + 2 * k]) : p[i + 1 + k]);
    i += len;
  }
  return {};
}

Result read_huffman_tables(JpegDecoder& dec, std::span<const uint8_t> p) {
  size_t i = 0;
  while (p.size() - i >= 17) {
    const uint8_t b = p[i];
    std::span<const uint8_t, 16> counts(p.data() + i + 1, 16);
    size_t total = 0;
    for (uint8_t c : counts) total += c;
    if (i + 17 + total > p.size()) return std::unexpected("bad DHT segment");
    auto table = JpegHuffTable::build(counts, p.subspan(i + 17, total), b > 15 ? JpegTableUse::Ac : JpegTableUse::Dc);
    if (!table) return std::unexpected("bad DHT segment: " + table.error());
    (b > 15 ? dec.ac_tables : dec.dc_tables)[b & 3] = std::move(*table);
    i += 17 + total;
  }
  return {};
}

enum class ScanMode { Sequential, DcFirst, DcRefine, AcFirst, AcRefine };

struct ScanComponent {
  JpegComponent* comp = nullptr;
  const JpegHuffTable* dc = nullptr;
  const JpegHuffTable* ac = nullptr;
};

// What the marker walk carries besides the decoder: the requested reduction and an image made
// while the only scan of a sequential frame was decoding. That image keeps only a ring of
// coefficient rows; when anything after its scan would need them all, the walk stops with
// needs_full_decode and the file is decoded again the ordinary way.
struct WalkState {
  unsigned denominator = 1;
  bool allow_pipeline = true;
  bool needs_full_decode = false;
  std::optional<ImageU8> early_image;
  uint64_t early_generation = 0;
  // With `keep_partial`, an undecodable code ends the walk instead of failing the decode, and
  // what decoded stays. Per component (frame order): the MCU rows whose DC data came from
  // complete scan data, SIZE_MAX for all; `damaged` once any scan ended early or was corrupt.
  // The caller's image whose storage the output reuses, or null.
  ImageU8* storage = nullptr;
  bool keep_partial = false;
  std::vector<size_t> clean_rows;
  bool damaged = false;
  bool scanned = false;  // a scan has been decoded
  // Blocks visited by the scans so far, and the most blocks a frame of the walk has had.
  uint64_t scan_blocks = 0;
  uint64_t frame_blocks = 0;
};

// A scan visits every block of its components even when its data is a few bytes (end-of-band
// runs, or none at all: missing data reads as zero bits), so a file of scan headers alone
// would cost its number of scans times the frame. Real files pass over each block a handful
// of times (ten scans make about five passes) and at most 64 with one scan per coefficient;
// more is refused.
constexpr uint64_t MAX_SCAN_PASSES = 64;

bool is_restart_marker(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

// The reader has loaded the last byte of the scan's data (end of file, or a marker other than
// a restart): from here on it feeds zero bits once its buffer is spent.
bool past_scan_data(const JpegBitReader& r) {
  if (r.pos >= r.length) return true;
  return r.marker_hit && r.pos + 1 < r.length && !is_restart_marker(r.data[r.pos + 1]);
}

// The frame MCU rows of one scan that decoded from its own data. `dry_at` is the count of
// finished rows when the reader was first seen to have decoded bits past the data (cut short,
// a stray marker mid-scan, a restart marker where none belongs): that row and all below it
// are lost, wherever the scan ends. `done` is the count finished in all, `total` the scan's
// rows. A scan that ran to its end on a closing marker without decoding past it is whole,
// however early its reader met the marker: a narrow frame or an end-of-band run spans many
// rows in the 8 bytes the reader reads ahead.
// Data that ends with the file is less sure: `ran_out_at`, the count of finished rows when
// the reader was first seen past the data, keeps the row during which it ran out from
// counting (a file without its end marker cannot be told from one cut in its last row).
size_t clean_scan_rows(const JpegBitReader& r, size_t ran_out_at, size_t dry_at, size_t done, size_t total,
                       bool failed) {
  if (failed) return done > 0 ? done - 1 : 0;
  const size_t dry = dry_at == SIZE_MAX ? SIZE_MAX : dry_at > 0 ? dry_at - 1 : 0;
  if (ran_out_at == SIZE_MAX) return dry;
  const bool closing_marker = r.pos < r.length;
  if (closing_marker && done >= total) return dry;
  return std::min(dry, ran_out_at > 0 ? ran_out_at - 1 : 0);
}

std::string entropy_message(JpegEntropyError e) {
  return e == JpegEntropyError::BadDcCategory ? "bad DC difference category" : "bad huffman code";
}

struct ScanGrid {
  size_t cols = 0;
  size_t rows = 0;
};

// Runs the MCUs of one scan in order. `decode_mcus(my, mx, n)` decodes MCUs mx..mx + n - 1 of
// MCU row my (a run never crosses a restart boundary), `begin_row(k)` prepares MCU row k
// before its first block (false stops the scan), and `row_done(n)` hears how many MCU rows of
// the frame are complete.
template <typename DecodeMcus, typename BeginRow, typename RowDone>
JpegEntropyError run_mcus(JpegDecoder& dec, JpegBitReader& reader, const std::vector<ScanComponent>& scan,
                          const ScanGrid& grid, DecodeMcus&& decode_mcus, BeginRow&& begin_row, RowDone&& row_done) {
  size_t counter = 0;
  const bool single = scan.size() == 1;
  for (size_t my = 0; my < grid.rows; ++my) {
    if (single ? my % scan[0].comp->v == 0 : true) {
      if (!begin_row(single ? my / scan[0].comp->v : my)) return JpegEntropyError::None;
    }
    for (size_t mx = 0; mx < grid.cols;) {
      if (dec.restart_interval != 0 && counter == dec.restart_interval) {
        reader.resync_restart();
        for (auto& c : dec.components) c.dc_pred = 0;
        dec.eob_run = 0;
        counter = 0;
      }
      const size_t n =
          dec.restart_interval == 0 ? grid.cols - mx : std::min<size_t>(grid.cols - mx, dec.restart_interval - counter);
      counter += n;
      if (const auto e = decode_mcus(my, mx, n); e != JpegEntropyError::None) return e;
      mx += n;
    }
    row_done(single ? (my + 1) / scan[0].comp->v : my + 1);
  }
  return JpegEntropyError::None;
}

// The blocks of MCU row `my` of a scan in their order within one MCU, each with the step to
// the same block of the next MCU (a lone component's MCU is one block). `keep` gives the last
// zig-zag position each frame component keeps.
void mcu_row_slots(const std::vector<ScanComponent>& scan, const JpegDecoder& dec, const std::vector<uint32_t>& keep,
                   size_t my, std::vector<JpegBlockSlot>& slots) {
  slots.clear();
  for (const ScanComponent& sc : scan) {
    JpegComponent& c = *sc.comp;
    const uint32_t k = keep[static_cast<size_t>(sc.comp - dec.components.data())];
    if (scan.size() == 1) {
      slots.push_back({sc.dc, sc.ac, &c.dc_pred, jpeg_block_row(c, my), c.block_stride, k});
      continue;
    }
    for (size_t by = 0; by < c.v; ++by) {
      int16_t* row = jpeg_block_row(c, my * c.v + by);
      for (size_t bx = 0; bx < c.h; ++bx)
        slots.push_back({sc.dc, sc.ac, &c.dc_pred, row + bx * c.block_stride, c.h * c.block_stride, k});
    }
  }
}

// decode_mcus for run_mcus from a decoder of one block, `decode(slot, block)`; the slots of a
// row are found once per row (the ring's row lookup divides).
template <typename Decode>
auto per_block(const std::vector<ScanComponent>& scan, const JpegDecoder& dec, const std::vector<uint32_t>& keep,
               Decode&& decode) {
  return [&scan, &dec, &keep, decode, slots = std::vector<JpegBlockSlot>(), row = SIZE_MAX](
             size_t my, size_t mx, size_t n) mutable {
    if (row != my) {
      mcu_row_slots(scan, dec, keep, my, slots);
      row = my;
    }
    for (size_t m = mx; m < mx + n; ++m)
      for (const JpegBlockSlot& slot : slots)
        if (const auto e = decode(slot, slot.block + m * slot.step); e != JpegEntropyError::None) return e;
    return JpegEntropyError::None;
  };
}

// The last zig-zag position whose coefficient the reconstruction at `denominator` reads, per
// frame component: the corner of the block's lowest frequencies it transforms.
std::vector<uint32_t> kept_positions(const JpegDecoder& dec, unsigned denominator) {
  std::vector<uint32_t> keep;
  const unsigned d = jpeg_scale_denominator(denominator);
  for (const JpegComponent& c : dec.components) {
    const JpegBlockSize size = jpeg_block_size(dec, c, d);
    uint32_t last = 0;
    for (uint32_t k = 0; k < 64; ++k)
      if (JPEG_ZIGZAG[k] / 8u < size.h && JPEG_ZIGZAG[k] % 8u < size.w) last = k;
    keep.push_back(last);
  }
  return keep;
}

// Bit k set when coefficient k of a block is non-zero.
uint64_t nonzero_mask(const int16_t* block) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  uint64_t zeros = 0;
  for (size_t i = 0; i < 4; ++i) {
    const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), zero);
    const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i + 8)), zero);
    zeros |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)))} << (16 * i);
  }
  return ~zeros;
#else
  uint64_t mask = 0;
  for (size_t k = 0; k < 64; ++k) mask |= uint64_t{block[k] != 0} << k;
  return mask;
#endif
}

// The component of a block of a progressive frame's whole buffer and the block's index in it.
struct BlockRef {
  JpegComponent* comp = nullptr;
  size_t index = 0;
};

BlockRef block_ref(JpegDecoder& dec, const JpegBlockSlot& slot, const int16_t* block) {
  for (JpegComponent& c : dec.components)
    if (slot.dc_pred == &c.dc_pred) return {&c, static_cast<size_t>(block - c.coeffs.get()) / c.block_stride};
  internal_error("JPEG block of no component");
}

// Runs `decode` on all 64 coefficients of a block that may store fewer, and keeps its AC flag:
// refinements in end-of-band runs pass over every block of a frame, and reading a gigabyte of
// coefficients that are all zero cost a megabyte's 23000 x 23000 frame 23 s over 62 such
// passes, where the flags take 8 MB. A coefficient past the stored ones stands in as 1 when
// non-zero: refinements only ask whether it is.
template <typename Decode>
JpegEntropyError on_whole_block(const BlockRef& ref, int16_t* block, Decode&& decode) {
  JpegComponent& c = *ref.comp;
  const size_t stored = c.block_stride;
  if (stored == 64) {
    const JpegEntropyError e = decode(block);
    if ((nonzero_mask(block) & ~uint64_t{1}) != 0) c.ac_nonzero[ref.index] = 1;
    return e;
  }
  std::array<int16_t, 64> whole{};
  std::copy_n(block, stored, whole.begin());
  for (uint64_t m = c.dropped_nonzero[ref.index]; m != 0; m &= m - 1) whole[std::countr_zero(m)] = 1;
  const JpegEntropyError e = decode(whole.data());
  std::copy_n(whole.begin(), stored, block);
  const uint64_t nonzero = nonzero_mask(whole.data());
  c.dropped_nonzero[ref.index] = nonzero & ~((uint64_t{1} << stored) - 1);
  if ((nonzero & ~uint64_t{1}) != 0) c.ac_nonzero[ref.index] = 1;
  return e;
}

// Whether a scan's data is spent until the next restart: bits past it were decoded, or none of
// it is left, buffered or to load (a restart interval after the file ends starts so).
bool spent(const JpegBitReader& r) {
  if (r.zero_fill > r.count) return true;
  if (r.count > r.zero_fill) return false;
  if (r.marker_hit || r.pos >= r.length) return true;
  return r.data[r.pos] == 0xFF && (r.pos + 1 >= r.length || r.data[r.pos + 1] != 0x00);
}

// The block decoder of a progressive scan, made to stop once the scan's data is spent (the
// file cut short, or a marker where data belongs): from there until the next restart every
// block keeps what the earlier scans gave it, as other decoders do. Decoding on from zero bits
// wrote whatever the all-zero codes stand for over them; a photo cut in a late refinement came
// out covered in false texture (23 dB against the whole file, where leaving the blocks gives
// 40 dB). The block during which the data ran out is finished from zero bits. A skipped block
// counts as decoded past the data, which it needed; blocks of an end-of-band run need no
// data, or only correction bits that as zeros change nothing, and are decoded as ever.
template <typename Decode>
auto until_spent(JpegBitReader& reader, const uint32_t& eob_run, Decode&& decode) {
  return [&reader, &eob_run, decode](const JpegBlockSlot& slot, int16_t* block) mutable {
    if (eob_run == 0 && spent(reader)) {
      reader.overran = true;
      return JpegEntropyError::None;
    }
    return decode(slot, block);
  };
}

// The largest number of MCU rows one band reads.
size_t band_span(const JpegOutputPlan& plan) {
  size_t span = 1;
  for (size_t b = 0; b < plan.bands; ++b) span = std::max(span, plan.last_mcu_row[b] - plan.first_mcu_row[b] + 1);
  return span;
}

// Ring buffers a thread keeps between decodes, one per component: a photograph's ring runs to
// megabytes, and allocating it afresh had the kernel map and clear every page of it again for
// each photo. Larger rings than RING_POOL_MAX (coefficients) are not kept.
struct PooledRing {
  std::unique_ptr<int16_t[]> coeffs;
  size_t capacity = 0;
};
constexpr size_t RING_POOL_MAX = size_t{8} << 20;
thread_local std::array<PooledRing, 3> ring_pool;

void allocate_ring(JpegDecoder& dec, size_t ring) {
  for (size_t i = 0; i < dec.components.size(); ++i) {
    JpegComponent& c = dec.components[i];
    c.ring_mcu_rows = ring;
    const size_t n = c.blocks_w * c.v * ring * 64;
    if (i < ring_pool.size() && ring_pool[i].capacity >= n) {
      c.coeffs = std::move(ring_pool[i].coeffs);
      c.coeffs_capacity = std::exchange(ring_pool[i].capacity, 0);
    } else {
      // Zeroed once: blocks past a lone component's scan grid are transformed but never
      // decoded (their samples are not shown), and must not be read uninitialised.
      c.coeffs = std::make_unique<int16_t[]>(n);
      c.coeffs_capacity = n;
    }
  }
}

// Gives the decoder's rings back to the thread's pool when its own decode is done with them.
struct RingReturn {
  JpegDecoder& dec;
  ~RingReturn() {
    for (size_t i = 0; i < dec.components.size() && i < ring_pool.size(); ++i) {
      JpegComponent& c = dec.components[i];
      if (c.ring_mcu_rows == 0 || !c.coeffs || c.coeffs_capacity > RING_POOL_MAX) continue;
      if (c.coeffs_capacity <= ring_pool[i].capacity) continue;
      ring_pool[i] = {std::move(c.coeffs), c.coeffs_capacity};
    }
  }
};

// The output image of a decode: the caller's storage when it holds enough, else a fresh image.
ImageU8 take_output(const JpegOutputPlan& plan, ImageU8* storage) {
  if (storage == nullptr || storage->data.capacity() < plan.width * plan.height * 3)
    return ImageU8(plan.width, plan.height, 3);
  ImageU8 out = std::move(*storage);
  jpeg_shape_output(plan, out);
  return out;
}

// The one-thread form of the pipeline below (on a loop worker, or with one processor): each
// band is reconstructed as soon as its MCU rows are decoded, before their ring slots are
// reused, so a photograph never needs its whole coefficient buffer.
template <typename Run>
JpegEntropyError run_streamed(JpegDecoder& dec, WalkState& walk, Run&& run) {
  const JpegOutputPlan plan = plan_jpeg_output(dec, walk.denominator);
  // Bands finish in order, so when row k starts every band reading row k - span is done.
  allocate_ring(dec, std::min(dec.mcus_y, band_span(plan) + 1));
  ImageU8 out = take_output(plan, walk.storage);
  const size_t row_bytes = plan.width * 3;
  size_t next_band = 0;
  auto flush = [&](size_t rows_done) {
    for (; next_band < plan.bands && plan.last_mcu_row[next_band] < rows_done; ++next_band)
      reconstruct_jpeg_band(dec, plan, next_band, out.data.data() + next_band * plan.band_rows * row_bytes);
  };
  // Every ring block is cleared by the sequential decode just before it is filled.
  const JpegEntropyError result = run([](size_t) { return true; }, flush);
  if (result != JpegEntropyError::None) return result;
  flush(SIZE_MAX);
  walk.early_image = std::move(out);
  walk.early_generation = dec.generation;
  return result;
}

// Decodes the only scan of a sequential frame while worker threads reconstruct each band of
// the image as soon as the MCU rows it reads are complete, so the transform and the colour
// step hide behind the serial entropy decoding. The
// coefficients live in a ring of MCU rows that the decoder refills once the bands reading a
// row are done with it, so no frame-sized coefficient buffer is ever touched.
template <typename Run>
JpegEntropyError run_pipelined(JpegDecoder& dec, WalkState& walk, Run&& run) {
  const JpegOutputPlan plan = plan_jpeg_output(dec, walk.denominator);
  const size_t workers = std::max<size_t>(cpu_budget(), 2) - 1;
  const size_t ring = std::min(dec.mcus_y, band_span(plan) + 2 * workers + 4);
  allocate_ring(dec, ring);

  constexpr size_t ALL = SIZE_MAX;
  std::atomic<size_t> ready{0};  // complete MCU rows
  std::atomic<bool> abort{false};
  std::atomic<size_t> next_band{0};
  std::atomic<size_t> finished{0};
  std::vector<std::atomic<uint8_t>> done(plan.bands);
  // Allocated up front: its zeroing faults in tens of megabytes of pages, which on a worker
  // only kept the bands (and through the ring the decoder) waiting.
  ImageU8 out = take_output(plan, walk.storage);
  JpegEntropyError result = JpegEntropyError::None;
  std::mutex fault_mutex;
  std::exception_ptr fault;
  auto fail = [&](std::exception_ptr e) {
    {
      std::lock_guard lock(fault_mutex);
      if (!fault) fault = e;
    }
    abort.store(true);
    finished.fetch_add(1);
    finished.notify_all();
  };

  const size_t row_bytes = plan.width * 3;
  auto worker = [&] {
    try {
      for (;;) {
        const size_t b = next_band.fetch_add(1);
        if (b >= plan.bands) return;
        size_t r;
        while ((r = ready.load(std::memory_order_acquire)) <= plan.last_mcu_row[b]) ready.wait(r);
        if (abort.load()) return;
        reconstruct_jpeg_band(dec, plan, b, out.data.data() + b * plan.band_rows * row_bytes);
        done[b].store(1, std::memory_order_release);
        finished.fetch_add(1);
        finished.notify_all();
      }
    } catch (...) {
      fail(std::current_exception());
    }
  };

  // Before MCU row k takes the ring slot of row k - ring, every band reading that row is done.
  size_t prefix = 0;  // bands [0, prefix) are done
  auto begin_row = [&](size_t k) {
    if (k >= ring) {
      const size_t old_row = k - ring;
      for (;;) {
        while (prefix < plan.bands && done[prefix].load(std::memory_order_acquire) != 0) ++prefix;
        if (prefix == plan.bands || plan.first_mcu_row[prefix] > old_row) break;
        if (abort.load()) return false;
        const size_t f = finished.load();
        if (done[prefix].load(std::memory_order_acquire) != 0 || abort.load()) continue;
        finished.wait(f);
      }
    }
    return true;
  };

  auto decoder = [&] {
    try {
      result = run(begin_row, [&](size_t rows) {
        ready.store(rows, std::memory_order_release);
        ready.notify_all();
      });
      if (result != JpegEntropyError::None) abort.store(true);
    } catch (...) {
      fail(std::current_exception());
    }
    ready.store(ALL, std::memory_order_release);
    ready.notify_all();
  };
  par_detail::run_workers_with_reporter(workers, log_context(), worker, decoder);
  if (fault) std::rethrow_exception(fault);
  if (result == JpegEntropyError::None) {
    walk.early_image = std::move(out);
    walk.early_generation = dec.generation;
  }
  return result;
}

// Records how far a scan's data reached: the DC data of sequential and first DC scans decides
// which rows are covered; later refinements only add detail, so their loss marks the image
// damaged without uncovering it.
void note_scan_rows(const JpegDecoder& dec, WalkState& walk, const std::vector<ScanComponent>& scan, ScanMode mode,
                    size_t clean) {
  if (clean != SIZE_MAX) walk.damaged = true;
  if (mode != ScanMode::Sequential && mode != ScanMode::DcFirst) return;
  walk.clean_rows.resize(dec.components.size(), 0);
  for (const ScanComponent& sc : scan) {
    const auto k = static_cast<size_t>(sc.comp - dec.components.data());
    walk.clean_rows[k] = std::max(walk.clean_rows[k], clean);
  }
}

// Decodes one scan whose header is `p`; returns where its entropy-coded data stopped.
std::expected<size_t, std::string> read_scan(JpegDecoder& dec, WalkState& walk, std::span<const uint8_t> data,
                                             size_t data_start, std::span<const uint8_t> p) {
  if (dec.components.empty()) return std::unexpected("SOS before SOF");
  if (p.empty() || p[0] == 0 || p.size() < 1 + 2 * size_t{p[0]} + 3) return std::unexpected("bad SOS segment");
  const size_t ns = p[0];
  std::vector<ScanComponent> scan;
  for (size_t i = 0; i < ns; ++i) {
    const uint8_t id = p[1 + 2 * i];
    const uint8_t t = p[2 + 2 * i];
    auto found = std::find_if(dec.components.begin(), dec.components.end(),
                              [&](const JpegComponent& c) { return c.id == id; });
    if (found == dec.components.end()) return std::unexpected("bad scan component");
    found->dc_table = (t >> 4) & 3;
    found->ac_table = t & 3;
    scan.push_back({&*found, nullptr, nullptr});
  }
  const uint32_t ss = p[1 + 2 * ns];
  const uint32_t se = p[2 + 2 * ns];
  const uint32_t ah = p[3 + 2 * ns] >> 4;
  const uint32_t al = p[3 + 2 * ns] & 15;
  ScanMode mode = ScanMode::Sequential;
  if (dec.progressive) {
    if (ss == 0)
      mode = ah == 0 ? ScanMode::DcFirst : ScanMode::DcRefine;
    else
      mode = ah == 0 ? ScanMode::AcFirst : ScanMode::AcRefine;
  }
  // A refinement walks every position of its band, so the band must stay inside the block.
  if (mode == ScanMode::AcRefine && se > 63) return std::unexpected("bad progressive scan band");

  ScanGrid grid{dec.mcus_x, dec.mcus_y};
  if (ns == 1) {
    const JpegComponent& c = *scan[0].comp;
    grid.cols = ceil_div(ceil_div(dec.width * c.h, dec.hmax), 8);
    grid.rows = ceil_div(ceil_div(dec.height * c.v, dec.vmax), 8);
  }
  uint64_t frame_blocks = 0, blocks_per_mcu = 0;
  for (const JpegComponent& c : dec.components) frame_blocks += uint64_t{c.blocks_w} * c.blocks_h;
  for (const ScanComponent& sc : scan) blocks_per_mcu += ns == 1 ? 1 : uint64_t{sc.comp->h} * sc.comp->v;
  walk.frame_blocks = std::max(walk.frame_blocks, frame_blocks);
  walk.scan_blocks += uint64_t{grid.cols} * grid.rows * blocks_per_mcu;
  if (walk.scan_blocks > MAX_SCAN_PASSES * walk.frame_blocks)
    return std::unexpected(format("JPEG scans pass over the frame more than {} times", MAX_SCAN_PASSES));
  // Every MCU holds a block of every scan component, so a table the scan lacks is needed by
  // its first MCU already.
  const bool needs_dc = mode == ScanMode::Sequential || mode == ScanMode::DcFirst;
  const bool needs_ac = mode == ScanMode::Sequential || mode == ScanMode::AcFirst || mode == ScanMode::AcRefine;
  for (auto& sc : scan) {
    const auto& dc = dec.dc_tables[sc.comp->dc_table];
    const auto& ac = dec.ac_tables[sc.comp->ac_table];
    sc.dc = dc ? &*dc : nullptr;
    sc.ac = ac ? &*ac : nullptr;
    if (grid.cols == 0 || grid.rows == 0) continue;
    if (needs_dc && sc.dc == nullptr) return std::unexpected("missing DC table");
    if (needs_ac && sc.ac == nullptr) return std::unexpected("missing AC table");
  }

  JpegBitReader reader;
  reader.data = data.data();
  reader.length = data.size();
  reader.pos = data_start;
  for (auto& c : dec.components) c.dc_pred = 0;
  dec.eob_run = 0;

  // Progressive scans keep every coefficient (they refine blocks that later scans read).
  const std::vector<uint32_t> keep =
      mode == ScanMode::Sequential ? kept_positions(dec, walk.denominator) : std::vector<uint32_t>(dec.components.size(), 63);

  // decode_mcus for an AC scan that first passes over the blocks of a lone component that an
  // end-of-band run leaves as they are (in a refinement, those without AC coefficients) in one
  // loop: a run spans up to 32767 blocks, which one call each cost 5 s over a frame of 23000 x
  // 23000 in 63 scans.
  auto pass_run = [&](bool refine, auto&& decode_mcus) {
    return [&, refine, decode_mcus](size_t my, size_t mx, size_t n) mutable {
      if (scan.size() == 1 && dec.eob_run > 0) {
        const JpegComponent& c = *scan[0].comp;
        const uint8_t* flags =
            c.ac_nonzero.data() + static_cast<size_t>(jpeg_block_row(c, my) - c.coeffs.get()) / c.block_stride;
        for (; n > 0 && dec.eob_run > 0 && (!refine || flags[mx] == 0); ++mx, --n) --dec.eob_run;
        if (n == 0) return JpegEntropyError::None;
      }
      return decode_mcus(my, mx, n);
    };
  };

  // Watching the reader at each row's end (never inside a row) tells how far the scan's own
  // data reached.
  size_t ran_out_at = SIZE_MAX, dry_at = SIZE_MAX, rows_done = 0;
  auto run = [&](auto&& begin_row, auto&& frame_rows_done) -> JpegEntropyError {
    auto row_done = [&](size_t rows) {
      rows_done = rows;
      if (ran_out_at == SIZE_MAX && past_scan_data(reader)) ran_out_at = rows;
      if (dry_at == SIZE_MAX && reader.ran_dry()) dry_at = rows;
      frame_rows_done(rows);
    };
    switch (mode) {
      case ScanMode::Sequential: {
        std::vector<JpegBlockSlot> slots;
        size_t slots_row = SIZE_MAX;
        return run_mcus(dec, reader, scan, grid, [&](size_t my, size_t mx, size_t n) {
          if (slots_row != my) {
            mcu_row_slots(scan, dec, keep, my, slots);
            slots_row = my;
          }
          return decode_mcus_baseline(reader, slots, mx, n);
        }, begin_row, row_done);
      }
      case ScanMode::DcFirst:
        return run_mcus(dec, reader, scan, grid, per_block(scan, dec, keep, until_spent(reader, dec.eob_run, [&](const JpegBlockSlot& slot, int16_t* block) {
          return decode_dc_first(reader, *slot.dc, *slot.dc_pred, al, block);
        })), begin_row, row_done);
      case ScanMode::DcRefine:
        return run_mcus(dec, reader, scan, grid, per_block(scan, dec, keep, until_spent(reader, dec.eob_run, [&](const JpegBlockSlot&, int16_t* block) {
          return decode_dc_refine(reader, al, block);
        })), begin_row, row_done);
      case ScanMode::AcFirst:
        return run_mcus(dec, reader, scan, grid, pass_run(false, per_block(scan, dec, keep, until_spent(reader, dec.eob_run, [&](const JpegBlockSlot& slot, int16_t* block) {
          // A block of an end-of-band run is left as it is.
          if (dec.eob_run > 0) return decode_ac_first(reader, *slot.ac, ss, se, al, dec.eob_run, block);
          return on_whole_block(block_ref(dec, slot, block), block, [&](int16_t* whole) {
            return decode_ac_first(reader, *slot.ac, ss, se, al, dec.eob_run, whole);
          });
        }))), begin_row, row_done);
      case ScanMode::AcRefine:
        return run_mcus(dec, reader, scan, grid, pass_run(true, per_block(scan, dec, keep, until_spent(reader, dec.eob_run, [&](const JpegBlockSlot& slot, int16_t* block) {
          const BlockRef ref = block_ref(dec, slot, block);
          // Corrections keep a coefficient non-zero; a block without any in an end-of-band
          // run has none to read.
          if (dec.eob_run > 0 && ref.comp->ac_nonzero[ref.index] == 0) {
            --dec.eob_run;
            return JpegEntropyError::None;
          }
          return on_whole_block(ref, block, [&](int16_t* whole) {
            return decode_ac_refine(reader, *slot.ac, ss, se, al, dec.eob_run, whole);
          });
        }))), begin_row, row_done);
    }
    return JpegEntropyError::None;
  };

  // The pipeline needs the first scan of a sequential frame to hold every component: it then
  // finishes MCU rows for good as it goes.
  bool first_scan = true, ring = false;
  for (const auto& c : dec.components) {
    first_scan = first_scan && !c.coeffs;
    ring = ring || c.ring_mcu_rows != 0;
  }
  if (ring) {
    walk.needs_full_decode = true;
    return data.size();
  }
  bool covers_all = mode == ScanMode::Sequential && first_scan;
  for (const auto& c : dec.components)
    covers_all = covers_all && std::any_of(scan.begin(), scan.end(), [&](const ScanComponent& sc) { return sc.comp == &c; });
  JpegEntropyError e = JpegEntropyError::None;
  const bool pipelined = walk.allow_pipeline && covers_all && dec.width > 0 && dec.mcus_y >= 2;
  if (pipelined) {
    e = cpu_budget() >= 2 && !in_par_worker() ? run_pipelined(dec, walk, run) : run_streamed(dec, walk, run);
  } else {
    ensure_full_coeffs(dec, walk.denominator);
    e = run([](size_t) { return true; }, [](size_t) {});
  }
  if (e != JpegEntropyError::None && !walk.keep_partial) return std::unexpected(entropy_message(e));
  if (e != JpegEntropyError::None && pipelined) {
    // The pipeline drops its image on a failure; the whole-buffer decode keeps what decoded.
    walk.needs_full_decode = true;
    return data.size();
  }
  // The frame rows a complete scan reports; a lone component's last partial MCU row is never
  // reported.
  const size_t scan_rows = ns == 1 ? grid.rows / scan[0].comp->v : grid.rows;
  walk.scanned = true;
  note_scan_rows(dec, walk, scan, mode,
                 clean_scan_rows(reader, ran_out_at, dry_at, rows_done, scan_rows, e != JpegEntropyError::None));
  // Nothing after a corrupt scan can be trusted; a scan cut by a stray marker leaves that
  // marker's garbage next, which the walk must not read as a segment.
  if (e != JpegEntropyError::None || (walk.keep_partial && reader.ran_dry())) {
    walk.damaged = true;
    return data.size();
  }
  return reader.pos;
}

// Walks the markers from just after SOI, decoding every scan into the coefficient buffers.
Result walk_markers(JpegDecoder& dec, WalkState& walk, std::span<const uint8_t> data) {
  const size_t n = data.size();
  size_t pos = 2;
  for (;;) {
    while (pos < n && data[pos] != 0xFF) ++pos;
    while (pos < n && data[pos] == 0xFF) ++pos;
    if (pos >= n) return {};
    const uint8_t m = data[pos];
    if (m == 0xD9) return {};
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      ++pos;
      continue;
    }
    if (pos + 2 >= n) return {};
    const size_t length = be16(&data[pos + 1]);
    if (length < 2) return std::unexpected("bad JPEG segment length");
    const size_t end = pos + 1 + length;
    const auto payload = data.subspan(pos + 3, std::min(end, n) - (pos + 3));
    // A frame, table or scan header cut off by the end of the data is a truncated file, not a
    // malformed one: nothing after it can be read, so the walk ends with what it has.
    const bool header = m == 0xC0 || m == 0xC1 || m == 0xC2 || m == 0xC4 || m == 0xDB || m == 0xDD || m == 0xDA;
    if (header && end > n) return {};
    size_t next = end;
    // A second frame header would remake the components the decoded scans filled.
    if (walk.keep_partial && walk.scanned && m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      walk.damaged = true;
      return {};
    }
    if (m == 0xC0 || m == 0xC1 || m == 0xC2 || m == 0xDB || m == 0xDA || m == 0xE0 || m == 0xEE) ++dec.generation;
    switch (m) {
      case 0xC0:
      case 0xC1:
      case 0xC2:
        if (auto r = read_frame_header(dec, payload, m == 0xC2, n - end); !r) return r;
        break;
      case 0xC3:
      case 0xC5:
      case 0xC6:
      case 0xC7:
      case 0xC9:
      case 0xCA:
      case 0xCB:
      case 0xCD:
      case 0xCE:
      case 0xCF:
        return std::unexpected("unsupported JPEG process (lossless/arithmetic)");
      case 0xC4:
        if (auto r = read_huffman_tables(dec, payload); !r) return r;
        break;
      case 0xDB:
        if (auto r = read_quant_tables(dec, payload); !r) return r;
        break;
      case 0xDD:
        if (payload.size() < 2) return std::unexpected("bad DRI segment");
        dec.restart_interval = be16(payload.data());
        break;
      case 0xDA: {
        auto stop = read_scan(dec, walk, data, end, payload);
        if (!stop) return std::unexpected(stop.error());
        next = *stop;
        break;
      }
      case 0xE0:
        if (payload.size() >= 4 && std::equal(payload.begin(), payload.begin() + 4, "JFIF")) dec.jfif = true;
        break;
      case 0xEE:
        if (payload.size() >= 12 && std::equal(payload.begin(), payload.begin() + 5, "Adobe")) {
          dec.adobe = true;
          dec.adobe_transform = payload[11];
        }
        break;
      default:
        break;
    }
    if (walk.needs_full_decode) return {};
    pos = next;
  }
}

// walk_markers where, for a photo that may be damaged, a malformed segment after the first scan
// (garbage that merely looks like a marker) ends the data there instead of failing the decode.
Result walk_markers_checked(JpegDecoder& dec, WalkState& walk, std::span<const uint8_t> data) {
  auto r = walk_markers(dec, walk, data);
  if (!r && walk.keep_partial && walk.scanned) {
    walk.damaged = true;
    return {};
  }
  return r;
}

}  // namespace

namespace {

// Where the first frame header (SOF0..SOF3) before any scan starts: the offset of its 0xFF.
std::optional<size_t> frame_header_at(std::span<const uint8_t> data) {
  const size_t n = data.size();
  if (n < 6) return std::nullopt;
  size_t pos = 2;
  while (pos + 4 <= n) {
    if (data[pos] != 0xFF) {
      ++pos;
      continue;
    }
    const uint8_t m = data[pos + 1];
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
    } else if (m == 0xFF) {
      pos += 1;
    } else if (m >= 0xC0 && m <= 0xC3 && pos + 9 < n) {
      return pos;
    } else if (m == 0xD9 || m == 0xDA) {
      return std::nullopt;
    } else {
      pos += 2 + be16(&data[pos + 2]);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<JpegInfo> probe_jpeg(std::span<const uint8_t> data) {
  const auto pos = frame_header_at(data);
  if (!pos) return std::nullopt;
  JpegInfo info;
  info.width = be16(&data[*pos + 7]);
  info.height = be16(&data[*pos + 5]);
  info.components = data[*pos + 9];
  info.progressive = data[*pos + 1] == 0xC2;
  return info;
}

std::optional<std::string> jpeg_frame_refusal(std::span<const uint8_t> data, uint64_t file_bytes) {
  const auto pos = frame_header_at(data);
  if (!pos) return std::nullopt;
  const uint8_t m = data[*pos + 1];
  if (m == 0xC3) return "unsupported JPEG process (lossless/arithmetic)";
  const size_t length = be16(&data[*pos + 2]);
  const size_t start = *pos + 4;
  if (length < 2 || *pos + 2 + length > data.size()) return std::nullopt;  // cut off: the decoder ends there too
  JpegDecoder dec;
  const uint64_t header_end = *pos + 2 + length;
  const uint64_t data_bytes = file_bytes > header_end ? file_bytes - header_end : 0;
  auto frame = read_frame_header(dec, data.subspan(start, length - 2), m == 0xC2, data_bytes);
  if (!frame) return std::move(frame.error());
  return std::nullopt;
}

namespace {

// The output rows whose every input MCU row is among the first `mcu_rows`.
size_t covered_output_rows(const JpegDecoder& dec, unsigned denominator, size_t mcu_rows) {
  const JpegOutputPlan plan = plan_jpeg_output(dec, denominator);
  size_t bands = 0;
  while (bands < plan.bands && plan.last_mcu_row[bands] < mcu_rows) ++bands;
  return bands == plan.bands ? plan.height : std::min(plan.height, bands * plan.band_rows);
}

std::expected<JpegDecoded, std::string> decode_jpeg_impl(std::span<const uint8_t> data, unsigned denominator,
                                                         bool keep_partial, ImageU8* storage = nullptr) {
  if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return std::unexpected("not a JPEG");
  if (keep_partial) {
    // A copy cut short often leaves its file padded with zeros, which would decode as flat
    // grey; without an end marker before them they are not data.
    size_t end = data.size();
    while (end > 2 && data[end - 1] == 0) --end;
    if (end < data.size() && !(data[end - 2] == 0xFF && data[end - 1] == 0xD9)) data = data.first(end);
  }
  for (bool allow_pipeline : {true, false}) {
    JpegDecoder dec;
    const RingReturn ring_return{dec};
    WalkState walk;
    walk.storage = storage;
    walk.denominator = denominator;
    walk.allow_pipeline = allow_pipeline;
    walk.keep_partial = keep_partial;
    if (auto r = walk_markers_checked(dec, walk, data); !r) return std::unexpected(r.error());
    // An image the walk made but cannot use gives its storage back for the next try.
    auto drop_early = [&] {
      if (storage != nullptr && walk.early_image) *storage = std::move(*walk.early_image);
    };
    if (walk.needs_full_decode) {
      drop_early();
      continue;
    }
    if (dec.components.empty() || dec.width == 0) return std::unexpected("no image in JPEG");
    walk.clean_rows.resize(dec.components.size(), 0);
    const size_t clean = *std::min_element(walk.clean_rows.begin(), walk.clean_rows.end());
    JpegDecoded out;
    out.damaged = walk.damaged || clean != SIZE_MAX;
    if (walk.early_image && walk.early_generation == dec.generation) {
      out.image = std::move(*walk.early_image);
    } else {
      drop_early();
      if (std::any_of(dec.components.begin(), dec.components.end(),
                      [](const JpegComponent& c) { return c.ring_mcu_rows != 0; }))
        continue;
      ensure_full_coeffs(dec, denominator);
      out.image = take_output(plan_jpeg_output(dec, denominator), storage);
      jpeg_reconstruct_into(dec, denominator, out.image);
    }
    out.valid_rows = covered_output_rows(dec, denominator, clean);
    return out;
  }
  internal_error("JPEG decode without the pipeline asked for it again");
}

}  // namespace

std::expected<ImageU8, std::string> decode_jpeg(std::span<const uint8_t> data, unsigned denominator) {
  auto decoded = decode_jpeg_impl(data, denominator, false);
  if (!decoded) return std::unexpected(decoded.error());
  return std::move(decoded->image);
}

std::expected<void, std::string> decode_jpeg_into(std::span<const uint8_t> data, unsigned denominator, ImageU8& out) {
  auto decoded = decode_jpeg_impl(data, denominator, false, &out);
  if (!decoded) return std::unexpected(decoded.error());
  out = std::move(decoded->image);
  return {};
}

std::expected<JpegDecoded, std::string> decode_jpeg_partial(std::span<const uint8_t> data, unsigned denominator,
                                                            ImageU8* storage) {
  return decode_jpeg_impl(data, denominator, true, storage);
}

}  // namespace tsl
