/*
 * Decides whether a supported reader is attached and keeps the answer in one atomic flag.
 * Connecting resets the flag, passes the enumerator's devices to a callback and sets the flag at
 * the first accepted identifier; disconnecting clears it and closes the driver. The sysfs
 * enumerator builds its identifiers in the Windows form, so one matcher serves both platforms.
 */
#include "api/capture.h"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>

namespace tavro::capture {
namespace {

// The only state shared between calls.
std::atomic<std::int32_t> gConnection{0};

// A file that cannot be opened yields an empty string, which isHex4 then rejects. Upper-casing
// matters because the accepted identifiers are matched case-sensitively.
std::string readHexFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string value;
  in >> value;
  for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return value;
}

bool isHex4(const std::string& s) {
  if (s.size() != 4) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

bool isAcceptedHardwareId(std::string_view property) {
  const std::string_view first = property.substr(0, property.find('\0'));
  for (const AcceptedDevice& d : kAcceptedDevices)
    if (first.find(d.vendor) != std::string_view::npos &&
        first.find(d.product) != std::string_view::npos)
      return true;
  return false;
}

int probeCaptureDevice(const DeviceEnumerator& devices) {
  bool found = false;
  if (!devices.forEachDevice([&](std::string_view property) {
        found = isAcceptedHardwareId(property);
        return found;
      }))
    return -1;
  return found ? 1 : 0;
}

std::int32_t connectCaptureDriver(const DeviceEnumerator& devices) {
  // Resetting first means that a failed or throwing probe leaves the flag at 0, not at an earlier
  // connection's value.
  gConnection.store(0);
  if (probeCaptureDevice(devices) == 1) gConnection.store(kConnected);
  return gConnection.load();
}

void disconnectCaptureDriver(CaptureDriver& driver) {
  std::int32_t expected = kConnected;
  if (gConnection.load() == 0) return;
  // Only the transition closes the driver, once.
  if (gConnection.compare_exchange_strong(expected, 0)) driver.close();
}

std::int32_t connectionFlag() { return gConnection.load(); }

bool SysfsUsbEnumerator::forEachDevice(const std::function<bool(std::string_view)>& visit) const {
  std::error_code ec;
  std::filesystem::directory_iterator it(root_, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    const std::string vendor = readHexFile(entry.path() / "idVendor");
    const std::string product = readHexFile(entry.path() / "idProduct");
    if (!isHex4(vendor) || !isHex4(product)) continue;  // not a device (an interface, a hub port)
    const std::string id = "USB\\VID_" + vendor + "&PID_" + product;
    // For 2f0a and 0c21 the text is USB\VID_2F0A&PID_0C21, ended by the null at which
    // isAcceptedHardwareId cuts.
    const std::string property = id + '\0';
    if (visit(property)) break;
  }
  return true;
}

}  // namespace tavro::capture
