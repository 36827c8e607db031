#pragma once
// Whether the calling thread is a worker of a runtime that is stopping. A loop
// that can go on without suspending (its input is always ready) checks this and
// suspends, so that its worker returns to the runtime and sees the stop.
namespace rdz::runtime {
bool stopping_here() noexcept;
}
