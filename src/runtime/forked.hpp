#pragma once

namespace rdz::runtime {

// True in a process forked from one in which a runtime had been built. Its
// workers stayed in the parent: nothing of this process's runtimes (or lanes)
// may be used, stopped or joined here, and no work may be queued to them.
// Set by an at-fork handler that the first runtime installs.
bool forked_child() noexcept;
// Called as a runtime starts to be built: a fork from then on makes a child
// of that kind.
void mark_runtime_began() noexcept;

// Throws Error "ra_duvuvi_zaz has shut down in this process: ..." in such a
// child. Asynchronous calls check it before anything else, so that no lock a
// parent's thread held at the fork is waited on.
void refuse_in_forked_child();

}  // namespace rdz::runtime
