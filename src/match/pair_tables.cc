// Direction density, candidate lists and pair tables.
#include <array>
#include <cmath>

#include "match/matcher.h"

namespace tavro::match {

bool directionsDense(int count, const std::int16_t* angles) {
  std::array<bool, kFullTurn> occupied{};
  for (int k = 0; k < count; ++k) {
    // Angles arrive in -359 .. 0; anything further out is reduced to one turn as well.
    int bin = angles[k] % kFullTurn;
    if (bin < 0) bin += kFullTurn;
    occupied[static_cast<std::size_t>(bin)] = true;
  }
  int smallestGap = kNoGap;
  int previous = -1;
  for (int bin = 0; bin < kFullTurn; ++bin) {
    if (!occupied[static_cast<std::size_t>(bin)]) continue;
    if (previous >= 0 && bin - previous < smallestGap) smallestGap = bin - previous;
    previous = bin;
  }
  return smallestGap <= kDenseMaxGap;
}

int buildCandidateLists(const MinutiaSet& set1, const MinutiaSet& set2, std::int16_t xTolerance,
                        std::int16_t yTolerance, const MatchSettings& settings,
                        CandidateLists& lists) {
  const int n1 = set1.count, n2 = set2.count;
  lists.n1 = n1;
  lists.n2 = n2;
  int withCandidates = 0;
  for (int i = 0; i < n1; ++i) {
    lists.head[static_cast<std::size_t>(i)] = kEndOfList;
    lists.members[static_cast<std::size_t>(i)] = MinutiaBits{};
    std::int16_t* tail = &lists.head[static_cast<std::size_t>(i)];
    for (int j = 0; j < n2; ++j) {
      if (std::abs(set1.x[i] - set2.x[j]) > xTolerance) continue;
      if (std::abs(set1.y[i] - set2.y[j]) > yTolerance) continue;
      if (angularDistance(set1.angle[i], set2.angle[j]) > settings.directionTolerance) continue;
      *tail = static_cast<std::int16_t>(j);
      tail = &lists.link[i * n2 + j];
      lists.members[static_cast<std::size_t>(i)].set(j);
    }
    *tail = kEndOfList;
    if (!lists.empty(i)) ++withCandidates;
  }
  return withCandidates;
}

void buildPairTable(const MinutiaSet& set, PairTable& table) {
  const int n = set.count;
  table.n = n;
  for (int p = 0; p + 1 < n; ++p) {
    for (int q = p + 1; q < n; ++q) {
      const std::int32_t dx = set.x[q] - set.x[p];
      const std::int32_t dy = set.y[q] - set.y[p];
      const double length = std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
      const auto distance = static_cast<std::int16_t>(static_cast<std::int32_t>(length));
      const auto direction = static_cast<std::int16_t>(
          std::atan2(static_cast<double>(dy), static_cast<double>(dx)) * kDegreesPerRadian);
      table.at(p, q) = {distance, direction,
                        static_cast<std::int16_t>(wrapAngle(set.angle[p] - direction)),
                        static_cast<std::int16_t>(wrapAngle(set.angle[q] - direction))};
      const int reverse = direction > 0 ? direction - kHalfTurn : direction + kHalfTurn;
      table.at(q, p) = {distance, static_cast<std::int16_t>(reverse),
                        static_cast<std::int16_t>(wrapAngle(set.angle[q] - reverse)),
                        static_cast<std::int16_t>(wrapAngle(set.angle[p] - reverse))};
    }
  }
}

}  // namespace tavro::match
