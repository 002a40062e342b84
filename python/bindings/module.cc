// tavro._tavro: the library's extraction, template reader, matching and 1:N search, and the
// image reading and minutiae drawing the tool uses too, for the typed wrappers of the tavro
// package.
//
// Every call that works on pixels or minutiae copies what it needs out of the Python objects
// first and then releases the GIL, so that Python threads run in parallel. Templates and
// galleries are immutable once made, which makes them safe to share between those threads.
// Failures are raised as Python exceptions; nothing reaches the interpreter as a crash.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tavro/tavro.h"

namespace py = pybind11;

namespace {

using tavro::Status;
using tavro::Gallery;
using tavro::ReadTemplate;
using tavro::ReaderOutcome;
using Bytes = std::vector<std::uint8_t>;

// A failure the library reports with a code: raised as tavro.TavroError(message, code).
struct TavroFailure : std::runtime_error {
  TavroFailure(const std::string& message, std::int32_t c) : std::runtime_error(message), code(c) {}
  TavroFailure(const std::string& message, Status s) : TavroFailure(message, tavro::toCode(s)) {}
  std::int32_t code;
};

// tavro._errors.TavroError, looked up when the module is loaded (and kept for its lifetime).
py::handle errorType;

Bytes bytesOf(const py::bytes& b) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(b.ptr(), &data, &size) != 0) throw py::error_already_set();
  return Bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + size);
}

py::bytes toBytes(const Bytes& b) { return py::bytes(reinterpret_cast<const char*>(b.data()), b.size()); }

void checkLevel(std::int32_t level) {
  if (const std::string problem = tavro::checkSecurityLevel(level); !problem.empty())
    throw py::value_error(problem);
}

void checkThreads(int threads) {
  if (threads < 0) throw py::value_error("threads must be 0 (one per core) or more, not " + std::to_string(threads));
}

// A template read once: its bytes, reader outcome and match-ready set (without turns; a probe
// that is tried turned is read again with them). A standard record the reader would refuse or
// misread is read through its conversion (readableTemplate): `readable` holds what the reader
// was given, `convertedFrom` the edition it came from.
struct ParsedTemplate {
  Bytes bytes;
  Bytes readable;
  std::optional<tavro::Edition> convertedFrom;
  ReadTemplate read;

  explicit ParsedTemplate(Bytes b) : bytes(std::move(b)) {
    tavro::ReadableTemplate r = tavro::readableTemplate(std::span<const std::uint8_t>(bytes));
    if (!r.ok()) throw TavroFailure("template refused: " + r.error, static_cast<std::int32_t>(ReaderOutcome::unknownLayout));
    readable = std::move(r.bytes);
    convertedFrom = r.convertedFrom;
    read = tavro::readForMatching(std::span<const std::uint8_t>(readable), false);
    if (!tavro::isAccepted(read.outcome))
      throw TavroFailure("template refused: " + tavro::refusalReason(read.outcome, bytes),
                         static_cast<std::int32_t>(read.outcome));
  }

  // The read a match takes as its first template.
  ReadTemplate probe(bool rotations) const {
    if (!rotations) return read;
    return tavro::readForMatching(std::span<const std::uint8_t>(readable), true);
  }
};

std::shared_ptr<ParsedTemplate> parse(const py::bytes& data) {
  Bytes b = bytesOf(data);
  py::gil_scoped_release release;
  return std::make_shared<ParsedTemplate>(std::move(b));
}

// The minutiae as columns: x, y, angle (whole degrees, counter-clockwise as the record gives
// them), kind (0 other, 1 ending, 2 bifurcation), quality (-1 where the format has none).
py::tuple minutiaColumns(const ParsedTemplate& t) {
  const auto& set = t.read.set;
  const auto n = static_cast<py::ssize_t>(set.count);
  py::array_t<std::int16_t> x(n), y(n), angle(n), quality(n);
  py::array_t<std::uint8_t> kind(n);
  auto xs = x.mutable_unchecked<1>(), ys = y.mutable_unchecked<1>(), as = angle.mutable_unchecked<1>(),
       qs = quality.mutable_unchecked<1>();
  auto ks = kind.mutable_unchecked<1>();
  for (py::ssize_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    xs(i) = set.x[k];
    ys(i) = set.y[k];
    as(i) = static_cast<std::int16_t>(-set.angle[k]);
    ks(i) = static_cast<std::uint8_t>(set.kind[k]);
    qs(i) = set.quality[k];
  }
  return py::make_tuple(x, y, angle, kind, quality);
}

// A grey image from a 2-D uint8 array (any strides), copied so that the GIL can be released.
tavro::GreyImage greyImageOf(const py::array& image) {
  if (image.dtype().kind() != 'u' || image.itemsize() != 1)
    throw py::type_error("the image must be a numpy array of dtype uint8, not " +
                         py::str(image.dtype()).cast<std::string>());
  if (image.ndim() != 2)
    throw py::value_error("the image must be 2-dimensional (height x width), not " +
                          std::to_string(image.ndim()) + "-dimensional");
  const py::ssize_t h = image.shape(0), w = image.shape(1);
  if (h > std::numeric_limits<int>::max() || w > std::numeric_limits<int>::max())
    throw TavroFailure("image size not supported: " + std::to_string(w) + " x " + std::to_string(h),
                       Status::badImageSize);
  const auto contiguous = py::array_t<std::uint8_t, py::array::c_style>::ensure(image);
  if (!contiguous) throw py::value_error("the image cannot be read as a C-ordered array");
  tavro::GreyImage img;
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  img.pixels.assign(contiguous.data(), contiguous.data() + static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  return img;
}

py::bytes extract(const py::array& image) {
  const tavro::GreyImage img = greyImageOf(image);
  tavro::ExtractedRecord out;
  {
    py::gil_scoped_release release;
    out = tavro::extractRecord(img);
  }
  if (out.code != Status::ok)
    throw TavroFailure(tavro::extractionErrorDetailed(out.code, img.width, img.height), out.code);
  return toBytes(out.record);
}

// The finger test of the extraction, measured: (textured blocks, blocks inside the frame, dark
// tail, bright tail, present).
py::tuple fingerPresence(const py::array& image) {
  const tavro::GreyImage img = greyImageOf(image);
  tavro::FingerPresence p;
  Status code = Status::ok;
  {
    py::gil_scoped_release release;
    code = tavro::measureImageFingerPresence(img.pixels.data(), img.width, img.height, p);
  }
  if (code == Status::badImageSize)
    throw TavroFailure("image size not supported: " + std::to_string(img.width) + " x " +
                           std::to_string(img.height) + " pixels", code);
  if (code != Status::ok) throw TavroFailure("out of memory", code);
  return py::make_tuple(p.texture.texturedBlocks, p.texture.blocks, p.tails.dark, p.tails.bright, p.present(),
                        p.faintTexture.texturedBlocks);
}

py::tuple matchTemplates(const ParsedTemplate& a, const ParsedTemplate& b, std::int32_t level, bool rotations) {
  checkLevel(level);
  tavro::TemplateMatch m;
  {
    py::gil_scoped_release release;
    tavro::MatchWorkspace workspace;
    if (rotations) {
      m = tavro::matchRead(a.probe(true), b.read, level, true, workspace);
    } else {
      m = tavro::matchRead(a.read, b.read, level, false, workspace);
    }
  }
  return py::make_tuple(tavro::toCode(m.code), m.score, static_cast<int>(m.first), static_cast<int>(m.second));
}

// The library's gallery with the bytes of each entry (from which it is built again when a
// gallery is pickled and sent elsewhere).
class PyGallery {
 public:
  // Each item is a ParsedTemplate (its read is added as it is) or bytes (read here without the
  // GIL, one at a time: each read is dropped once its entry is added, so that building a gallery
  // holds one passing read, not one per entry). A template the reader refuses raises, or with
  // `skipRefused` is left out and listed in refused() as (item index, reader outcome, reason).
  PyGallery(const py::list& items, bool skipRefused, bool compact)
      : gallery_(compact ? tavro::GalleryLayout::compact : tavro::GalleryLayout::fast) {
    std::vector<const ReadTemplate*> parsedReads(items.size(), nullptr);
    // The ParsedTemplates whose reads are used, kept alive while the GIL is released (and let go
    // only after it is taken again: `release` below ends first).
    std::vector<py::object> parsed;
    std::vector<Bytes> given(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
      const py::handle item = items[k];
      if (py::isinstance<ParsedTemplate>(item)) {
        const auto& t = item.cast<const ParsedTemplate&>();
        given[k] = t.bytes;
        parsedReads[k] = &t.read;
        parsed.push_back(py::reinterpret_borrow<py::object>(item));
      } else if (py::isinstance<py::bytes>(item)) {
        given[k] = bytesOf(item.cast<py::bytes>());
      } else {
        throw py::type_error("gallery item " + std::to_string(k) + " is neither bytes nor a Template");
      }
    }
    py::gil_scoped_release release;
    gallery_.reserve(given.size());
    bytes_.reserve(given.size());
    for (std::size_t k = 0; k < given.size(); ++k) {
      if (parsedReads[k] != nullptr) {
        gallery_.add(*parsedReads[k]);
      } else {
        const tavro::ReadableTemplate r = tavro::readableTemplate(std::span<const std::uint8_t>(given[k]));
        const ReadTemplate read = tavro::readForMatching(std::span<const std::uint8_t>(r.bytes), false);
        const ReaderOutcome o = r.ok() ? read.outcome : ReaderOutcome::unknownLayout;
        if (!tavro::isAccepted(o)) {
          const std::string reason = r.ok() ? tavro::refusalReason(o, given[k]) : r.error;
          if (!skipRefused)
            throw TavroFailure("gallery item " + std::to_string(k) + " refused: " + reason,
                               static_cast<std::int32_t>(o));
          refused_.push_back({k, static_cast<std::int32_t>(o), reason});
          continue;
        }
        gallery_.add(read);
      }
      bytes_.push_back(std::move(given[k]));
    }
    gallery_.shrinkToFit();
  }

  py::list refused() const {
    py::list out;
    for (const Refusal& r : refused_) out.append(py::make_tuple(r.index, r.code, r.reason));
    return out;
  }

  // The memory the entries occupy: their bytes and the gallery's arena.
  std::size_t memoryBytes() const {
    std::size_t total = sizeof(*this) - sizeof(gallery_) + gallery_.memoryBytes()
                        + bytes_.capacity() * sizeof(Bytes);
    for (const Bytes& b : bytes_) total += b.capacity();
    return total;
  }

  std::size_t size() const { return gallery_.size(); }
  bool compact() const { return gallery_.layout() == tavro::GalleryLayout::compact; }

  py::bytes templateBytes(std::size_t k) const {
    if (k >= bytes_.size()) throw py::index_error("gallery index out of range");
    return toBytes(bytes_[k]);
  }

  py::list search(const ParsedTemplate& probe, std::size_t top, std::int32_t level, bool rotations, int threads) const {
    checkLevel(level);
    checkThreads(threads);
    std::vector<tavro::Candidate> ranked;
    {
      py::gil_scoped_release release;
      ranked = gallery_.identify(probe.probe(rotations), top, {level, rotations, threads});
    }
    py::list out;
    for (const auto& c : ranked) out.append(py::make_tuple(c.index, c.score, tavro::toCode(c.code)));
    return out;
  }

  py::tuple scores(const ParsedTemplate& probe, std::int32_t level, bool rotations, int threads) const {
    checkLevel(level);
    checkThreads(threads);
    std::vector<tavro::TemplateMatch> all;
    {
      py::gil_scoped_release release;
      all = gallery_.matchAll(probe.probe(rotations), {level, rotations, threads});
    }
    py::array_t<std::uint32_t> scores(static_cast<py::ssize_t>(all.size()));
    py::array_t<std::int32_t> codes(static_cast<py::ssize_t>(all.size()));
    auto s = scores.mutable_unchecked<1>();
    auto c = codes.mutable_unchecked<1>();
    for (std::size_t k = 0; k < all.size(); ++k) {
      s(static_cast<py::ssize_t>(k)) = all[k].score;
      c(static_cast<py::ssize_t>(k)) = tavro::toCode(all[k].code);
    }
    return py::make_tuple(scores, codes);
  }

 private:
  struct Refusal {
    std::size_t index;
    std::int32_t code;
    std::string reason;
  };

  std::vector<Bytes> bytes_;
  Gallery gallery_;
  std::vector<Refusal> refused_;
};

py::tuple loadImage(const std::string& path) {
  tavro::GreyImage img;
  std::string error;
  bool ok = false;
  {
    py::gil_scoped_release release;
    ok = tavro::readImage(path, img, error);
  }
  if (!ok) throw py::value_error(path + ": " + error);
  py::array_t<std::uint8_t> out({static_cast<py::ssize_t>(img.height), static_cast<py::ssize_t>(img.width)});
  std::copy(img.pixels.begin(), img.pixels.end(), out.mutable_data());
  return py::make_tuple(out, img.dpi ? py::cast(*img.dpi) : py::none());
}

// A template file's bytes, read and refused as the library's loads read and refuse it.
py::bytes readTemplateFile(const std::string& path) {
  Bytes bytes;
  tavro::TemplateFileRead read;
  {
    py::gil_scoped_release release;
    read = tavro::readTemplateFile(path.c_str(), bytes);
  }
  if (!read.ok()) throw py::value_error(path + ": " + tavro::describeRefusal(read));
  return toBytes(bytes);
}

// The template a path gives (an image's record, extracted, or a template file's bytes), raised as
// load_image, extract and read_template_file raise. The path is known to name something other
// than a folder.
py::bytes loadTemplate(const std::string& path) {
  tavro::LoadedTemplate loaded;
  {
    py::gil_scoped_release release;
    loaded = tavro::loadTemplate(path, tavro::ImageProbe::regularFiles);
  }
  using Failure = tavro::LoadedTemplate::Failure;
  switch (loaded.failure) {
    case Failure::none:
      return toBytes(loaded.bytes);
    case Failure::extraction:
      throw TavroFailure(tavro::extractionErrorDetailed(loaded.extractionCode, loaded.imageWidth, loaded.imageHeight),
                         loaded.extractionCode);
    case Failure::noFile:
    case Failure::folder:
    case Failure::path:
    case Failure::image:
    case Failure::templateFile:
      break;
  }
  throw py::value_error(path + ": " + loaded.error);
}

// The standard record's edition and finger views as Python values, or None for a template that
// no edition's reading fits (a compact template, for one).
py::object recordOf(const ParsedTemplate& t) {
  const tavro::StandardDecode d = tavro::decodeStandardRecord(std::span<const std::uint8_t>(t.bytes));
  if (!d.ok()) return py::none();
  const bool iso = tavro::templates::isIsoEdition(d.record.edition);
  py::list views;
  for (const tavro::FingerView& v : d.record.views) {
    py::dict view;
    view["finger_position"] = v.position;
    view["view_number"] = v.viewNumber;
    view["impression_type"] = v.impression;
    view["finger_quality"] = d.record.edition == tavro::Edition::iso2011 ? py::object(py::none()) : py::cast(v.quality);
    py::list blocks;
    for (const auto& q : v.qualityBlocks) blocks.append(py::make_tuple(q.score, q.vendor, q.algorithm));
    view["quality_blocks"] = blocks;
    view["width"] = v.width;
    view["height"] = v.height;
    view["x_resolution"] = v.xResolution;
    view["y_resolution"] = v.yResolution;
    const auto n = static_cast<py::ssize_t>(v.minutiae.size());
    py::array_t<std::int16_t> x(n), y(n), angle(n), quality(n);
    py::array_t<std::uint8_t> kind(n);
    auto xs = x.mutable_unchecked<1>(), ys = y.mutable_unchecked<1>(), as = angle.mutable_unchecked<1>(),
         qs = quality.mutable_unchecked<1>();
    auto ks = kind.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i) {
      const tavro::StandardMinutia& m = v.minutiae[static_cast<std::size_t>(i)];
      xs(i) = static_cast<std::int16_t>(m.x);
      ys(i) = static_cast<std::int16_t>(m.y & 0x3FFF);
      // Whole degrees, counter-clockwise, as the template's minutiae give them.
      as(i) = static_cast<std::int16_t>(iso ? 360 * m.angle / 256 : 2 * (m.angle % 180));
      ks(i) = m.kind;
      qs(i) = m.quality;
    }
    view["minutiae"] = py::make_tuple(x, y, angle, kind, quality);
    py::list extended;
    for (const auto& b : v.extended) extended.append(py::make_tuple(b.type, toBytes(b.data)));
    view["extended_data"] = extended;
    views.append(view);
  }
  return py::make_tuple(tavro::editionName(d.record.edition), tavro::standardName(d.record.edition), views);
}

py::bytes convertTemplate(const py::bytes& data, const std::string& to, int view) {
  tavro::Edition edition{};
  if (!tavro::editionFromName(to, edition))
    throw py::value_error("to must be one of iso2005, iso2011, ansi2004, ansi2009, not " + to);
  const Bytes b = bytesOf(data);
  tavro::StandardEncode out;
  {
    py::gil_scoped_release release;
    out = tavro::convertTemplate(std::span<const std::uint8_t>(b), edition, view);
  }
  if (!out.ok()) throw TavroFailure("cannot be written as " + std::string(tavro::standardName(edition)) + ": " + out.error,
                                    static_cast<std::int32_t>(ReaderOutcome::unknownLayout));
  return toBytes(out.bytes);
}

py::array drawMinutiae(const py::array& image, const ParsedTemplate& t) {
  const tavro::GreyImage img = greyImageOf(image);
  Bytes rgb;
  {
    py::gil_scoped_release release;
    rgb = tavro::drawMinutiae(img, t.read.set);
  }
  py::array_t<std::uint8_t> out({static_cast<py::ssize_t>(img.height), static_cast<py::ssize_t>(img.width),
                                 static_cast<py::ssize_t>(3)});
  std::copy(rgb.begin(), rgb.end(), out.mutable_data());
  return out;
}

// --- Synthetic fingerprints ---------------------------------------------------------------

// A finger's master, made once and kept for its impressions (immutable, shared between threads).
struct PyMaster {
  tavro::synth::MasterFingerprint master;
};

std::shared_ptr<PyMaster> makeMaster(std::uint64_t seed, std::uint32_t finger) {
  auto out = std::make_shared<PyMaster>();
  py::gil_scoped_release release;
  out->master = tavro::synth::makeMaster(seed, finger);
  return out;
}

py::array_t<std::uint8_t> greyArray(int width, int height, const Bytes& pixels) {
  py::array_t<std::uint8_t> out({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
  std::copy(pixels.begin(), pixels.end(), out.mutable_data());
  return out;
}

// Impression `impression` of a master at a size: its grey image and the text of its ground
// truth (the JSON the tool writes beside it).
py::tuple makeImpression(const std::shared_ptr<PyMaster>& master, std::uint32_t impression, int width, int height) {
  tavro::synth::ImpressionSettings settings;
  settings.width = width;
  settings.height = height;
  tavro::synth::Impression imp;
  std::string truth;
  {
    py::gil_scoped_release release;
    imp = tavro::synth::makeImpression(master->master, impression, settings);
    truth = tavro::truthText(imp);
  }
  return py::make_tuple(greyArray(imp.width, imp.height, imp.image), truth);
}

// Minutiae as compareMinutiae takes them, from rows (x, y, angle, kind).
std::vector<tavro::PlacedMinutia> placedFrom(const std::vector<std::tuple<double, double, double, int>>& rows) {
  std::vector<tavro::PlacedMinutia> out;
  out.reserve(rows.size());
  for (const auto& [x, y, angle, kind] : rows) out.push_back({x, y, angle, kind});
  return out;
}

py::dict compareMinutiae(const std::vector<std::tuple<double, double, double, int>>& truth,
                         const std::vector<std::tuple<double, double, double, int>>& found, double distance,
                         double angle) {
  if (!(distance >= 0) || !(angle >= 0)) throw py::value_error("the tolerances must be 0 or more");
  const std::vector<tavro::PlacedMinutia> t = placedFrom(truth), f = placedFrom(found);
  tavro::MinutiaAgreement a;
  {
    py::gil_scoped_release release;
    a = tavro::compareMinutiae(t, f, {distance, angle});
  }
  py::dict out;
  out["truth"] = a.truth;
  out["found"] = a.found;
  out["paired"] = a.paired;
  out["same_kind"] = a.sameKind;
  out["pairs"] = a.pairs;
  return out;
}

py::bytes encodeGreyPng(const py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& image) {
  if (image.ndim() != 2) throw py::value_error("the image must be a 2-D array");
  const int height = static_cast<int>(image.shape(0));
  const int width = static_cast<int>(image.shape(1));
  const Bytes pixels(image.data(), image.data() + image.size());
  Bytes png;
  {
    py::gil_scoped_release release;
    png = tavro::encodeGreyPng(width, height, pixels);
  }
  if (png.empty()) throw py::value_error("the image could not be encoded");
  return toBytes(png);
}

// The singular points the extraction finds in an image, and the class they show (None when
// they show none).
py::tuple singularPoints(const py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& image) {
  if (image.ndim() != 2) throw py::value_error("the image must be a 2-D array");
  tavro::GreyImage img;
  img.height = static_cast<int>(image.shape(0));
  img.width = static_cast<int>(image.shape(1));
  img.pixels.assign(image.data(), image.data() + image.size());
  tavro::DetectedSingularPoints d;
  {
    py::gil_scoped_release release;
    d = tavro::detectSingularPoints(img);
  }
  py::list points;
  for (const tavro::synth::SingularPoint& p : d.points)
    points.append(py::make_tuple(p.kind == tavro::synth::SingularPoint::Kind::core ? "core" : "delta", p.x, p.y));
  const std::optional<tavro::synth::FingerClass> c =
      d.detected ? tavro::classOfSingularPoints(d.points) : std::nullopt;
  return py::make_tuple(tavro::toCode(d.code), points,
                        c ? py::cast(std::string(tavro::synth::className(*c))) : py::none());
}

py::list recordMinutiae(const py::bytes& record) {
  const Bytes bytes = bytesOf(record);
  std::vector<tavro::PlacedMinutia> found;
  std::string error;
  if (!tavro::recordMinutiae(bytes, found, error)) throw py::value_error("not a standard record: " + error);
  py::list out;
  for (const tavro::PlacedMinutia& m : found) out.append(py::make_tuple(m.x, m.y, m.angle, m.kind));
  return out;
}

}  // namespace

PYBIND11_MODULE(_tavro, m) {
  m.doc() = "The compiled core of the tavro package; use the wrappers in tavro instead.";
  m.attr("__version__") = tavro::kLibraryVersion;
  errorType = py::object(py::module_::import("tavro._errors").attr("TavroError")).release();
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const TavroFailure& e) {
      py::object error = py::reinterpret_borrow<py::object>(errorType)(e.what(), e.code);
      PyErr_SetObject(errorType.ptr(), error.ptr());
    }
  });

  py::class_<ParsedTemplate, std::shared_ptr<ParsedTemplate>>(m, "ParsedTemplate")
      .def(py::init(&parse), py::arg("data"))
      .def_property_readonly("data", [](const ParsedTemplate& t) { return toBytes(t.bytes); })
      .def_property_readonly("outcome", [](const ParsedTemplate& t) { return static_cast<int>(t.read.outcome); })
      .def_property_readonly("description", [](const ParsedTemplate& t) {
        return std::string(tavro::outcomeName(t.read.outcome, t.read.set.damaged));
      })
      .def_property_readonly("damaged", [](const ParsedTemplate& t) { return t.read.set.damaged; })
      .def_property_readonly("width", [](const ParsedTemplate& t) { return t.read.set.width; })
      .def_property_readonly("height", [](const ParsedTemplate& t) { return t.read.set.height; })
      .def_property_readonly("count", [](const ParsedTemplate& t) { return t.read.set.count; })
      .def_property_readonly("converted_from", [](const ParsedTemplate& t) {
        return t.convertedFrom ? py::object(py::str(tavro::editionName(*t.convertedFrom))) : py::object(py::none());
      })
      .def("record", &recordOf)
      .def("minutia_columns", &minutiaColumns);

  py::class_<PyGallery>(m, "Gallery")
      .def(py::init<const py::list&, bool, bool>(), py::arg("items"), py::arg("skip_refused"),
           py::arg("compact"))
      .def("__len__", &PyGallery::size)
      .def_property_readonly("compact", &PyGallery::compact)
      .def("refused", &PyGallery::refused)
      .def("memory_bytes", &PyGallery::memoryBytes)
      .def("template_bytes", &PyGallery::templateBytes, py::arg("index"))
      .def("search", &PyGallery::search, py::arg("probe"), py::arg("top"), py::arg("level"), py::arg("rotations"),
           py::arg("threads"))
      .def("scores", &PyGallery::scores, py::arg("probe"), py::arg("level"), py::arg("rotations"), py::arg("threads"));

  py::class_<PyMaster, std::shared_ptr<PyMaster>>(m, "SynthMaster")
      .def_property_readonly("seed", [](const PyMaster& p) { return p.master.seed; })
      .def_property_readonly("finger", [](const PyMaster& p) { return p.master.finger; })
      .def_property_readonly("finger_class", [](const PyMaster& p) { return tavro::synth::className(p.master.fingerClass); })
      .def_property_readonly("ridges", [](const PyMaster& p) {
        return greyArray(p.master.width, p.master.height, p.master.ridges);
      })
      .def_property_readonly("minutiae", [](const PyMaster& p) {
        py::list out;
        for (const tavro::synth::TrueMinutia& t : p.master.minutiae)
          out.append(py::make_tuple(t.x, t.y, t.angle, static_cast<int>(t.kind)));
        return out;
      })
      .def_property_readonly("singular_points", [](const PyMaster& p) {
        py::list out;
        for (const tavro::synth::SingularPoint& s : p.master.singularPoints)
          out.append(py::make_tuple(s.kind == tavro::synth::SingularPoint::Kind::core ? "core" : "delta", s.x, s.y));
        return out;
      });
  m.def("synth_master", &makeMaster, py::arg("seed"), py::arg("finger"));
  m.attr("SYNTH_OUTPUT_VERSION") = tavro::synth::kOutputVersion;
  m.def("synth_impression", &makeImpression, py::arg("master"), py::arg("impression"), py::arg("width"),
        py::arg("height"));
  m.def("compare_minutiae", &compareMinutiae, py::arg("truth"), py::arg("found"), py::arg("distance"),
        py::arg("angle"));
  m.def("record_minutiae", &recordMinutiae, py::arg("record"));
  m.def("encode_grey_png", &encodeGreyPng, py::arg("image"));
  m.def("singular_points", &singularPoints, py::arg("image"));

  m.def("extract", &extract, py::arg("image"));
  m.def("finger_presence", &fingerPresence, py::arg("image"));
  m.attr("NO_FINGER") = tavro::toCode(Status::noFinger);
  m.def("match", &matchTemplates, py::arg("first"), py::arg("second"), py::arg("level"), py::arg("rotations"));
  m.def("load_image", &loadImage, py::arg("path"));
  m.def("read_template_file", &readTemplateFile, py::arg("path"));
  m.def("convert", &convertTemplate, py::arg("data"), py::arg("to"), py::arg("view"));
  m.def("load_template", &loadTemplate, py::arg("path"));
  m.def("looks_like_image", [](const std::string& path) { return tavro::looksLikeImage(path); }, py::arg("path"));
  m.def("draw_minutiae", &drawMinutiae, py::arg("image"), py::arg("template"));
  m.def("security_threshold", [](std::int32_t level) {
    checkLevel(level);
    return tavro::securityThreshold(level);
  }, py::arg("level"));
}
