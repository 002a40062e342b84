/*
 * Writes the ground truth of a synthetic impression as JSON and reads it back with every field it
 * uses checked. The small readers (field, number, whole, text, list) throw Bad with the place and
 * the fault, and readTruth turns that into its error string. It fills a local impression and hands
 * it over at the end, so a refused document changes nothing but the error. Key names and kind
 * names are spelled out on both the writing and the reading side, and must be changed together.
 */
#include "io/synth_truth.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace tavro::io {
namespace {

using json = nlohmann::json;
using synth::FingerClass;
using synth::SingularPoint;
using synth::TrueMinutia;

// The classes classFromName can find: one left out here would still be written by truthJson but
// refused by readTruth.
constexpr FingerClass kClasses[] = {FingerClass::arch, FingerClass::tentedArch, FingerClass::leftLoop,
                                    FingerClass::rightLoop, FingerClass::whorl};
// The largest image side the generator makes, and how far off the image a value may lie (the
// transform's centre is a master point, outside the impression).
constexpr int kMaxSide = 4096;
constexpr double kMaxCoordinate = 1e6;
constexpr double kFullTurn = 360;

const char* pointKindName(SingularPoint::Kind k) { return k == SingularPoint::Kind::core ? "core" : "delta"; }
const char* minutiaKindName(TrueMinutia::Kind k) {
  return k == TrueMinutia::Kind::ending ? "ending" : "bifurcation";
}

// A failure while reading: what was wrong, and where.
struct Bad {
  // The whole message, place included, as it reaches the caller's error.
  std::string what;
};

// `where` is the place named in messages, such as "minutiae[3]". The reference returned points
// into the document, so it holds only while the document lives.
const json& field(const json& object, const char* name, const std::string& where) {
  if (!object.is_object()) throw Bad{where + " is not an object"};
  const auto it = object.find(name);
  if (it == object.end()) throw Bad{where + " has no \"" + name + "\""};
  return *it;
}

// Both bounds are allowed values. Whole numbers are taken too and come back as double.
double number(const json& object, const char* name, const std::string& where, double lo, double hi) {
  const json& v = field(object, name, where);
  if (!v.is_number()) throw Bad{where + "." + name + " is not a number"};
  const double d = v.get<double>();
  // The finite test is needed for NaN, for which both comparisons are false.
  if (!std::isfinite(d) || d < lo || d > hi)
    throw Bad{where + "." + name + " is outside " + json(lo).dump() + " .. " + json(hi).dump()};
  return d;
}

// 3 is taken but 3.0 is refused, since JSON text with a fraction parses as floating point. The cap
// `hi` is what lets callers cast the result to a narrower type without loss.
std::uint64_t whole(const json& object, const char* name, const std::string& where, std::uint64_t hi) {
  const json& v = field(object, name, where);
  // A document parsed from text holds whole numbers of 0 or more as unsigned, one built in memory
  // may hold them signed.
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0))
    throw Bad{where + "." + name + " is not a whole number of 0 or more"};
  // Negative values are refused above, so this conversion cannot wrap.
  const std::uint64_t n = v.get<std::uint64_t>();
  if (n > hi) throw Bad{where + "." + name + " is above " + std::to_string(hi)};
  return n;
}

std::string text(const json& object, const char* name, const std::string& where) {
  const json& v = field(object, name, where);
  if (!v.is_string()) throw Bad{where + "." + name + " is not a string"};
  return v.get<std::string>();
}

const json& list(const json& object, const char* name, const std::string& where) {
  const json& v = field(object, name, where);
  if (!v.is_array()) throw Bad{where + "." + name + " is not a list"};
  return v;
}

}  // namespace

// The match is exact, case included; `c` is left alone when no class has the name.
bool classFromName(const std::string& name, FingerClass& c) {
  for (FingerClass k : kClasses)
    if (name == synth::className(k)) {
      c = k;
      return true;
    }
  return false;
}

json truthJson(const synth::Impression& imp) {
  json points = json::array();
  for (const SingularPoint& p : imp.singularPoints)
    points.push_back({{"kind", pointKindName(p.kind)}, {"x", p.x}, {"y", p.y}});
  json minutiae = json::array();
  for (std::size_t i = 0; i < imp.minutiae.size(); ++i) {
    const TrueMinutia& m = imp.minutiae[i];
    json entry = {{"kind", minutiaKindName(m.kind)}, {"x", m.x}, {"y", m.y}, {"angle", m.angle}};
    // readTruth takes this key on all minutiae or on none, so for the result to read back
    // masterMinutiae must be empty or at least as long as minutiae.
    if (i < imp.masterMinutiae.size()) entry["master_index"] = imp.masterMinutiae[i];
    minutiae.push_back(std::move(entry));
  }
  // resolution_dpi is written only: readTruth neither asks for it nor compares it.
  return {{"format", kTruthFormat},
          {"version", kTruthVersion},
          {"seed", imp.seed},
          {"finger", imp.finger},
          {"impression", imp.impression},
          {"class", synth::className(imp.fingerClass)},
          {"width", imp.width},
          {"height", imp.height},
          {"resolution_dpi", kSynthDpi},
          {"transform", {{"rotation", imp.rotation}, {"centre_x", imp.centreX}, {"centre_y", imp.centreY}}},
          {"singular_points", std::move(points)},
          {"minutiae", std::move(minutiae)}};
}

// The JSON type keeps object keys sorted, so the text does not follow the order in which truthJson
// lists them.
std::string truthText(const synth::Impression& imp) { return truthJson(imp).dump(2) + "\n"; }

bool readTruth(const json& d, synth::Impression& out, std::string& error) {
  try {
    const std::string top = "the ground truth";
    // The order of the tests matters: indexing a const object by a key it lacks is undefined, so
    // contains must come before d["format"].
    if (!d.is_object() || !d.contains("format") || d["format"] != kTruthFormat)
      throw Bad{std::string("not a ground truth (its \"format\" is not \"") + kTruthFormat + "\")"};
    // whole has already shown that the field exists by the time the message indexes d["version"].
    if (whole(d, "version", top, std::numeric_limits<int>::max()) != static_cast<std::uint64_t>(kTruthVersion))
      throw Bad{"version " + d["version"].dump() + " is not read (only version " + std::to_string(kTruthVersion) +
                ")"};
    // Filled apart from `out`, which is assigned only after the last check has passed.
    synth::Impression imp;
    imp.seed = whole(d, "seed", top, std::numeric_limits<std::uint64_t>::max());
    imp.finger = static_cast<std::uint32_t>(whole(d, "finger", top, std::numeric_limits<std::uint32_t>::max()));
    imp.impression =
        static_cast<std::uint32_t>(whole(d, "impression", top, std::numeric_limits<std::uint32_t>::max()));
    const std::string name = text(d, "class", top);
    if (!classFromName(name, imp.fingerClass)) throw Bad{"class \"" + name + "\" is not a class"};
    imp.width = static_cast<int>(whole(d, "width", top, kMaxSide));
    imp.height = static_cast<int>(whole(d, "height", top, kMaxSide));
    const json& t = field(d, "transform", top);
    imp.rotation = number(t, "rotation", "transform", -kFullTurn, kFullTurn);
    imp.centreX = number(t, "centre_x", "transform", -kMaxCoordinate, kMaxCoordinate);
    imp.centreY = number(t, "centre_y", "transform", -kMaxCoordinate, kMaxCoordinate);
    const json& points = list(d, "singular_points", top);
    for (std::size_t i = 0; i < points.size(); ++i) {
      const std::string where = "singular_points[" + std::to_string(i) + "]";
      SingularPoint p;
      const std::string kind = text(points[i], "kind", where);
      if (kind == "core") p.kind = SingularPoint::Kind::core;
      else if (kind == "delta") p.kind = SingularPoint::Kind::delta;
      else throw Bad{where + ".kind \"" + kind + "\" is neither \"core\" nor \"delta\""};
      p.x = number(points[i], "x", where, -kMaxCoordinate, kMaxCoordinate);
      p.y = number(points[i], "y", where, -kMaxCoordinate, kMaxCoordinate);
      imp.singularPoints.push_back(p);
    }
    const json& minutiae = list(d, "minutiae", top);
    // Turns false at the first minutia without a master_index. Together with the two throws below
    // it keeps masterMinutiae either empty or matched index for index with minutiae. If minutia 0
    // has the key and 1 lacks it, the list is no longer empty and 1 is refused; the other way
    // round, `indexed` is false and 1 is refused as well.
    bool indexed = true;
    for (std::size_t i = 0; i < minutiae.size(); ++i) {
      const std::string where = "minutiae[" + std::to_string(i) + "]";
      TrueMinutia m;
      const std::string kind = text(minutiae[i], "kind", where);
      if (kind == "ending") m.kind = TrueMinutia::Kind::ending;
      else if (kind == "bifurcation") m.kind = TrueMinutia::Kind::bifurcation;
      else throw Bad{where + ".kind \"" + kind + "\" is neither \"ending\" nor \"bifurcation\""};
      m.x = number(minutiae[i], "x", where, -kMaxCoordinate, kMaxCoordinate);
      m.y = number(minutiae[i], "y", where, -kMaxCoordinate, kMaxCoordinate);
      m.angle = number(minutiae[i], "angle", where, 0, kFullTurn);
      // number allows its upper bound, so exactly 360 gets through it and is refused here; a full
      // turn has to be written as 0.
      if (m.angle >= kFullTurn) throw Bad{where + ".angle is not below 360"};
      imp.minutiae.push_back(m);
      if (minutiae[i].is_object() && minutiae[i].contains("master_index")) {
        if (!indexed) throw Bad{where + " has a master_index, an earlier minutia none"};
        imp.masterMinutiae.push_back(static_cast<std::uint32_t>(
            whole(minutiae[i], "master_index", where, std::numeric_limits<std::uint32_t>::max())));
      } else {
        if (i > 0 && !imp.masterMinutiae.empty()) throw Bad{where + " has no master_index, an earlier minutia one"};
        indexed = false;
      }
    }
    out = std::move(imp);
    return true;
  } catch (const Bad& b) {
    // Only Bad is caught: another exception, such as a failed allocation, passes on to the caller.
    error = b.what;
    return false;
  }
}

bool readTruthText(const std::string& text, synth::Impression& imp, std::string& error) {
  // The false turns off parse exceptions: malformed text gives a discarded value, tested next,
  // instead of a throw.
  const json d = json::parse(text, nullptr, false);
  if (d.is_discarded()) {
    error = "not JSON";
    return false;
  }
  return readTruth(d, imp, error);
}

}  // namespace tavro::io
