// The capture-device connection: whether a supported fingerprint reader is attached, and the
// connection flag that the exports share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavro::capture {

// The connection handle, and the flag's value while connected.
inline constexpr std::int32_t kConnected = 665;

// The two accepted readers, as they appear in a Windows hardware identifier: different vendors,
// the same product.
struct AcceptedDevice {
  const char* vendor;
  const char* product;
};
inline constexpr AcceptedDevice kAcceptedDevices[2] = {{"VID_2F0A", "PID_0C21"},
                                                       {"VID_3B1E", "PID_0C21"}};

// The present devices of the system, one hardware-identifier property each: a list of
// null-terminated strings, of which the probe reads the first only.
class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // False when the device set cannot be obtained. Otherwise calls `visit` with each device's
  // property (empty when it cannot be read) until `visit` returns true.
  virtual bool forEachDevice(const std::function<bool(std::string_view)>& visit) const = 0;
};

// The capture driver's close operation.
class CaptureDriver {
 public:
  virtual ~CaptureDriver() = default;
  virtual void close() = 0;
};

// Whether a property's first string names an accepted device (two case-sensitive substring
// searches for one pair).
[[nodiscard]] bool isAcceptedHardwareId(std::string_view property);

// 1 when an accepted device is present, 0 when none is, -1 when the set cannot be obtained.
[[nodiscard]] int probeCaptureDevice(const DeviceEnumerator& devices);

// Connect: the flag goes to 0, then to 665 when an accepted device is present; returns the flag.
std::int32_t connectCaptureDriver(const DeviceEnumerator& devices);
// Disconnect: on the connected -> not connected transition only, the driver's close is called.
void disconnectCaptureDriver(CaptureDriver& driver);
// The connection flag (0 at load).
[[nodiscard]] std::int32_t connectionFlag();

// USB devices under a sysfs root (normally /sys/bus/usb/devices), their idVendor and idProduct
// presented as "USB\VID_XXXX&PID_XXXX".
class SysfsUsbEnumerator final : public DeviceEnumerator {
 public:
  explicit SysfsUsbEnumerator(std::string root) : root_(std::move(root)) {}
  bool forEachDevice(const std::function<bool(std::string_view)>& visit) const override;

 private:
  std::string root_;
};

// The platform's own device enumerator and capture driver, as the exports use them.
const DeviceEnumerator& systemDevices();
CaptureDriver& systemDriver();

}  // namespace tavro::capture
