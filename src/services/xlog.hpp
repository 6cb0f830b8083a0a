#pragma once
// The device terminal: listing the connected devices and running one command on one of them.
#include <cstdint>
#include <string>

#include "domain/error.hpp"
#include "networkEvents/network_events.hpp"

namespace services {

networkEvents::XlogPage GetXlogManageList(uint64_t page, uint64_t size);
Result<std::string> SendXlogCmd(const std::string& uuid, const std::string& cmd);

}  // namespace services
