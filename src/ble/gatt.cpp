/*
 * Recognises the vendor services and data characteristics the layer looks for, and turns BlueZ
 * property flag names into declaration bits. It also orders and prints characteristics, and reads
 * the pairing flag and battery byte from an advertisement's manufacturer data. The service list
 * picks the byte layout, and the first matching company identifier picks which manufacturer record
 * is read.
 */
#include "ble/gatt.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "ble/log_targets.hpp"
#include "base/log.hpp"

namespace rdz::ble {

// Names are compared exactly, so a flag in another case or spelling yields 0 and sets no bit.
std::uint8_t property_bit(std::string_view f) {
  if (f == "broadcast") return prop::BROADCAST;
  if (f == "read") return prop::READ;
  if (f == "write-without-response") return prop::WRITE_WITHOUT_RESPONSE;
  if (f == "write") return prop::WRITE;
  if (f == "notify") return prop::NOTIFY;
  if (f == "indicate") return prop::INDICATE;
  if (f == "authenticated-signed-writes") return prop::AUTHENTICATED_SIGNED_WRITES;
  if (f == "extended-properties") return prop::EXTENDED_PROPERTIES;
  return 0;
}

bool is_vendor_service(std::string_view uuid) {
  // This is an exact text match, so only the lower-case hyphenated form of a UUID is found.
  return std::find(VENDOR_SERVICE_UUIDS.begin(), VENDOR_SERVICE_UUIDS.end(), uuid) !=
         VENDOR_SERVICE_UUIDS.end();
}

bool is_vendor_data(std::string_view uuid) {
  return std::find(VENDOR_DATA_UUIDS.begin(), VENDOR_DATA_UUIDS.end(), uuid) != VENDOR_DATA_UUIDS.end();
}

bool Characteristic::operator<(const Characteristic& o) const {
  // The order is lexicographic over all four fields, so path breaks ties when the other three are
  // equal.
  return std::tie(uuid, service_uuid, properties, path) <
         std::tie(o.uuid, o.service_uuid, o.properties, o.path);
}

std::string debug_form(const Characteristic& c) {
  return fmt::format("Characteristic {{ uuid: {}, service_uuid: {}, properties: {:#04x} }}", c.uuid,
                     c.service_uuid, c.properties);
}

Advertised decode_manufacturer_data(const std::vector<std::string>& services,
                                    const std::map<std::uint16_t, std::vector<std::uint8_t>>& data) {
  const auto has = [&](std::string_view u) {
    return std::find(services.begin(), services.end(), u) != services.end();
  };
  const bool is_tlvn = has(TALVENN_SERVICE_UUID);
  const bool is_pirelo = has(PIRELO_SERVICE_UUID);
  if (!is_tlvn && !is_pirelo) return {};
  RDZ_WARN(kLibTarget, "is_tlvn: {}, is_pirelo: {}", is_tlvn, is_pirelo);
  const std::vector<std::uint8_t>* d = nullptr;
  // The identifiers are tried in COMPANY_IDS order, and the first one present in the map is used.
  for (std::uint16_t company : COMPANY_IDS) {
    auto it = data.find(company);
    if (it != data.end()) {
      d = &it->second;
      break;
    }
  }
  if (d == nullptr) {
    RDZ_WARN(kLibTarget, "No manufacturer data found.");
    return {};
  }
  // If both services are listed, the Talvenn layout wins. Data too short for its layout gives
  // {false, 0}.
  if (is_tlvn) {
    // For example, Talvenn data {0x5A, 0x01} gives pairing mode with battery 90; Pirelo reads
    // bytes 6 and 7 instead.
    if (d->size() >= 2) return {(*d)[1] == 1, (*d)[0]};
    return {};
  }
  if (d->size() >= 8) return {(*d)[7] == 1, (*d)[6]};
  return {};
}

}  // namespace rdz::ble
