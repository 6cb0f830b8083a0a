#pragma once
// Captures the plain standard-error log lines and the structured log entries while a test runs.
#include "support/log_capture.hpp"

namespace xlogtest {

using CaptureSink = testenv::LogCapture;
using LogCapture = testenv::ScopedLogCapture;

}  // namespace xlogtest
