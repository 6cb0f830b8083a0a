#include "services/xlog.hpp"

#include "logger/logger.hpp"
#include "services/xlog_cluster.hpp"

namespace services {

networkEvents::XlogPage GetXlogManageList(uint64_t page, uint64_t size) {
  if (auto cluster = CurrentXlogCluster()) {
    if (auto out = cluster->Page(page, size))
      return std::move(*out);
    else
      logger::Log().Warn("device directory unreadable: listing this instance's devices only",
                         {logger::Err(out.error())});
  }
  return networkEvents::GetXlogManageList(page, size);
}

Result<std::string> SendXlogCmd(const std::string& uuid, const std::string& cmd) {
  logger::Stderr().Printf("Send xlog cmd: {} - {}\n", uuid, cmd);
  auto cluster = CurrentXlogCluster();
  if (!cluster || networkEvents::Holds(uuid)) return networkEvents::SendXlogCmd(uuid, cmd);
  return cluster->Send(uuid, cmd);
}

}  // namespace services
