/*
 * Builds inputs and checks for the JPEG tests. synthetic_photo makes a deterministic image.
 * write_pnm and read_pnm carry images through binary PNM files, which lets djpeg decode a file
 * into an RGB image. pixel_diff and psnr compare two images sample by sample. coefficient_frame
 * and fill_random_blocks build a decoder state by hand, so tests can fill its coefficients without
 * parsing a file. Images are interleaved 8-bit samples at (y * width + x) * channels + c.
 */
#include "img/jpeg/jpeg_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <random>

#include "support/test_util.h"

namespace tsl::test {

ImageU8 synthetic_photo(size_t width, size_t height, size_t channels, uint32_t seed) {
  ImageU8 img(width, height, channels);
  std::mt19937 rng(seed);
  // Noise is drawn in pixel order from the seeded engine, so one seed always gives one image.
  std::normal_distribution<float> noise(0.0f, 6.0f);
  // Separable tables keep a 12-megapixel image cheap: sin(a + b) = sin a cos b + cos a sin b.
  std::vector<float> sx(width), cx(width), tx(width), sy(height), cy(height), ty(height);
  for (size_t x = 0; x < width; ++x) {
    const double u = static_cast<double>(x) / 37.0;
    sx[x] = static_cast<float>(std::sin(u * 0.7));
    cx[x] = static_cast<float>(std::cos(u * 0.7));
    tx[x] = static_cast<float>(12 * std::sin(static_cast<double>(x) * 1.3));
  }
  for (size_t y = 0; y < height; ++y) {
    const double v = static_cast<double>(y) / 29.0;
    sy[y] = static_cast<float>(std::sin(v * 0.3));
    cy[y] = static_cast<float>(std::cos(v * 0.3));
    ty[y] = static_cast<float>(std::cos(static_cast<double>(y) * 1.7));
  }
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      // sx*cy + cx*sy is sin(u*0.7 + v*0.3), so shade spans 110 - 100 = 10 to 110 + 100 = 210
      // before edge, texture, tint and noise push it past the ends.
      const float shade = 110 + 60 * (sx[x] * cy[y] + cx[x] * sy[y]) + 40 * cx[x] * cy[y];
      // Diagonal bands, one in three, are lifted by 50: pixel (0, 0) gives (0 + 0) % 3 == 0, so it
      // is lifted.
      const float edge = ((x / 23 + y / 17) % 3 == 0) ? 50.0f : 0.0f;
      for (size_t c = 0; c < channels; ++c) {
        // Only three-channel images get a tint: channel 0 follows sx, channel 1 follows cy and
        // channel 2 follows -sx, so the channels differ.
        const float tint = channels == 3 ? 30.0f * (c == 0 ? sx[x] : c == 1 ? cy[y] : -sx[x]) : 0.0f;
        const float value = shade + edge + tx[x] * ty[y] + tint + noise(rng);
        // The clamp comes before the cast because a float outside 0..255 converted to uint8_t is
        // undefined.
        img.data[(y * width + x) * channels + c] = static_cast<uint8_t>(std::clamp(value, 0.0f, 255.0f));
      }
    }
  }
  return img;
}

void write_pnm(const std::filesystem::path& path, const ImageU8& image) {
  std::ofstream f(path, std::ios::binary);
  f << (image.channels == 1 ? "P5" : "P6") << "\n" << image.width << " " << image.height << "\n255\n";
  f.write(reinterpret_cast<const char*>(image.data.data()), static_cast<std::streamsize>(image.data.size()));
}

ImageU8 read_pnm(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  size_t w = 0, h = 0, maxval = 0;
  if (!(f >> magic >> w >> h >> maxval) || (magic != "P5" && magic != "P6") || maxval != 255) return {};
  // Skips the single whitespace byte after maxval, so the read starts at the first sample.
  f.get();
  ImageU8 img(w, h, magic == "P5" ? 1 : 3);
  f.read(reinterpret_cast<char*>(img.data.data()), static_cast<std::streamsize>(img.data.size()));
  // A file shorter than width * height * channels bytes gives an empty image.
  if (!f) return {};
  return img;
}

PixelDiff pixel_diff(const ImageU8& a, const ImageU8& b) {
  PixelDiff d;
  d.same_shape = a.width == b.width && a.height == b.height && a.channels == b.channels;
  // On a shape mismatch or empty data, the zero statistics come back with same_shape telling which
  // case it was.
  if (!d.same_shape || a.data.empty()) return d;
  double sum = 0;
  for (size_t i = 0; i < a.data.size(); ++i) {
    const int diff = std::abs(int{a.data[i]} - int{b.data[i]});
    d.max_abs = std::max(d.max_abs, diff);
    sum += diff;
  }
  d.mean_abs = sum / static_cast<double>(a.data.size());
  return d;
}

double psnr(const ImageU8& a, const ImageU8& b) {
  double se = 0;
  for (size_t i = 0; i < a.data.size(); ++i) {
    const double diff = static_cast<double>(a.data[i]) - static_cast<double>(b.data[i]);
    se += diff * diff;
  }
  if (se == 0) return std::numeric_limits<double>::infinity();
  // MSE is se / n; with every sample off by 1, MSE is 1 and the result is 10 log10(65025) ≈ 48.13
  // dB.
  return 10.0 * std::log10(255.0 * 255.0 / (se / static_cast<double>(a.data.size())));
}

ImageU8 to_rgb(const ImageU8& image) {
  if (image.channels != 1) return image;
  ImageU8 out(image.width, image.height, 3);
  // Each grey sample is copied into all three channels.
  for (size_t i = 0; i < image.width * image.height; ++i)
    out.data[3 * i] = out.data[3 * i + 1] = out.data[3 * i + 2] = image.data[i];
  return out;
}

ImageU8 djpeg(const std::filesystem::path& path, const std::string& args) {
  TempDir dir;
  const auto out = dir / "out.pnm";
  // Both paths are shell-quoted, and stdout is redirected into the PNM file that read_pnm then
  // parses.
  const auto r = run_command("djpeg " + args + " " + shell_quote(path.string()) + " > " + shell_quote(out.string()));
  // Exit code 2 means warnings only (such as premature end of data): the image is there.
  if (r.exit_code != 0 && r.exit_code != 2) return {};
  return to_rgb(read_pnm(out));
}

JpegDecoder coefficient_frame(size_t width, size_t height, const std::vector<std::pair<uint32_t, uint32_t>>& sampling,
                              uint16_t q) {
  JpegDecoder dec;
  dec.width = width;
  dec.height = height;
  for (auto [h, v] : sampling) {
    dec.hmax = std::max(dec.hmax, h);
    dec.vmax = std::max(dec.vmax, v);
  }
  // Ceiling division: width 203 with hmax 2 gives (203 + 15) / 16 = 13 MCUs.
  dec.mcus_x = (width + 8 * dec.hmax - 1) / (8 * dec.hmax);
  dec.mcus_y = (height + 8 * dec.vmax - 1) / (8 * dec.vmax);
  uint8_t id = 1;
  for (auto [h, v] : sampling) {
    JpegComponent c;
    c.id = id++;
    c.h = h;
    c.v = v;
    // Block counts cover the padded MCU grid, not only the image.
    c.blocks_w = h * dec.mcus_x;
    c.blocks_h = v * dec.mcus_y;
    // The array form of make_unique value-initialises, so every coefficient starts at zero.
    c.coeffs = std::make_unique<int16_t[]>(c.blocks_w * c.blocks_h * 64);
    dec.components.push_back(std::move(c));
  }
  for (auto& t : dec.quant) t.fill(q);
  return dec;
}

void fill_random_blocks(JpegComponent& c, std::mt19937& rng, int amplitude) {
  std::uniform_int_distribution<int> extent(1, 8), value(-amplitude, amplitude);
  for (size_t b = 0; b < c.blocks_w * c.blocks_h; ++b) {
    // Only the top-left rows x cols corner is written. value can draw zero, so some blocks come
    // out flat.
    const int rows = extent(rng), cols = extent(rng);
    for (int v = 0; v < rows; ++v)
      for (int u = 0; u < cols; ++u) c.coeffs[b * 64 + static_cast<size_t>(v * 8 + u)] = static_cast<int16_t>(value(rng));
  }
}

}  // namespace tsl::test
