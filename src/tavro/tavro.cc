#include "tavro/tavro.h"

namespace tavro {

std::string checkSecurityLevel(std::int32_t level) {
  if (level >= kStrictestSecurityLevel && level <= kMostLenientSecurityLevel) return "";
  return "security level " + std::to_string(level) + " is outside " +
         std::to_string(kStrictestSecurityLevel) + ".." + std::to_string(kMostLenientSecurityLevel);
}

}  // namespace tavro
