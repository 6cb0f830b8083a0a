#pragma once
// The listen sequence of the process's TCP servers (the HTTP API, the device port): open, reuse the
// address, bind, listen. Errors begin with `where` ("listen tcp <address>:<port>: "), a bind failure
// with `where` + "bind: ".
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "domain/error.hpp"

namespace http {

inline Status ListenOn(boost::asio::ip::tcp::acceptor& acc, const boost::asio::ip::tcp::endpoint& ep,
                       const std::string& where) {
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return Fail(where + ec.message());
  acc.set_option(boost::asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return Fail(where + "bind: " + ec.message());
  acc.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(where + ec.message());
  return {};
}

}  // namespace http
