#pragma once
// Zero-filled buffers and images for the operations' results; large ones are mapped in
// parallel (see image_detail::prepare_storage).
#include <algorithm>
#include <cstddef>
#include <vector>

#include "img/image.h"

namespace tsl {

// n zero values.
template <typename T>
std::vector<T> make_buffer(size_t n) {
  return make_zeroed<T>(n);
}

// Gives `v` n values for the caller to overwrite: kept values stay as they were. Storage that
// must grow is replaced by fresh zeroed storage mapped on the workers, since growth would copy
// values about to be overwritten and fault the new pages in one by one on this thread.
template <typename T>
void resize_for_overwrite(std::vector<T>& v, size_t n) {
  if (v.capacity() < n) {
    v = {};
    v = make_zeroed<T>(n);
    return;
  }
  v.resize(n);
}

// Gives `v` n zero values, keeping its storage as resize_for_overwrite does.
template <typename T>
void resize_zeroed(std::vector<T>& v, size_t n) {
  resize_for_overwrite(v, n);
  std::fill(v.begin(), v.end(), T{});
}

// A zero-filled width x height x channels image.
template <typename T>
Image<T> make_image(size_t width, size_t height, size_t channels) {
  Image<T> img;
  img.data = make_buffer<T>(width * height * channels);
  img.width = width;
  img.height = height;
  img.channels = channels;
  return img;
}

}  // namespace tsl
