// Direction density, candidate lists and pair tables.
#include <array>
#include <cmath>

#include "match/matcher.h"

namespace tavro::match {

namespace {

// atan(z) for 0 <= z <= 1 within 1e-5 radians (a classic odd minimax polynomial).
constexpr double kAtanCoefficients[] = {0.9998660, -0.3302995, 0.1801410, -0.0851330, 0.0208351};
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;
// The polynomial's error in degrees is below 6e-4; an estimate this close to a whole non-zero
// degree might truncate to the other side of it, and is computed exactly instead.
constexpr double kDirectionMargin = 2e-3;

double approximateAtan(double z) {
  const double z2 = z * z;
  double p = kAtanCoefficients[4];
  for (int k = 3; k >= 0; --k) p = kAtanCoefficients[k] + z2 * p;
  return z * p;
}

}  // namespace

std::int16_t lineDirectionExact(std::int32_t dx, std::int32_t dy) {
  return static_cast<std::int16_t>(std::atan2(static_cast<double>(dy), static_cast<double>(dx)) *
                                   kDegreesPerRadian);
}

std::int16_t lineDirection(std::int32_t dx, std::int32_t dy) {
  if (dy == 0) return dx < 0 ? lineDirectionExact(dx, dy) : 0;
  const double ax = std::abs(static_cast<double>(dx)), ay = std::abs(static_cast<double>(dy));
  double a = ax >= ay ? approximateAtan(ay / ax) : kHalfPi - approximateAtan(ax / ay);
  if (dx < 0) a = kPi - a;
  if (dy < 0) a = -a;
  const double degrees = a * kDegreesPerRadian;
  // Truncation jumps at every whole degree but 0: near one, the estimate is not enough.
  const auto whole = static_cast<std::int32_t>(degrees);
  const double fraction = std::abs(degrees - whole);
  if ((fraction < kDirectionMargin && whole != 0) || fraction > 1.0 - kDirectionMargin)
    return lineDirectionExact(dx, dy);
  return static_cast<std::int16_t>(whole);
}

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
      const std::int16_t direction = lineDirection(dx, dy);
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
