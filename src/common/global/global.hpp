// The process-wide values that every command sets once at start: the verbose switch, which gates the
// Verbose* logger methods, and the loaded system configuration.
#pragma once

#include <memory>

namespace kolv::config {
class Store;
}

namespace kolv::global {

// Sets the verbose switch from the command's --verbose flag.
void SetGlobals(bool verbose);
bool Verbose();

// Keeps the system configuration for the rest of the process.
void SetConfig(std::shared_ptr<const config::Store> store);
std::shared_ptr<const config::Store> Config();

}  // namespace kolv::global
