#pragma once
// The services and characteristics the layer looks for, and the property
// bits of a characteristic declaration.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rdz::ble {

inline constexpr std::string_view TALVENN_SERVICE_UUID = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9";
inline constexpr std::string_view PIRELO_SERVICE_UUID = "4de50001-a20c-ae01-bf63-0242ac130002";

inline constexpr std::array<std::string_view, 4> VENDOR_SERVICE_UUIDS = {
    TALVENN_SERVICE_UUID,
    "4de5a20c-0001-ae0b-bf63-0242ac130002",
    "4de50001-a20c-ae0c-bf63-0242ac130002",
    PIRELO_SERVICE_UUID,
};
// Row i is the data characteristic of VENDOR_SERVICE_UUIDS[i].
inline constexpr std::array<std::string_view, 4> VENDOR_DATA_UUIDS = {
    "0d740003-d26f-4dbb-95e8-a4f5c55c57a9",
    "4de5a20c-0003-ae0b-bf63-0242ac130002",
    "4de50003-a20c-ae0c-bf63-0242ac130002",
    "4de50003-a20c-ae01-bf63-0242ac130002",
};

inline constexpr std::uint16_t BATTERY_LEVEL = 0x2A19;
inline constexpr std::uint16_t MANUFACTURER_NAME = 0x2A29;
inline constexpr std::uint16_t MODEL_NUMBER = 0x2A24;
inline constexpr std::uint16_t SERIAL_NUMBER = 0x2A25;
inline constexpr std::uint16_t HARDWARE_REVISION = 0x2A27;
inline constexpr std::uint16_t FIRMWARE_REVISION = 0x2A26;

// Company identifiers of the manufacturer data, in lookup order.
inline constexpr std::array<std::uint16_t, 2> COMPANY_IDS = {0x4556, 0x5645};

namespace prop {
inline constexpr std::uint8_t BROADCAST = 0x01, READ = 0x02, WRITE_WITHOUT_RESPONSE = 0x04,
                              WRITE = 0x08, NOTIFY = 0x10, INDICATE = 0x20,
                              AUTHENTICATED_SIGNED_WRITES = 0x40, EXTENDED_PROPERTIES = 0x80;
}
// BlueZ's flag names of the bits above; other flags map to 0.
std::uint8_t property_bit(std::string_view bluez_flag);

bool is_vendor_service(std::string_view uuid);
bool is_vendor_data(std::string_view uuid);

// One characteristic of a connected peripheral. Sets are ordered by UUID,
// then service UUID, then bits.
struct Characteristic {
  std::string uuid;
  std::string service_uuid;
  std::uint8_t properties = 0;
  std::string path;  // the BlueZ object, not part of the order
  bool operator<(const Characteristic& o) const;
};
std::string debug_form(const Characteristic& c);

struct Advertised {
  bool is_in_pairing_mode = false;
  std::uint8_t battery_level = 0;
};
// Reads the pairing flag and battery byte by the family the service list
// marks. Logs the records of the decoding (target ble::lib).
Advertised decode_manufacturer_data(const std::vector<std::string>& services,
                                    const std::map<std::uint16_t, std::vector<std::uint8_t>>& data);

}  // namespace rdz::ble
