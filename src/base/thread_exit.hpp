#pragma once
// A thread ended by pthread_exit (CPython 3.11 ends a thread that asks for the
// interpreter lock during finalisation that way) unwinds its stack as a
// special exception. Swallowing it aborts the process, so every catch (...)
// starts with rethrow_thread_exit().
#include <cxxabi.h>

namespace rdz {

// Inside a catch (...) block: rethrows when the exception being handled is a
// thread-exit unwind, returns otherwise.
inline void rethrow_thread_exit() {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace rdz
