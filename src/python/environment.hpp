#pragma once
// The module's settings from the process environment. The environment is
// Python's: os.environ changes it with setenv, holding the interpreter lock,
// and the C library's getenv takes none, so a read beside a write may walk a
// freed array. Each setting is read here, by the thread of the call that
// needs it while it holds the lock, and the value is handed on; nothing
// below src/python/ reads the environment.
#include <chrono>
#include <cstddef>
#include <string>

namespace rdz::py::environment {

// The pool size, read by the call that builds the pool (the first
// asynchronous call of the process, or of a child forked before it).
std::size_t worker_threads();
// The upgrade's silence bound (a test setting), read by each start_dfu.
std::chrono::milliseconds dfu_silence_limit();
// The holds of a lead-off start's marked send (test settings), read by each start.
std::chrono::milliseconds marked_write_hold();
std::chrono::milliseconds marked_read_hold();
// The hold of a new connection's feeding (a test setting), read by each TCP start.
std::chrono::milliseconds feed_hold();
// The hold of a dispatch a transport start brings up (a test setting), read by each start.
std::chrono::milliseconds dispatch_hold();
// The root a port listing walks, read by each listing.
std::string sysfs_root();
// Whether console lines are coloured (NO_COLOR), read by init_config.
bool console_colour();

}  // namespace rdz::py::environment
