#pragma once
// A site device on a real TCP connection: handshakes, reports its SN, sends heartbeats and answers the
// commands it receives in several 0x41 pieces closed by the result line, optionally after a delay.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "device_codec.hpp"

namespace xlogtest {

class FakeDevice {
 public:
  using Answer = std::function<std::vector<std::string>(const std::string& command)>;

  FakeDevice(uint16_t port, std::string uuid, std::string newIv = kNewIv)
      : socket_(ioc_), uuid_(std::move(uuid)), iv_(std::move(newIv)) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  }
  ~FakeDevice() { Close(); }

  const std::string& uuid() const { return uuid_; }

  void Send(std::string_view bytes) {
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()));
  }

  // Sends the handshake and returns the decrypted answer ("" when none came).
  std::string Handshake() {
    Send(HandshakeRequest(iv_, uuid_));
    std::string resp = Take(40, Deadline(std::chrono::seconds(5)));
    if (resp.size() != 40 || GetLe32(resp, 0) != 0x99A3B417 || GetLe32(resp, 4) != 32) return "";
    return Cbc(false, kKey, iv_, resp.substr(8));
  }
  void SendSn(std::string_view sn) { Send(Packet(0x01, SiteInfo(sn), iv_)); }
  void SendHeartbeat(std::string_view text) { Send(Packet(0x00, text, iv_)); }
  void SendPiece(std::string_view text) { Send(Packet(0x41, text, iv_)); }

  // The payload of the next command packet, "" on timeout or close.
  std::string ReadCommand(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = Deadline(limit);
    if (!Fill(36, end)) return "";
    std::string packet = Take(8 + GetLe32(rx_, 4), end);
    if (packet.size() <= 36 || packet[8] != '\x40') return "";
    return Cbc(false, kKey, iv_, packet.substr(36));
  }
  bool closed() const { return closed_; }

  // Answers every command on a thread of its own: the pieces, then the closing line.
  void Serve(Answer answer, std::chrono::milliseconds delay = {}) {
    server_ = std::jthread([this, answer = std::move(answer), delay](std::stop_token st) {
      while (!st.stop_requested()) {
        std::string cmd = ReadCommand(std::chrono::milliseconds(100));
        if (cmd.empty()) {
          if (closed_) return;
          continue;
        }
        commands_.push_back(cmd);
        std::this_thread::sleep_for(delay);
        std::string out;
        for (const auto& piece : answer(cmd)) out += Packet(0x41, piece, iv_);
        out += Packet(0x41, "\n***above is result of:" + cmd.substr(8), iv_);
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(out), ec);
      }
    });
  }
  // The payloads received by Serve (read after it has stopped).
  std::vector<std::string> commands() {
    server_ = {};
    return commands_;
  }

  void Close() {
    server_ = {};
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  static std::chrono::steady_clock::time_point Deadline(std::chrono::milliseconds limit) {
    return std::chrono::steady_clock::now() + limit;
  }
  // Reads until `n` bytes are buffered; false on timeout or close (what was read stays buffered).
  bool Fill(size_t n, std::chrono::steady_clock::time_point end) {
    while (rx_.size() < n) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      boost::system::error_code ec;
      size_t got = socket_.read_some(boost::asio::buffer(buf), ec);
      if (ec) {
        closed_ = true;
        return false;
      }
      rx_.append(buf, got);
    }
    return true;
  }
  std::string Take(size_t n, std::chrono::steady_clock::time_point end) {
    if (!Fill(n, end)) return "";
    std::string out = rx_.substr(0, n);
    rx_.erase(0, n);
    return out;
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  std::string uuid_;
  std::string iv_;
  std::string rx_;
  std::atomic<bool> closed_ = false;
  std::vector<std::string> commands_;
  std::jthread server_;
};

}  // namespace xlogtest
