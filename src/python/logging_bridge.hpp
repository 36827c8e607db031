#pragma once
namespace rdz::py {
// Installs the bridge from the logging facade into Python `logging`.
// Needs the interpreter lock; throws rdz::Panic when it cannot.
void install_logging_bridge();
}  // namespace rdz::py
