/*
 * Answers with a fixed text and consults no store.
 */
#include "controllers/probe.hpp"

namespace controllers {

::Status Ping(http::Context& c) {
  return c.SendString("pong");
}

}  // namespace controllers
