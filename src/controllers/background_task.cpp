/*
 * Turns the task queue's task list into the JSON answer, or answers with the read failure when it
 * cannot be had.
 */
#include "controllers/background_task.hpp"

#include "controllers/response.hpp"
#include "taskQueue/task_queue.hpp"

namespace controllers {

::Status GetBackgroundTaskList(http::Context& c) {
  auto list = taskQueue::GetTaskInfoList();
  if (!list) return Failed(c, list.error(), {.answer = kReadFailed});
  return Success(c, jsonfields::Write(*list));
}

}  // namespace controllers
