#pragma once
// One request on its way through the middleware and handler chain, and the answer being built for it.
// A Context lives on the handler pool for the length of the chain; handlers may block.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/value.hpp>

#include "domain/error.hpp"

namespace http {

namespace beast = boost::beast;
using Request = beast::http::request<beast::http::string_body>;
using Status = ::Status;

class Context;
using Handler = std::function<Status(Context&)>;

// A body produced while it is sent: each call fills up to `cap` bytes and returns how many; 0 ends the body.
// Called on the handler pool, so it may block; an error aborts the answer (the connection is closed).
// Dropped on the connection's I/O thread (the answer ended, failed or lost its client), so dropping it must
// not wait: work still running for it (a read-ahead) is told to stop and left to end on its own.
using BodyReader = std::function<Result<size_t>(char* buf, size_t cap)>;

// Takes over the connection after a successful handler chain (WebSocket upgrade). Runs on an I/O thread.
using UpgradeHandler = std::function<void(beast::tcp_stream stream, Request request)>;

// Errors that carry an HTTP status for the frame's plain-text error answer.
Error StatusError(unsigned status, std::string message);
// The status an error carries, or 500.
unsigned ErrorStatus(const Error& e);

class Layer;

class Context {
 public:
  Context(Request& req, std::string remoteAddr);
  // Segments() views into the path held here: a Context stays where it was made.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Request.
  std::string_view Method() const { return std::string_view(req_.method_string()); }
  beast::http::verb Verb() const { return req_.method(); }
  const std::string& Path() const { return path_; }
  // The path's non-empty "/"-separated pieces, split once per request for route matching.
  const std::vector<std::string_view>& Segments() const { return segments_; }
  std::string_view Get(std::string_view header) const;  // "" when absent
  std::string_view Body() const { return req_.body(); }
  // Path parameter (":name", or "*" for the wildcard), percent-decoded; "" when absent.
  std::string Params(std::string_view name) const;
  // Query parameter; "" (or the fallback) when absent.
  std::string Query(std::string_view name, std::string_view fallback = {}) const;
  bool HasQuery(std::string_view name) const;
  std::string Cookies(std::string_view name) const;
  const std::string& RemoteAddr() const { return remote_; }
  Request& Raw() { return req_; }

  // Values handed from middleware to handlers ("user" and the like).
  void SetLocal(const std::string& key, std::any value) { locals_[key] = std::move(value); }
  const std::any* Local(const std::string& key) const;

  // Answer.
  Context& Status(unsigned code) {
    status_ = code;
    return *this;
  }
  unsigned ResponseStatus() const { return status_; }
  void Set(std::string_view name, std::string_view value);     // replaces
  void Append(std::string_view name, std::string_view value);  // adds another value
  std::string_view ResponseHeader(std::string_view name) const;
  ::Status SendString(std::string body);
  ::Status Send(std::string body, std::string_view contentType);
  ::Status JSON(const boost::json::value& v);
  ::Status SendStatus(unsigned code);  // the status and its reason phrase as body
  // Streams the body from `reader`; `length` sets Content-Length, otherwise the body is chunked.
  ::Status SendStream(BodyReader reader, std::optional<uint64_t> length = std::nullopt);
  void Upgrade(UpgradeHandler h) { upgrade_ = std::move(h); }

  // Runs the next matching layer of the chain.
  ::Status Next();

  // Used by the router and the server.
  beast::http::response<beast::http::string_body>& Response() { return res_; }
  BodyReader& StreamReader() { return stream_; }
  const std::optional<uint64_t>& StreamLength() const { return streamLength_; }
  UpgradeHandler& UpgradeTarget() { return upgrade_; }
  void SetParams(std::vector<std::pair<std::string, std::string>> p) { params_ = std::move(p); }
  void StartChain(const std::vector<std::shared_ptr<Layer>>* layers) {
    layers_ = layers;
    index_ = 0;
  }
  // The route (not middleware) layer the chain reached; null when none did.
  const Layer* Route() const { return route_; }

 private:
  using QueryPairs = std::vector<std::pair<std::string, std::string>>;
  // The query's pairs, decoded on first use.
  const QueryPairs& ParsedQuery() const;

  Request& req_;
  std::string remote_;
  std::string path_;
  std::vector<std::string_view> segments_;
  std::string_view rawQuery_;
  mutable std::optional<QueryPairs> query_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any> locals_;
  unsigned status_ = 200;
  beast::http::response<beast::http::string_body> res_;
  BodyReader stream_;
  std::optional<uint64_t> streamLength_;
  UpgradeHandler upgrade_;
  const std::vector<std::shared_ptr<Layer>>* layers_ = nullptr;
  size_t index_ = 0;
  const Layer* route_ = nullptr;
};

}  // namespace http
