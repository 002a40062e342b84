// The forms behind the enhancement's kernel table (enhance.h): the plain loops and the portable
// fast forms. Only the table and the kernel tests name them.
#pragma once

#include <cstdint>

#include "base/image.h"
#include "base/status.h"
#include "enhance/enhance.h"

namespace tavro::enhance {

[[nodiscard]] Status resampleBicubicPlain(ImageView<const std::uint8_t> source,
                                          ImageView<std::uint8_t> destination);
[[nodiscard]] Status resampleBicubicPortable(ImageView<const std::uint8_t> source,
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

}  // namespace tavro::enhance
