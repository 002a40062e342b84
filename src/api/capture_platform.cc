// The platform's device enumerator and capture driver.
#include "api/capture.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <setupapi.h>

// The capture driver's close operation, imported by ordinal 13 from tavrodrv.dll.
extern "C" void TavroDriverClose();
#endif

namespace tavro::capture {
namespace {

#if defined(_WIN32)
constexpr DWORD kPropertyBytes = 260;

class SetupApiEnumerator final : public DeviceEnumerator {
 public:
  bool forEachDevice(const std::function<bool(std::string_view)>& visit) const override {
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA device;
    for (DWORD index = 0;; ++index) {
      device.cbSize = sizeof(SP_DEVINFO_DATA);
      if (!SetupDiEnumDeviceInfo(set, index, &device)) break;
      BYTE buffer[kPropertyBytes] = {};
      // A property that cannot be read, or does not fit, counts as no device.
      const bool read = SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr,
                                                          buffer, kPropertyBytes, nullptr);
      const std::string_view property =
          read ? std::string_view(reinterpret_cast<const char*>(buffer), kPropertyBytes) : std::string_view();
      if (visit(property)) break;
    }
    SetupDiDestroyDeviceInfoList(set);
    return true;
  }
};

class TavroDriver final : public CaptureDriver {
 public:
  void close() override { TavroDriverClose(); }
};
#else
// Without the vendor's driver library, closing the driver has nothing to release.
class NoDriver final : public CaptureDriver {
 public:
  void close() override {}
};
#endif

}  // namespace

const DeviceEnumerator& systemDevices() {
#if defined(_WIN32)
  static const SetupApiEnumerator devices;
#else
  static const SysfsUsbEnumerator devices("/sys/bus/usb/devices");
#endif
  return devices;
}

CaptureDriver& systemDriver() {
#if defined(_WIN32)
  static TavroDriver driver;
#else
  static NoDriver driver;
#endif
  return driver;
}

}  // namespace tavro::capture
