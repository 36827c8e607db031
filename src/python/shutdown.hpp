#pragma once
// Interpreter exit. An atexit hook (registered at import, after `logging`, so it
// runs before logging shuts down) runs the registered steps with the
// interpreter lock released; after it no native thread may take that lock.
// The steps are bounded: a thread that does not finish in time (a callable
// that never returns) is left behind, never waited for.
#include <functional>

namespace rdz::py {

// Steps run at exit in registration order, without the interpreter lock.
void on_interpreter_exit(std::function<void()> step);
// True once the exit hook has started: native threads must not take the GIL.
// A child forked then on another thread than the exiting one is not exiting.
bool interpreter_exiting();
// True on the thread that ran the exit hook (the one finalising the
// interpreter): it alone may still take the lock.
bool on_exit_thread();
// Registers the hook with Python's atexit; called once at import.
int install_exit_hook();

}  // namespace rdz::py
