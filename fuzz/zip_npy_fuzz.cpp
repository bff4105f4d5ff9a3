// The zip reader and the npy reader on arbitrary bytes: an error or a result, never a crash
// or a read outside the input. An npy array that reads writes and reads back unchanged, in
// shape, element type and every element (floats bit for bit).
//   cmake --build build && ./build/fuzz-clang/fuzz/zip_npy_fuzz
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <type_traits>
#include <variant>

#include "util/npy.h"
#include "util/zipf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (auto members = tsl::read_zip_members(in))
    for (const auto& m : *members) (void)tsl::npy_read(m.data);
  if (auto array = tsl::npy_read(in)) {
    auto again = tsl::npy_read(tsl::npy_write(*array));
    if (!again || again->shape != array->shape || again->data.index() != array->data.index()) std::abort();
    const bool same = std::visit(
        [&](const auto& first) {
          using V = std::decay_t<decltype(first)>;
          const V& second = std::get<V>(again->data);
          if constexpr (std::is_floating_point_v<typename V::value_type>)
            return first.size() == second.size() &&
                   (first.empty() ||
                    std::memcmp(first.data(), second.data(), first.size() * sizeof(typename V::value_type)) == 0);
          else
            return first == second;
        },
        array->data);
    if (!same) std::abort();
  }
  return 0;
}
