#include "orvex/dfu/registry.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace rdz::orvex::dfu {

std::shared_ptr<OrvexDevice> get_device(const std::string& port_name, std::uint8_t slave_id) {
  // Leaked on purpose: records live until the process ends.
  static auto* devices = new std::map<std::pair<std::string, std::uint8_t>, std::shared_ptr<OrvexDevice>>;
  static auto* m = new std::mutex;
  std::lock_guard lk(*m);
  auto& slot = (*devices)[{port_name, slave_id}];
  if (!slot) slot = std::make_shared<OrvexDevice>(port_name, slave_id);
  return slot;
}

}  // namespace rdz::orvex::dfu
