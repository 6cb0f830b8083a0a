#include "services/xlog.hpp"

#include "logger/logger.hpp"

namespace services {

networkEvents::XlogPage GetXlogManageList(uint64_t page, uint64_t size) {
  return networkEvents::GetXlogManageList(page, size);
}

Result<std::string> SendXlogCmd(const std::string& uuid, const std::string& cmd) {
  logger::Stderr().Printf("Send xlog cmd: {} - {}\n", uuid, cmd);
  return networkEvents::SendXlogCmd(uuid, cmd);
}

}  // namespace services
