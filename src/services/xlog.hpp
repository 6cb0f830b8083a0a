#pragma once
// The device terminal: listing the connected devices and running one command on one of them. With the
// directory of several instances on (services/xlog_cluster.hpp), the list is every instance's and a command
// reaches a device wherever it is connected.
#include <cstdint>
#include <string>

#include "domain/error.hpp"
#include "networkEvents/network_events.hpp"

namespace services {

networkEvents::XlogPage GetXlogManageList(uint64_t page, uint64_t size);
Result<std::string> SendXlogCmd(const std::string& uuid, const std::string& cmd);

}  // namespace services
