#pragma once
// PyModbusClient: the Python handle of one hand link. Each instance holds one
// SharedModbusCtx; every method clones it into the operation it starts.
#include <vector>

#include "modbus/modbus_ctx.hpp"
#include "python/type_kit.hpp"

namespace rdz::py {

using ModbusClientValue = rdz::modbus::SharedModbusCtx;

// Wraps a link in a new PyModbusClient (interpreter lock held).
PyObject* new_modbus_client(rdz::modbus::SharedModbusCtx ctx);

// The class's method table, in table order (defined with the hand operations).
std::vector<PyMethodDef> modbus_client_methods();

}  // namespace rdz::py
