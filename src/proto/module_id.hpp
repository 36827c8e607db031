#pragma once
// Module numbers of the decodable families, and the table that picks a
// frame's envelope from its family, source and destination.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "proto/msg_type.hpp"
#include "proto/parsed_message.hpp"
#include "proto/wire.hpp"

namespace rdz::proto {

enum class OrvexModuleId : std::uint8_t {
  Mcu = 1,
  Mtr = 2,
  App = 3,
  MtrSlave,  // 10 to 253: a motor board addressed by its RS-485 slave id
};
enum class WendleModuleId : std::uint8_t { Mcu = 0, Ble = 1, App = 2 };
enum class PaskoModuleId : std::uint8_t { App = 1, Dongle = 2, Sensor = 3 };

// None for an invalid number.
std::optional<OrvexModuleId> orvex_module_id(std::uint8_t number);
std::optional<WendleModuleId> wendle_module_id(std::uint8_t number);
std::optional<PaskoModuleId> pasko_module_id(std::uint8_t number);

// The error of one frame inside the parser: logged and dropped there.
struct ParserError {
  enum class Kind : std::uint8_t {
    UnknownProtoType = 0,
    UnsupportedHeaderVersion = 1,
    UnsupportedPayloadVersion = 2,  // declared only
    InvalidSourceModule = 3,
    InvalidDestinationModule = 4,
    InvalidModule = 5,
    DecodingError = 6,
    JsonError = 7,
  };
  Kind kind = Kind::UnknownProtoType;
  MsgType family = MsgType::Talvenn;
  // Header or payload version, or a module number; `second` only for InvalidModule.
  std::uint8_t first = 0;
  std::uint8_t second = 0;
  std::optional<DecodeError> decode;  // DecodingError
  std::optional<JsonError> json;      // JsonError

  static ParserError make(Kind kind, MsgType family = MsgType::Talvenn, std::uint8_t first = 0,
                          std::uint8_t second = 0) {
    ParserError p;
    p.kind = kind;
    p.family = family;
    p.first = first;
    p.second = second;
    return p;
  }
  static ParserError unknown_proto_type(MsgType f) { return make(Kind::UnknownProtoType, f); }
  static ParserError unsupported_header_version(MsgType f, std::uint8_t v) {
    return make(Kind::UnsupportedHeaderVersion, f, v);
  }
  static ParserError invalid_source(MsgType f, std::uint8_t m) { return make(Kind::InvalidSourceModule, f, m); }
  static ParserError invalid_destination(MsgType f, std::uint8_t m) {
    return make(Kind::InvalidDestinationModule, f, m);
  }
  static ParserError invalid_module(MsgType f, std::uint8_t s, std::uint8_t d) {
    return make(Kind::InvalidModule, f, s, d);
  }
  static ParserError decoding(DecodeError e) {
    ParserError p = make(Kind::DecodingError);
    p.decode = std::move(e);
    return p;
  }
  static ParserError json_failure(JsonError e) {
    ParserError p = make(Kind::JsonError);
    p.json = std::move(e);
    return p;
  }

  // InvalidModule(Orvex, 3, 3), DecodingError(DecodeError { ... }),
  // JsonError(Error("Invalid variant 9", line: 0, column: 0))
  std::string text() const;
};

// The kit's choice between a sensor (false) and the control box (true) for
// module 3. Created false and never set.
extern const bool PASKO_IS_CTRL_BOX;

// The variant, and with it the envelope type, for a frame of `family` from
// `source` to `destination`; the refusals come in the order they are tested:
// the cap and the kit check the source, then the destination, then the pair.
// A family without a decoder gives UnknownProtoType.
std::variant<const FamilyVariant*, ParserError> select_envelope(MsgType family, std::uint8_t source,
                                                                std::uint8_t destination);

}  // namespace rdz::proto
