#pragma once
// The device TCP server: one Asio event loop thread for every device connection, and a small pool that
// decodes complete packets off the loop. A connection's packets are decoded one at a time, in arrival
// order: its reader does not read again until the packets of the last receipt are decoded.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "utils/xlog/settings.hpp"

namespace networkEvents {

struct XlogSiteInfo {
  std::string sn;
  std::string uuid;
};

// A registered connection: its device, the SN once a packet named it, and its number in this process
// (unique per process, so the end of an older connection of a device is told apart from a newer one).
struct ConnEntry {
  std::string uuid;
  std::string sn;
  uint64_t conn = 0;
};

// Told of each registered connection's life, on the event loop or a decoder thread: must not block.
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  virtual void Registered(const ConnEntry& e) = 0;  // the handshake succeeded
  virtual void Named(const ConnEntry& e) = 0;       // a packet named a new SN
  virtual void Closed(const ConnEntry& e) = 0;      // the connection ended
};

struct ServerOptions {
  std::string host = "0.0.0.0";
  std::string port = "9099";
  std::chrono::milliseconds sendTimeout{10000};  // how long a command waits for its output
  unsigned decodeThreads = 2;
  // A device that stops reading must not hold its connection's writer for ever: a write that does not
  // finish within writeTimeout, or more than maxQueuedPackets packets waiting behind the one being
  // written, close the connection (the device reconnects and handshakes again).
  std::chrono::milliseconds writeTimeout{30000};
  size_t maxQueuedPackets = 64;
  // TCP keepalive probes find peers that vanished without a FIN (power loss, a dropped mobile link).
  std::chrono::seconds keepaliveIdle{60};
  std::chrono::seconds keepaliveInterval{10};
  int keepaliveProbes = 6;
};

class Server {
 public:
  Server(xlog::Settings settings, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; the error text names the address ("listen tcp 0.0.0.0:9099: ...").
  Status Listen();
  uint16_t Port() const;
  // Tells `observer` of every registered connection from now on; call before Listen.
  void Observe(std::shared_ptr<ConnectionObserver> observer);
  // Runs the event loop on a thread of its own.
  void Start();
  // Stops accepting and closes every device connection (devices reconnect to the next process).
  void Close();
  void Stop();

  // One row per registered connection, in no defined order.
  std::vector<XlogSiteInfo> GetConnectList() const;
  size_t ConnectedCount() const;
  // Rows `skip` to `skip + count` of that list, copying only those; `total` receives the list's length.
  std::vector<XlogSiteInfo> GetConnectRange(uint64_t skip, uint64_t count, uint64_t& total) const;
  // Whether a connection of the device is registered here.
  bool Holds(const std::string& uuid) const;
  // Sends one command to the device and waits for its output.
  Result<std::string> SendXlogCmdDate(const std::string& uuid, std::string_view cmd);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace networkEvents
