#pragma once
// The process's device server and the operations the terminal API reaches it through.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "networkEvents/server.hpp"

namespace networkEvents {

// Start-up: reads XLOG_AES_KEY, XLOG_AES_IV, XLOG_HANDSHAKE_ANSWER and XLOG_PORT, listens on 0.0.0.0 and
// runs the event loop on a background thread. An error (bad settings, port taken) is fatal to the caller.
// `observer`, when given, is told of every device connection's registration and end.
Status InitEvio(std::shared_ptr<ConnectionObserver> observer = nullptr);

// Makes `server` the process's device server (start-up, and tests that run their own).
void Install(std::shared_ptr<Server> server);

// A graceful stop: no new devices, the connected ones closed, the loop ended.
void Shutdown();
// Whether the device listener is up (readiness).
bool Listening();

// How many devices are connected; 0 before InitEvio.
size_t ConnectedCount();
// Whether a connection of `uuid` is registered here.
bool Holds(const std::string& uuid);
Result<std::string> SendXlogCmdDate(const std::string& uuid, std::string_view cmd);

struct XlogPage {
  std::vector<XlogSiteInfo> data;
  uint64_t pageSize = 0;
  uint64_t pageNum = 0;
  uint64_t total = 0;
};

// Page `page` (from 1) of `size` rows of the connection list; past the end the page holds no rows.
XlogPage GetXlogManageList(uint64_t page, uint64_t size);
// Sends a command line to a device and returns its output.
Result<std::string> SendXlogCmd(const std::string& uuid, const std::string& cmd);

}  // namespace networkEvents
