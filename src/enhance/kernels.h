// The forms behind the enhancement's kernel table (enhance.h): the plain loops and the portable
// fast forms. Only the table and the kernel tests name them.
#pragma once

#include <cstdint>

#include "base/image.h"
#include "base/kernel_level.h"
#include "base/status.h"
#include "enhance/enhance.h"

namespace tavro::enhance {

[[nodiscard]] Status resampleBicubicPlain(ImageView<const std::uint8_t> source,
                                          ImageView<std::uint8_t> destination);
[[nodiscard]] Status resampleBicubicPortable(ImageView<const std::uint8_t> source,
                                             ImageView<std::uint8_t> destination);
[[nodiscard]] Status resampleBicubicSse2(ImageView<const std::uint8_t> source,
                                         ImageView<std::uint8_t> destination);
[[nodiscard]] Status resampleBicubicAvx2(ImageView<const std::uint8_t> source,
                                         ImageView<std::uint8_t> destination);

void estimateBlockOrientationPlain(ImageView<const std::int32_t> gx,
                                   ImageView<const std::int32_t> gy,
                                   ImageView<float> strength, ImageView<std::uint8_t> direction8,
                                   ImageView<std::uint8_t> orientation);
void estimateBlockOrientationPortable(ImageView<const std::int32_t> gx,
                                      ImageView<const std::int32_t> gy,
                                      ImageView<float> strength,
                                      ImageView<std::uint8_t> direction8,
                                      ImageView<std::uint8_t> orientation);

[[nodiscard]] Status sobelGradientCellsPlain(ImageView<const std::uint8_t> image,
                                             const GradientCells& cells);
[[nodiscard]] Status sobelGradientCellsPortable(ImageView<const std::uint8_t> image,
                                                const GradientCells& cells);
[[nodiscard]] Status sobelGradientCellsSse2(ImageView<const std::uint8_t> image,
                                            const GradientCells& cells);
[[nodiscard]] Status sobelGradientCellsAvx2(ImageView<const std::uint8_t> image,
                                            const GradientCells& cells);

[[nodiscard]] Status boxMeanPlain(ImageView<std::uint8_t> raster, int radius);
// The running form: 16-bit column sums, each inside window's sum taken whole and divided by a
// reciprocal; from sse2 on, eight columns at a time.
template <KernelLevel kLevel>
[[nodiscard]] Status boxMeanAt(ImageView<std::uint8_t> raster, int radius);

[[nodiscard]] int blockDeviationPlain(ImageView<const std::uint8_t> image, int x0, int y0);
[[nodiscard]] int blockDeviationSse2(ImageView<const std::uint8_t> image, int x0, int y0);

}  // namespace tavro::enhance
