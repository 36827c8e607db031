#pragma once
namespace rdz::py {
// Installs the cap's native hooks into Python; called once at import.
void install_wendle_hooks();
}  // namespace rdz::py
