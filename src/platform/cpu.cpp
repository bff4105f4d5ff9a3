/*
 * Finds once per process whether the processor and system offer AVX2 (with carry-less
 * multiplication) and FMA. It keeps an atomic mask of the features the kernels may use now, and
 * parses the switch text into features. The mask starts as the detected features on first use and
 * can later be narrowed, but never widened past detection. Kernels read it through cpu_features.
 */
#include "platform/cpu.h"

#include <atomic>
#include <cctype>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace tsl::platform {

namespace {

// These are the bits of the atomic mask; converting through them lets one relaxed load or store
// carry both features together.
constexpr unsigned AVX2_BIT = 1;
constexpr unsigned FMA_BIT = 2;

unsigned to_bits(CpuFeatures f) { return (f.avx2 ? AVX2_BIT : 0) | (f.fma ? FMA_BIT : 0); }
CpuFeatures from_bits(unsigned bits) { return {(bits & AVX2_BIT) != 0, (bits & FMA_BIT) != 0}; }

#if defined(__x86_64__) && defined(__GNUC__)
// The processor may have AVX while the system does not save the upper register halves on a
// thread switch; XCR0 bits 1 and 2 (SSE and AVX state) say that it does.
bool os_has_avx() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
  uint32_t xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  return (xcr0_lo & 0x6) == 0x6;
}

CpuFeatures detect() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Returning no features here means the system does not save the wide registers, so neither path
  // may be used.
  if (!os_has_avx() || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return {};
  const bool fma = (ecx & bit_FMA) != 0;
  // Every AVX2 processor has carry-less multiplication, which the CRC path uses with it; a
  // virtual machine that hides one and not the other gets the plain paths.
  const bool pclmul = (ecx & bit_PCLMUL) != 0;
  // Leaf 7 reuses ecx, so the fma and pclmul flags from leaf 1 must be read before this call.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return {};
  const bool avx2 = (ebx & bit_AVX2) != 0 && pclmul;
  // fma is reported only together with avx2, because the fused path runs on those 256-bit vectors.
  return {avx2, avx2 && fma};
}

[[gnu::target("avx")]] void vzeroupper() { __builtin_ia32_vzeroupper(); }
#else
CpuFeatures detect() { return {}; }
#endif

std::atomic<unsigned>& allowed_bits() {
  // This is set on the first call from either cpu_features or allow_cpu_features, so the mask
  // starts as everything detected.
  static std::atomic<unsigned> bits{to_bits(detected_cpu_features())};
  return bits;
}

std::string lower_trimmed(std::string_view word) {
  while (!word.empty() && std::isspace(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
  while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
  std::string out(word);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

CpuFeatures detected_cpu_features() {
  static const CpuFeatures detected = detect();
  return detected;
}

CpuFeatures cpu_features() { return from_bits(allowed_bits().load(std::memory_order_relaxed)); }

void allow_cpu_features(CpuFeatures allowed) {
  // The mask is ANDed with the detected features: asking for all (3) where only avx2 was found (1)
  // stores 1.
  allowed_bits().store(to_bits(allowed) & to_bits(detected_cpu_features()), std::memory_order_relaxed);
}

void clear_upper_vector_state() {
#if defined(__x86_64__) && defined(__GNUC__)
  // The result is cached so that loops calling this often do not run cpuid and xgetbv each time.
  static const bool has_avx = os_has_avx();
  if (has_avx) vzeroupper();
#endif
}

// Each comma-separated word adds features and words never remove any, so "none,fma" gives fma
// alone. An empty word, from empty text or a trailing comma, is an unknown feature.
std::expected<CpuFeatures, std::string> parse_cpu_features(std::string_view text) {
  CpuFeatures f;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string word = lower_trimmed(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (word == "all") {
      f = {true, true};
    } else if (word == "avx2") {
      f.avx2 = true;
    } else if (word == "fma") {
      f.fma = true;
    } else if (word != "none") {
      return std::unexpected("unknown cpu feature \"" + word + "\" (known: all, none, avx2, fma)");
    }
    if (comma == std::string_view::npos) return f;
    start = comma + 1;
  }
}

}  // namespace tsl::platform
