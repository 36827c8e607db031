#pragma once

namespace rdz::runtime {

// True in a process forked from one in which a runtime had been built. Its
// workers stayed in the parent: nothing of this process's runtimes (or lanes)
// may be used, stopped or joined here, and no work may be queued to them.
// Set by an at-fork handler that the first runtime installs.
bool forked_child() noexcept;

}  // namespace rdz::runtime
