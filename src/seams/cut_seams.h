#pragma once
// The second seam pass: each boundary between two photos of the nadir partition is moved,
// within a band around it, onto a least-cost path through cells where the two photos agree in
// colour and local structure, so that seams run around cars, people and roof edges instead of
// through them. Cells between the old and the new boundary go to the photo on their side.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "gains/gains.h"
#include "grid/seam_map.h"
#include "imageio/image_cache.h"
#include "img/image.h"
#include "seams/nadir.h"

namespace tsl {

// One unordered pair of photos that share cell edges in the nadir partition.
struct SeamBoundary {
  int32_t a = 0, b = 0;  // photo indices, a < b
  // Inclusive cell bounds of the first cells of the shared edges (the left cell of a
  // horizontal pair, the upper cell of a vertical one).
  uint64_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  uint64_t count = 0;  // shared cell edges
};

// The boundaries of a label grid, most shared edges first (equal counts in (a, b) order),
// gathered on up to `workers` threads.
std::vector<SeamBoundary> seam_boundaries(const SeamMap& map, uint64_t workers = 1);

// The cells a boundary's pass reads and writes: its shared edges widened by the band (band + 3
// cells before, band + 5 after), within the grid. Half-open.
struct CutWindow {
  uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};
CutWindow cut_window(const SeamBoundary& boundary, uint64_t band, const SeamMap& map);

// The boundaries each boundary's pass must wait for: the earlier ones (list order) whose
// windows meet its own. A boundary started once those are done sees the labels that running
// the list one by one leaves in its window, and boundaries running side by side touch disjoint
// cells. Boundaries with fewer than 4 shared edges are never cut: they wait for nothing and
// nothing waits for them.
std::vector<std::vector<size_t>> cut_after(std::span<const SeamBoundary> boundaries, uint64_t band,
                                           const SeamMap& map);

// The order in which the pass takes ready boundaries, as indices into `boundaries`, with
// `after` as cut_after gives it. Each boundary sorts by the sweep position, along the map's
// longer side by the middle of its shared edges, of the earliest boundary that waits for it
// through any chain of waits (itself included), then by the longest such chain, longest
// first, then by its own sweep position. A sweep keeps a photo's boundaries close together in
// time, so its decode can be dropped soon after it is first read; what the front waits for
// comes first, so that boundaries can run side by side.
std::vector<size_t> cut_priority(std::span<const SeamBoundary> boundaries,
                                 std::span<const std::vector<size_t>> after, const SeamMap& map);

// Half-width of the band a boundary may move in, in cells: seam_band x the median ground
// length of the photos' shorter sides over the cell, rounded half away from zero, at least 3.
uint64_t seam_band_cells(std::span<const ImageMeta> images, std::span<const double> natives, double cell,
                         double seam_band);

// One photo rendered on a window of seam cells.
struct SeamPatch {
  ImageF32 rgb;                // window size, 3 channels, display-encoded (gamma 1/2.2) in 0..1
  std::vector<uint8_t> valid;  // 1 where the cell lies well inside the photo's frame
};

// What the cut pass reads besides the seam map.
struct CutInputs {
  SeamInputs scene;
  std::span<const Gain> gains;
  double seam_band = 0.12;  // a cut's band half-width, as a fraction of a frame's shorter ground side
  uint64_t workers = 1;
  ImageCache* cache = nullptr;
  std::span<const double> scales;   // seam decode scale per photo
  std::span<const double> natives;  // native gsd per photo
  // Photos (a byte each, 1 to keep) whose decodes stay in the cache after their last boundary;
  // any other photo's decode is dropped then. Shorter than the photos: the rest are dropped.
  std::span<const uint8_t> keep;
};

// The photo's colours at the cells [x0, x1) x [y0, y1) of the map, decoded at its seam scale
// through the cache. With a non-empty `needed` (one byte per
// window cell), cells where it is 0 are skipped and left black and not valid; the others get
// the same values as without it. Error: the loader's message unchanged.
std::expected<SeamPatch, std::string> render_seam_window(const CutInputs& in, const SeamMap& map, size_t photo,
                                                         uint64_t x0, uint64_t x1, uint64_t y0, uint64_t y1,
                                                         std::span<const uint8_t> needed = {});

// Runs the cut pass over map.labels and logs its summary line, on up to `workers` threads; the
// labels do not depend on the thread count. Error: a photo's loading error (of the first
// failing boundary in list order).
std::expected<void, std::string> cut_seams(const CutInputs& in, SeamMap& map);

}  // namespace tsl
