// Action sequences: a command word on 1098 opens and closes a transfer or a
// read-back, 1099 carries the row count, and every row passes through the
// same 20 registers from 1100, one exchange per row.
#include <limits>

#include "orvex/ops/frame.hpp"
#include "orvex/ops/ops.hpp"
#include "base/log.hpp"

namespace rdz::orvex::ops {

asio::awaitable<void> set_action_cmd(Link& link, std::uint8_t slave, ActionSequenceId id,
                                     ActionCmd cmd) {
  RDZ_DEBUG(kApiTarget, "Slave[{}], set_action_cmd: {}, {}", slave, name_of(cmd), name_of(id));
  co_await link.write_single_register_to(slave, kActionCmd, action_cmd_word(id, cmd));
}

ActionSequenceItem decode_action_row(const Words& row) {
  if (row.size() < kActionRow)
    throw Error(fmt::format("get_action_sequence: invalid values length, {}", row.size()));
  ActionSequenceItem item;
  item.index = static_cast<std::uint8_t>(row[0] & 0xFF);
  item.duration = row[1];
  for (std::size_t f = 0; f < kFingers; ++f) {
    item.positions.push_back(row[2 + f]);
    item.speeds.push_back(static_cast<std::int16_t>(row[2 + kFingers + f]));
    item.strengths.push_back(static_cast<std::int16_t>(row[2 + 2 * kFingers + f]));
  }
  return item;
}

asio::awaitable<void> run_action_sequence(Link& link, std::uint8_t slave, ActionSequenceId id) {
  RDZ_INFO(kApiTarget, "run_action_sequence: {}", name_of(id));
  co_await set_action_cmd(link, slave, id, ActionCmd::Run);
}

asio::awaitable<void> transfer_action_sequence(Link& link, std::uint8_t slave, ActionSequenceId id,
                                               std::vector<Words> rows) {
  // The count register holds 16 bits: a longer sequence would be announced
  // with a wrong count, so it is refused before the opening command.
  if (rows.size() > std::numeric_limits<std::uint16_t>::max())
    throw Error(fmt::format("invalid sequences length, {}: the hand counts at most {} rows",
                            rows.size(), std::numeric_limits<std::uint16_t>::max()));
  co_await set_action_cmd(link, slave, id, ActionCmd::SetStart);
  RDZ_INFO(kApiTarget, "transfer_action_sequence len: {}, {}", rows.size(), name_of(id));
  co_await link.write_single_register_to(slave, kActionNum,
                                         static_cast<std::uint16_t>(rows.size()));
  for (Words& row : rows) co_await link.write_multiple_registers_to(slave, kActionData, std::move(row));
  co_await set_action_cmd(link, slave, id, ActionCmd::SetFinish);
}

asio::awaitable<ActionSequence> get_action_sequence(Link& link, std::uint8_t slave,
                                                    ActionSequenceId id) {
  co_await set_action_cmd(link, slave, id, ActionCmd::ReadStart);
  // Only the low byte counts rows.
  const std::uint16_t count = static_cast<std::uint16_t>(
      co_await link.read_holding_register(slave, kActionNum) & 0xFF);
  ActionSequence sequence;
  sequence.action_id = id;
  sequence.data.reserve(count);
  for (std::uint16_t k = 0; k < count; ++k) {
    const Words row = co_await link.read_holding_registers_from(slave, kActionData, kActionRow);
    sequence.data.push_back(decode_action_row(row));
  }
  co_await set_action_cmd(link, slave, id, ActionCmd::ReadFinish);
  co_return sequence;
}

}  // namespace rdz::orvex::ops
