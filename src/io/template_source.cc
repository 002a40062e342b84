/*
 * Turns a path into template bytes. The path's status is settled first, then the file is looked at
 * as an image and extracted if it is one, and otherwise it is read as a template file. Each
 * failure goes through one lambda, so a failed load comes back with a reason and no bytes, while
 * the image fields filled in before the failure are kept.
 */
#include "io/template_source.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "io/extraction.h"
#include "io/image_io.h"

namespace tavro::io {

namespace fs = std::filesystem;

LoadedTemplate loadTemplate(const std::string& path, ImageProbe probe) {
  using Failure = LoadedTemplate::Failure;
  LoadedTemplate out;
  // Because `out` is captured by reference, a plain return of it would copy; the move empties it,
  // so a call must be the last use of `out`.
  auto fail = [&out](Failure failure, std::string error) {
    out.failure = failure;
    out.error = std::move(error);
    out.bytes.clear();
    return std::move(out);
  };
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Tested before `ec`, which may be set for a missing path as well and would then hide this case
  // behind the system's message.
  if (status.type() == fs::file_type::not_found) return fail(Failure::noFile, "no such file");
  if (ec) return fail(Failure::path, ec.message());
  if (fs::is_directory(status)) return fail(Failure::folder, "a folder, not a file");

  // Bytes taken from a pipe by the image check could not be read again as a template, so
  // regularFiles keeps the check away from it.
  const bool looked = probe == ImageProbe::everyFile || fs::is_regular_file(status);
  if (looked && looksLikeImage(path)) {
    out.fromImage = true;
    GreyImage img;
    std::string error;
    if (!readImage(path, img, error)) return fail(Failure::image, std::move(error));
    out.imageWidth = img.width;
    out.imageHeight = img.height;
    const auto start = std::chrono::steady_clock::now();
    ExtractedRecord extracted = extractRecord(img);
    out.extractionSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Stored before the check so that a failed extraction also reports its code and time.
    out.extractionCode = extracted.code;
    if (extracted.code != Status::ok)
      return fail(Failure::extraction, extractionError(extracted.code));
    out.bytes = std::move(extracted.record);
    return out;
  }
  out.fileRead = readTemplateFile(path.c_str(), out.bytes);
  // Saved at once, since building the message below may change errno.
  const int openError = errno;
  if (out.fileRead.refusal == FileRefusal::cannotOpen || out.fileRead.refusal == FileRefusal::cannotRead)
    return fail(Failure::templateFile, describeRefusal(out.fileRead) + ": " + std::strerror(openError));
  if (!out.fileRead.ok()) return fail(Failure::templateFile, describeRefusal(out.fileRead));
  return out;
}

}  // namespace tavro::io
