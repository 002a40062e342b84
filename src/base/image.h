// Rasters of the library: a non-owning view and an owning image whose pixels come from the
// working memory. Block maps are rasters of one value per 8 x 8 block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/memory.h"

namespace tavro {

// A raster someone else owns: width x height values, row y starting at data + y * stride.
template <class T>
struct ImageView {
  T* data = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;  // in elements

  ImageView() = default;
  ImageView(T* d, int w, int h) : data(d), width(w), height(h), stride(w) {}
  ImageView(T* d, int w, int h, std::ptrdiff_t s) : data(d), width(w), height(h), stride(s) {}

  [[nodiscard]] T* row(int y) const { return data + y * stride; }
  [[nodiscard]] T& at(int x, int y) const { return data[y * stride + x]; }
  [[nodiscard]] std::size_t size() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  }
  operator ImageView<const T>() const { return {data, width, height, stride}; }
};

// A raster that owns its zero-filled pixels (working memory of one call); move-only. An image
// whose pixels cannot be had is empty: test it with `if (!image)`.
template <class T>
class Image {
 public:
  Image() = default;
  [[nodiscard]] static Image allocate(int width, int height) {
    Image image;
    if (width < 0 || height < 0) return image;
    image.pixels_ = WorkBuffer<T>::allocate(static_cast<std::size_t>(width) *
                                            static_cast<std::size_t>(height));
    if (image.pixels_) {
      image.width_ = width;
      image.height_ = height;
    }
    return image;
  }

  [[nodiscard]] explicit operator bool() const { return static_cast<bool>(pixels_); }
  // Releases the pixels now.
  void reset() {
    pixels_.reset();
    width_ = height_ = 0;
  }
  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }
  [[nodiscard]] T* data() { return pixels_.data(); }
  [[nodiscard]] const T* data() const { return pixels_.data(); }
  [[nodiscard]] ImageView<T> view() { return {pixels_.data(), width_, height_}; }
  [[nodiscard]] ImageView<const T> view() const { return {pixels_.data(), width_, height_}; }

 private:
  WorkBuffer<T> pixels_;
  int width_ = 0;
  int height_ = 0;
};

// The side of the square blocks that every block map is made of.
inline constexpr int kBlockSize = 8;

// The 8 x 8 block grid of an image: columns and rows of whole blocks.
struct BlockGrid {
  static constexpr int kBlockSize = tavro::kBlockSize;
  int nbx = 0;
  int nby = 0;
  [[nodiscard]] static BlockGrid of(int width, int height) {
    return {width / kBlockSize, height / kBlockSize};
  }
  [[nodiscard]] int count() const { return nbx * nby; }
};

}  // namespace tavro
