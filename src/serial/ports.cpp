/*
 * Lists serial ports from a Linux sysfs tree under a root that can be chosen. Each class/tty entry
 * whose device link resolves is classified by walking up its device directories to a USB device
 * with vendor and product ids, or to a PCI or Bluetooth subsystem. list_serial_ports keeps only
 * the USB records and turns a read failure into an empty list and a log line. debug_string and
 * port_names_json format records for log lines and as JSON.
 */
#include "serial/ports.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/os_error.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace rdz::serial {

namespace fs = std::filesystem;
using base::append_json_string;

namespace {

constexpr const char* kTarget = log::kSerialPortTarget;

// Only the first line is read, with trailing newlines, carriage returns and spaces cut. A missing
// file gives nullopt; an empty file gives an empty string.
std::optional<std::string> read_attr(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

std::optional<std::uint16_t> read_hex16(const fs::path& file) {
  auto text = read_attr(file);
  // At most 4 hex digits are accepted, so the value always fits in 16 bits and the cast never
  // truncates; for example, "1a2b" gives 6699. Five digits, an empty text or any non-hex character
  // gives nullopt.
  if (!text || text->empty() || text->size() > 4) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : *text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

std::string subsystem_of(const fs::path& dir) {
  std::error_code ec;
  // subsystem is a symlink whose last component names the subsystem, for example a link ending in
  // "bus/usb" gives "usb". An unreadable link gives an empty string.
  fs::path link = fs::read_symlink(dir / "subsystem", ec);
  return ec ? std::string() : link.filename().string();
}

bool inside(const fs::path& path, const fs::path& root) {
  // Compares whole path components, so "/sys/a" is inside "/sys" but "/sysfs" is not.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// Walks up from the tty's device to the USB device that carries idVendor and
// idProduct, or to a PCI or Bluetooth parent, never above the sysfs root.
PortRecord describe(const std::string& name, const fs::path& device, const fs::path& root) {
  PortRecord record;
  record.port_name = "/dev/" + name;
  // The root itself is never examined: the walk ends on reaching it or on leaving it.
  for (fs::path dir = device; inside(dir, root) && dir != root; dir = dir.parent_path()) {
    auto vid = read_hex16(dir / "idVendor");
    auto pid = read_hex16(dir / "idProduct");
    // Both ids are needed; a directory with only one of them makes the walk go on upward.
    if (vid && pid) {
      record.kind = PortKind::Usb;
      record.vendor_id = *vid;
      record.product_id = *pid;
      record.serial_number = read_attr(dir / "serial");
      record.manufacturer = read_attr(dir / "manufacturer");
      record.product = read_attr(dir / "product");
      return record;
    }
    std::string subsystem = subsystem_of(dir);
    if (subsystem == "pci") {
      record.kind = PortKind::Pci;
      return record;
    }
    if (subsystem == "bluetooth") {
      record.kind = PortKind::Bluetooth;
      return record;
    }
    // This ends the walk at a path whose parent is itself, such as "/".
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
  }
  return record;
}

std::string optional_debug(const std::optional<std::string>& text) {
  // {:?} is fmt's debug form, which quotes and escapes the text.
  return text ? fmt::format("Some({:?})", *text) : std::string("None");
}

}  // namespace

const char* to_string(PortKind kind) {
  switch (kind) {
    case PortKind::Usb: return "USB";
    case PortKind::Pci: return "PCI";
    case PortKind::Bluetooth: return "Bluetooth";
    case PortKind::Unknown: break;
  }
  return "Unknown";
}

std::string debug_string(const PortRecord& r) {
  if (r.kind != PortKind::Usb)
    return fmt::format("PortRecord {{ port_name: {:?}, kind: {} }}", r.port_name, to_string(r.kind));
  return fmt::format(
      "PortRecord {{ port_name: {:?}, kind: USB, vid: 0x{:04x}, pid: 0x{:04x}, serial_number: {}, "
      "manufacturer: {}, product: {} }}",
      r.port_name, r.vendor_id, r.product_id, optional_debug(r.serial_number),
      optional_debug(r.manufacturer), optional_debug(r.product));
}

std::string debug_string(const std::vector<PortRecord>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(records[i]);
  }
  return out + "]";
}

std::string sysfs_root(const char* setting) {
  // A null or empty setting gives "/sys".
  return setting != nullptr && *setting != '\0' ? std::string(setting) : std::string("/sys");
}

std::vector<PortRecord> enumerate_ports(const std::string& sysfs_root) {
  std::error_code ec;
  // The root is made canonical so inside() can compare it with the canonical device paths; if that
  // fails, the root is used as given.
  fs::path root = fs::weakly_canonical(fs::path(sysfs_root), ec);
  if (ec) root = fs::path(sysfs_root);
  fs::path class_dir = root / "class" / "tty";
  fs::directory_iterator it(class_dir, ec);
  if (ec) throw Error(fmt::format("cannot read {}: {}", class_dir.string(), base::error_words(ec)));

  std::vector<std::string> names;
  // Incrementing with an error code makes a failure partway through the listing throw instead of
  // ending the loop early.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error(fmt::format("cannot read {}: {}", class_dir.string(), base::error_words(ec)));
    names.push_back(it->path().filename().string());
  }
  // Sorting makes the output order follow the names, not the directory's order.
  std::sort(names.begin(), names.end());

  std::vector<PortRecord> ports;
  for (const auto& name : names) {
    // Virtual terminals, ptys and consoles have no backing device.
    fs::path device = fs::canonical(class_dir / name / "device", ec);
    if (ec) continue;
    // A plain 8250 slot with no hardware behind it reports no I/O port type.
    if (subsystem_of(device) == "serial8250" || subsystem_of(device) == "platform") {
      auto type = read_attr(class_dir / name / "type");
      if (type && *type == "0") continue;
    }
    ports.push_back(describe(name, device, root));
  }
  return ports;
}

std::vector<PortRecord> list_serial_ports(const std::string& sysfs_root) {
  std::vector<PortRecord> all;
  try {
    all = enumerate_ports(sysfs_root);
  } catch (const Error& e) {
    // The exception stops here, so callers of this function never see it.
    RDZ_INFO(kTarget, "Error getting available ports: Error {{ kind: Unknown, description: {:?} }}",
             e.message());
    return {};
  }
  std::vector<PortRecord> usb;
  for (const auto& record : all) {
    RDZ_TRACE(kTarget, "port: {}", debug_string(record));
    if (record.kind == PortKind::Usb) usb.push_back(record);
  }
  RDZ_DEBUG(kTarget, "usb ports: {}", debug_string(usb));
  return usb;
}

std::string port_names_json(const std::vector<PortRecord>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out.push_back(',');
    // Only port_name goes out, escaped by append_json_string; an empty list gives "[]".
    out += "{\"port_name\":";
    append_json_string(out, records[i].port_name);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace rdz::serial
