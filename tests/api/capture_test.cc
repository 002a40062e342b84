// The capture-device connection with a fake device set and a fake driver, and the sysfs layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/capture.h"
#include "tavroapi.h"

namespace tavro::capture {
namespace {

namespace fs = std::filesystem;

// Exercises connecting to and disconnecting from a capture device without hardware: one fake
// supplies device identifier strings, the other counts closes. The connection flag outlives a
// single test, so the fixture resets it before and after each one by connecting against an empty
// device set. The sysfs test builds a small device tree in a temporary folder and reads it through
// the real enumerator. The last test calls the exports against whatever the machine has.
class FakeDevices final : public DeviceEnumerator {
 public:
  // False means the enumeration itself failed; a visitor that stops it early still gets true. That
  // is how the probe tells a failure, -1, from no device, 0.
  bool forEachDevice(const std::function<bool(std::string_view)>& visit) const override {
    if (fails) return false;
    for (const std::string& p : properties)
      if (visit(p)) break;
    return true;
  }
  std::vector<std::string> properties;
  bool fails = false;
};

class FakeDriver final : public CaptureDriver {
 public:
  void close() override { ++closes; }
  int closes = 0;
};

// The terminators are appended as characters because a string built from one literal would end at
// its first NUL.
const std::string kReader = std::string("USB\\VID_2F0A&PID_0C21&REV_0100") + '\0' + "USB\\VID_2F0A" + '\0';
const std::string kOtherReader = std::string("USB\\VID_3B1E&PID_0C21") + '\0';

// Every test starts and ends disconnected.
struct Connection : ::testing::Test {
  void SetUp() override {
    FakeDevices none;
    connectCaptureDriver(none);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(Connection, NoDeviceGivesZeroAndNoClose) {
  FakeDevices devices;
  // The empty property has no terminator at all, so the probe must cope without one.
  devices.properties = {std::string("PCI\\VEN_8086&DEV_1234") + '\0', ""};
  FakeDriver driver;
  EXPECT_EQ(connectCaptureDriver(devices), 0);
  disconnectCaptureDriver(driver);
  EXPECT_EQ(driver.closes, 0);
}

TEST_F(Connection, TwiceConnectedClosesOnce) {
  FakeDevices devices;
  devices.properties = {std::string("ACPI\\PNP0A03") + '\0', kReader};
  FakeDriver driver;
  EXPECT_EQ(connectCaptureDriver(devices), kConnected);
  // A second connect does not count up: one disconnect ends the connection, and the next finds 0
  // and closes nothing.
  EXPECT_EQ(connectCaptureDriver(devices), kConnected);
  disconnectCaptureDriver(driver);
  disconnectCaptureDriver(driver);
  EXPECT_EQ(driver.closes, 1);
  EXPECT_EQ(connectionFlag(), 0);
  devices.properties = {kOtherReader};
  EXPECT_EQ(connectCaptureDriver(devices), kConnected);
}

TEST_F(Connection, OnlyTheFirstStringCountsAndCaseMatters) {
  FakeDevices devices;
  // Each entry misses in one way: the identifier is in the second string, in lower case, has
  // product 0C22, or is split over two strings.
  devices.properties = {std::string("USB\\ROOT_HUB") + '\0' + "USB\\VID_2F0A&PID_0C21" + '\0',
                        std::string("usb\\vid_2f0a&pid_0c21") + '\0',
                        std::string("USB\\VID_2F0A&PID_0C22") + '\0',
                        std::string("USB\\VID_3B1E") + '\0' + "PID_0C21" + '\0'};
  EXPECT_EQ(probeCaptureDevice(devices), 0);
  EXPECT_EQ(connectCaptureDriver(devices), 0);
}

TEST_F(Connection, UnpluggedStaysConnectedAndFailuresGiveZero) {
  FakeDevices devices;
  devices.properties = {kReader};
  FakeDriver driver;
  ASSERT_EQ(connectCaptureDriver(devices), kConnected);
  devices.properties.clear();  // unplugged
  // The flag keeps the result of the last connect and does not look at the devices again.
  EXPECT_EQ(connectionFlag(), kConnected);
  disconnectCaptureDriver(driver);
  EXPECT_EQ(driver.closes, 1);
  devices.fails = true;
  // The probe reports a failed enumeration as -1; connect folds it into 0, the same as no device.
  EXPECT_EQ(probeCaptureDevice(devices), -1);
  EXPECT_EQ(connectCaptureDriver(devices), 0);
}

TEST(SysfsUsbEnumerator, FakeTree) {
  std::string pattern = (fs::temp_directory_path() / "tavro-sysfs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  auto device = [&](const char* name, const char* vendor, const char* product) {
    fs::create_directories(root / name);
    if (vendor) std::ofstream(root / name / "idVendor") << vendor << "\n";
    if (product) std::ofstream(root / name / "idProduct") << product << "\n";
  };
  device("usb1", "1d6b", "0002");
  device("1-1:1.0", nullptr, nullptr);  // an interface: no identifiers
  std::vector<std::string> seen;
  const SysfsUsbEnumerator devices(root.string());
  // Returning false keeps the enumeration going, so seen would also catch a visit for the
  // interface folder.
  ASSERT_TRUE(devices.forEachDevice([&](std::string_view p) {
    seen.emplace_back(p.substr(0, p.find('\0')));
    return false;
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"USB\\VID_1D6B&PID_0002"});
  EXPECT_EQ(probeCaptureDevice(devices), 0);
  device("1-2", "2f0a", "0c21");  // lower case in sysfs, upper case in the identifier
  EXPECT_EQ(probeCaptureDevice(devices), 1);
  EXPECT_EQ(probeCaptureDevice(SysfsUsbEnumerator((root / "missing").string())), -1);
  fs::remove_all(root);
}

TEST(CaptureExports, ConnectAndDisconnect) {
  // This machine's own devices: whatever is attached, connect answers 665 or 0 and disconnect
  // returns to 0.
  const std::int32_t handle = FP_ConnectCaptureDriver(0);
  EXPECT_TRUE(handle == 0 || handle == TAVRO_CONNECTION_HANDLE);
  FP_DisconnectCaptureDriver(0);
  FP_DisconnectCaptureDriver(0);
}

}  // namespace
}  // namespace tavro::capture
