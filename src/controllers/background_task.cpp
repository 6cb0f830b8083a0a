#include "controllers/background_task.hpp"

#include "controllers/response.hpp"
#include "taskQueue/task_queue.hpp"

namespace controllers {

::Status GetBackgroundTaskList(http::Context& c) {
  auto list = taskQueue::GetTaskInfoList();
  if (!list) return Error(c, "Database read failed. (MongoDb)");
  return Success(c, jsonfields::Write(*list));
}

}  // namespace controllers
