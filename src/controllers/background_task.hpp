#pragma once
#include "http/context.hpp"

namespace controllers {

// GET /api/backgroundTask/info: the task queue's given-up, running, failed and waiting tasks.
::Status GetBackgroundTaskList(http::Context& c);

}  // namespace controllers
