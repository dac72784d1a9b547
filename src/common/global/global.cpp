/*
 * Keeps both values in file-local variables that the setters overwrite and the getters read back;
 * Config() returns an empty pointer until SetConfig has been called.
 */
#include "common/global/global.hpp"

#include <utility>

namespace kolv::global {

namespace {
bool verboseSwitch = false;
std::shared_ptr<const config::Store> configHolder;
}  // namespace

void SetGlobals(bool verbose) { verboseSwitch = verbose; }
bool Verbose() { return verboseSwitch; }

void SetConfig(std::shared_ptr<const config::Store> store) { configHolder = std::move(store); }
std::shared_ptr<const config::Store> Config() { return configHolder; }

}  // namespace kolv::global
