// Turning an ISO record's minutiae in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro::templates {

// The n minutia entries an ISO record's byte 27 announces, bounded by the record's size.
[[nodiscard]] std::size_t isoEntriesWithin(const std::uint8_t* record, std::size_t size);

// In-place orientation transforms of an ISO record's minutiae (n from byte 27); `size` bounds
// the entries touched.
void rotateHalfTurn(std::uint8_t* record, std::size_t size);
void rotateQuarterTurn(std::uint8_t* record, std::size_t size);

}  // namespace tavro::templates
