#pragma once
// PyTcpClient and PyTcpStream: the Python faces of utils::TcpClient.
#include <Python.h>

#include <memory>

#include "runtime/broadcast.hpp"
#include "utils/tcp_client.hpp"

namespace rdz::py {

// The value of a PyTcpClient object: its share of the client.
struct TcpClientValue {
  std::shared_ptr<utils::TcpClient> client;
};

// `__new__(addr, port)` of a class whose value is a TcpClientValue
// (PyTcpClient, WendleClient): an `addr` that is not an IP literal raises
// ValueError "Invalid IP address: <addr>" (the text as base::shown_name shows
// it) and makes no client.
PyObject* new_tcp_client_object(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* class_name);

// A new PyTcpStream over `rx` (no operation of the module hands one out; the
// test probe does).
PyObject* new_tcp_stream(Receiver<utils::Chunk> rx);

}  // namespace rdz::py
