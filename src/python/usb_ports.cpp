// available_usb_ports(vid, pid): the matching USB serial ports as JSON bytes.
#include <vector>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "python/binder.hpp"
#include "python/catalogue.hpp"
#include "python/environment.hpp"
#include "serial/ports.hpp"

namespace rdz::py {

namespace {

constexpr const char* kTarget = rdz::log::kSerialPortTarget;

PyObject* available_usb_ports(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guard([&] {
    // Built once on first call; both vid and pid must be given.
    static const Params params{"available_usb_ports", nullptr, {"vid", "pid"}, 2};
    const auto a = bind<2>(params, args, nargs, kwnames);
    const auto vid = arg<std::uint16_t>(a[0], "vid");
    const auto pid = arg<std::uint16_t>(a[1], "pid");
    std::vector<serial::PortRecord> kept;
    // Keeps only USB ports whose vendor and product ids both match, moving each kept record out of
    // the temporary list.
    for (auto& port : serial::list_serial_ports(environment::sysfs_root()))
      if (port.kind == serial::PortKind::Usb && port.vendor_id == vid && port.product_id == pid)
        kept.push_back(std::move(port));
    RDZ_INFO(kTarget, "Available USB ports: {}", serial::debug_string(kept));
    // The kept ports' names go back as JSON in a bytes object, not a str; an empty match still
    // yields the JSON of an empty list.
    const std::string json = serial::port_names_json(kept);
    // check turns a null result into a thrown error that guard reports to Python.
    return check(PyBytes_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size())));
  });
}

}  // namespace

const FunctionDef fn_available_usb_ports =
    function("available_usb_ports", "(vid, pid)", &available_usb_ports);

}  // namespace rdz::py
