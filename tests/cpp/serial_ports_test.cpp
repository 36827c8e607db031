/*
 * Checks serial-port listing against a throwaway sysfs tree that FakeSysfs builds under the temp
 * directory. Each fake port gets a class/tty entry whose relative "device" symlink points into a
 * devices tree, with USB ids and strings stored as newline-ended text files. The tests expect
 * enumerate_ports to keep entries that have a device link and sort them by port name, and
 * list_serial_ports to keep only the USB ones. They also fix the JSON and debug-string forms and
 * the logging for empty and failed listings.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "log_capture.hpp"
#include "serial/ports.hpp"

namespace fs = std::filesystem;
using rdz::serial::PortKind;
using rdz::serial::PortRecord;

namespace {

// A fake sysfs: class/tty entries link into a device tree the way the kernel's do.
class FakeSysfs {
 public:
  FakeSysfs() {
    // The pid plus a per-process counter gives each FakeSysfs its own root, so trees from several
    // fixtures or test processes never collide.
    root_ = fs::temp_directory_path() / ("rdz-sysfs-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    // class/tty must exist before add_tty or virtual_tty create entries under it; bus/pnp is the
    // target that pnp() links a device's subsystem to.
    fs::create_directories(root_ / "class" / "tty");
    fs::create_directories(root_ / "bus" / "usb");
    fs::create_directories(root_ / "bus" / "pci");
    fs::create_directories(root_ / "bus" / "pnp");
  }
  // remove_all deletes the whole tree, symlinks included, when the test's fixture goes out of
  // scope.
  ~FakeSysfs() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

  // A USB adapter: devices/.../usbN/N-1 holds the ids, the tty hangs below its interface.
  void usb(const std::string& tty, int bus, const char* vid, const char* pid,
           const char* serial = nullptr, const char* manufacturer = nullptr,
           const char* product = nullptr) {
    // For bus 2 this gives devices/pci0000:00/0000:00:14.0/usb2/2-1. Two calls with one bus number
    // would share this directory and overwrite each other's id files, so the tests give each
    // adapter its own bus.
    fs::path dev = root_ / "devices/pci0000:00/0000:00:14.0" / fmt::format("usb{}", bus) /
                   fmt::format("{}-1", bus);
    fs::create_directories(dev);
    write(dev / "idVendor", vid);
    write(dev / "idProduct", pid);
    // An omitted string leaves no file at all; the test expects such a field to come back without
    // a value, as serial_number does for ttyACM0.
    if (serial) write(dev / "serial", serial);
    if (manufacturer) write(dev / "manufacturer", manufacturer);
    if (product) write(dev / "product", product);
    // The tty sits under the interface directory 2-1:1.0, below the directory holding idVendor and
    // idProduct, so the ids are found only by looking above the linked directory.
    fs::path iface = dev / fmt::format("{}-1:1.0", bus);
    fs::create_directories(iface / tty);
    add_tty(tty, iface / tty);
  }
  void pnp(const std::string& tty) {
    fs::path dev = root_ / "devices/pnp0/00:01";
    fs::create_directories(dev);
    // The subsystem link into bus/pnp is all that marks this device; the test expects its tty,
    // ttyS0, to be listed with kind Unknown.
    fs::create_directory_symlink(root_ / "bus" / "pnp", dev / "subsystem");
    add_tty(tty, dev);
  }
  // A virtual tty has a class entry but no device link; the expected count of four shows that such
  // entries are not listed.
  void virtual_tty(const std::string& tty) { fs::create_directories(root_ / "class/tty" / tty); }

 private:
  void add_tty(const std::string& tty, const fs::path& device) {
    fs::path entry = root_ / "class/tty" / tty;
    fs::create_directories(entry);
    // The target is made relative to the entry directory because a relative symlink resolves from
    // the directory that holds it.
    fs::create_directory_symlink(fs::relative(device, entry), entry / "device");
  }
  // Values end in a newline as sysfs attributes do, so the reader must trim it; for example
  // "0403\n" is expected to parse to 0x0403.
  static void write(const fs::path& p, const char* text) { std::ofstream(p) << text << "\n"; }

  static inline int counter_ = 0;
  fs::path root_;
};

}  // namespace

TEST(SerialPorts, ListsUsbAdaptersWithTheirIds) {
  FakeSysfs sys;
  sys.usb("ttyUSB0", 1, "0403", "6015", "A10K", "Adapter Maker", "USB Serial Adapter");
  sys.usb("ttyACM0", 2, "067b", "2303");
  sys.usb("ttyUSB1", 3, "0403", "6010");
  sys.pnp("ttyS0");
  sys.virtual_tty("tty0");
  sys.virtual_tty("ptmx");

  // Four of six entries remain, sorted by name: ttyACM0, ttyS0, ttyUSB0, ttyUSB1. That is why
  // index 1 is ttyS0 even though it was created fourth.
  auto all = rdz::serial::enumerate_ports(sys.root());
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].port_name, "/dev/ttyS0");
  EXPECT_EQ(all[1].kind, PortKind::Unknown);

  // The USB-only list drops ttyS0, so ttyUSB0 moves to index 1.
  auto usb = rdz::serial::list_serial_ports(sys.root());
  ASSERT_EQ(usb.size(), 3u);
  // Field order: port name, kind, vendor id, product id, serial number, manufacturer, product.
  PortRecord adapter{"/dev/ttyUSB0", PortKind::Usb, 0x0403, 0x6015, "A10K", "Adapter Maker", "USB Serial Adapter"};
  EXPECT_EQ(usb[1], adapter);
  EXPECT_EQ(usb[0].port_name, "/dev/ttyACM0");
  // The lowercase hex text "067b" is expected to parse to 0x067B.
  EXPECT_EQ(usb[0].vendor_id, 0x067B);
  EXPECT_EQ(usb[0].product_id, 0x2303);
  EXPECT_FALSE(usb[0].serial_number.has_value());
  EXPECT_EQ(usb[2].product_id, 0x6010);

  // Only port_name is serialized, in list order.
  EXPECT_EQ(rdz::serial::port_names_json(usb),
            R"([{"port_name":"/dev/ttyACM0"},{"port_name":"/dev/ttyUSB0"},{"port_name":"/dev/ttyUSB1"}])");
  // Ids print as four hex digits and present optional strings as Some("...").
  EXPECT_EQ(rdz::serial::debug_string(adapter),
            "PortRecord { port_name: \"/dev/ttyUSB0\", kind: USB, vid: 0x0403, pid: 0x6015, "
            "serial_number: Some(\"A10K\"), manufacturer: Some(\"Adapter Maker\"), product: "
            "Some(\"USB Serial Adapter\") }");
}

TEST(SerialPorts, NoPortsAndFailedEnumerationGiveAnEmptyList) {
  auto& capture = rdz::testing::LogCapture::instance();
  FakeSysfs sys;
  sys.virtual_tty("tty0");
  // Unless the capture is the installed log sink, no records would reach it and the counts below
  // would be meaningless.
  ASSERT_TRUE(capture.installed());
  capture.start();
  EXPECT_TRUE(rdz::serial::list_serial_ports(sys.root()).empty());
  EXPECT_TRUE(rdz::serial::list_serial_ports(sys.root() / "missing").empty());
  auto debug = capture.messages(rdz::log::Level::Debug);
  auto info = capture.messages(rdz::log::Level::Info);
  capture.stop();
  // There is exactly one Debug record: the empty listing logs its list, while the call on the
  // missing root logs only the Info error and still returns an empty list.
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], "usb ports: []");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].rfind("Error getting available ports: ", 0), 0u) << info[0];
  // An empty list serializes as "[]".
  EXPECT_EQ(rdz::serial::port_names_json({}), "[]");
}

TEST(SerialPorts, JsonEscapesNames) {
  PortRecord odd;
  odd.port_name = "COM\"3\\x\n";
  EXPECT_EQ(rdz::serial::port_names_json({odd, odd}),
            R"([{"port_name":"COM\"3\\x\n"},{"port_name":"COM\"3\\x\n"}])");
}
