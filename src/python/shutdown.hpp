#pragma once
// Interpreter exit. An atexit hook (registered at import, after `logging`, so it
// runs before logging shuts down) runs the registered steps with the
// interpreter lock released; after it no native thread may take that lock.
#include <functional>

namespace rdz::py {

// Steps run at exit in registration order, without the interpreter lock.
void on_interpreter_exit(std::function<void()> step);
// True once the exit hook has started: native threads must not take the GIL.
bool interpreter_exiting();
// Registers the hook with Python's atexit; called once at import.
int install_exit_hook();

}  // namespace rdz::py
