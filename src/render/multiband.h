#pragma once
// Multi-band (Laplacian pyramid) blending along seam lines: every output pixel belongs to the
// photo the seam map gives it, and the switch between neighbours is wide for coarse structure
// (tone) and sharp for fine detail (edges, texture). Blocks of rows are rendered in column
// windows of 4096 pixels, each widened by an apron as wide as the largest blur needs. A clipped
// area (a bright field in an overexposed photo) is taken from the photos that measure it at
// least about as bright, where there are such photos.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "img/image.h"
#include "render/band_sink.h"
#include "render/render_job.h"

namespace tsl {

// Core columns of one window.
inline constexpr uint64_t MULTIBAND_WINDOW_COLS = 4096;

// Most pyramid levels a render uses: the coarsest level's blur is then base x 4^4 (at least
// 384 output pixels); wider levels only spread one mean tone over the mosaic while their apron
// multiplies the window, its memory and its time.
inline constexpr uint64_t MAX_BLEND_BANDS = 6;

// The constants of one multi-band render (sizes in output pixels).
struct MultibandPlan {
  uint64_t levels = 2;         // L
  std::vector<double> sigmas;  // L - 1 blurs: base x 4^k, base = max(cell / gsd, 1.5)
  uint64_t apron = 0;          // ceil(2.5 x the largest sigma) + 2
  double seam_feather = 0.7;   // blur of the finest level's seam mask: max(0.35 cell / gsd, 0.7)
};

// The plan for `levels` levels (raised to 2) with seam cell `cell` and output `gsd`, in metres.
MultibandPlan multiband_plan(uint64_t levels, double cell, double gsd);

// Memory of one column window of `pixels` extended-window pixels: per level the band sums (3
// f32) and weight sums (1 f32), what the photos show unclipped or their clip bounds (3 f32)
// and three flag bytes.
uint64_t multiband_window_bytes(uint64_t pixels, uint64_t levels);

// Memory allowed for one photo's bands over a region of `pixels` pixels while they are
// computed: room for its levels (16 bytes a pixel each) plus 96 bytes a pixel of working
// images. An upper bound: the render holds the warp, alpha, what its clipped samples give way,
// the premultiplied image and the seam mask (44 bytes a pixel) and the shrunk images of the
// wide blurs (a sixteenth of that or less each), the clip levels of a band of rows per thread,
// forms the blurs' rows strip by strip as the window's sums take them, and never holds a
// level whole. The decoded photo is the cache's.
uint64_t multiband_photo_bytes(uint64_t pixels, uint64_t levels);

// Threads of the row loops in a window of `pixels` pixels: at most `budget`, and no more than
// half the free memory `free_bytes` holds beside the window's sums at one photo's working
// memory a thread (0 = unknown: the budget); at least 1. Photos are computed one at a time,
// so this errs on the safe side.
uint64_t multiband_threads(uint64_t budget, uint64_t pixels, uint64_t levels, uint64_t free_bytes);

// The levels a render uses for `requested` (blend_bands): raised to 2, at most MAX_BLEND_BANDS,
// and lowered while one window with one photo in flight would need more than half the free
// memory (0 = unknown: no lowering). The window is as large as the output allows.
uint64_t multiband_levels(uint64_t requested, double cell, double gsd, uint64_t width, uint64_t height,
                          uint64_t block_rows, uint64_t free_bytes);

// A copy for sigma < 0.3; gaussian_blur for sigma <= 4; otherwise blurred on the image shrunk
// by f = floor(sigma / 2.5) with sigma / f and enlarged back bilinearly, so the cost does not
// grow with sigma.
ImageF32 gaussian_blur_scaled(const ImageF32& image, double sigma);

// The working images of gaussian_blur_scaled, kept by a caller that blurs many images so that
// their storage is reused.
struct BlurScratch {
  ImageF32 small;          // the image shrunk
  ImageF32 small_blurred;  // the shrunk image blurred
};

// gaussian_blur_scaled into `out` (the same values), reusing the storage of `out` and
// `scratch`; `out` must not be `image`.
void gaussian_blur_scaled(const ImageF32& image, double sigma, ImageF32& out, BlurScratch& scratch);

// Renders a job that carries a seam map; errors and the sink contract as render_mosaic. A job
// without a seam map, a map without cells or a label beyond the photos is a caller's bug.
std::expected<void, std::string> render_multiband(const RenderJob& job, const BandSink& sink);

// What a multi-band render warped beyond the blend itself.
struct MultibandWork {
  uint64_t windows = 0;       // column windows with photos
  uint64_t clip_windows = 0;  // windows whose photos were noted for the blend of clipped samples
  uint64_t noted_pixels = 0;  // region pixels warped to note them, summed over the photos
};

// render_multiband, returning its work. With `note_everywhere` the photos are noted over all of
// every window, also where none of them can give a clipped sample (the same output).
std::expected<MultibandWork, std::string> render_multiband_work(const RenderJob& job, const BandSink& sink,
                                                                bool note_everywhere);

}  // namespace tsl
