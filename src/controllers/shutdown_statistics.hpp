#pragma once
// The shutdown statistics endpoints of the /api group: the dashboard and the shutdown management view.
#include "http/context.hpp"

namespace controllers {

// GET /dashboard/shutdownStatistics/date
::Status GetShutdownStatisticsDate(http::Context& c);
// GET /dashboard/shutdownStatistics?date=YYYY-MM-DD
::Status GetShutdownStatistics(http::Context& c);
// GET /shutdownManage/date
::Status GetShutdownManageDate(http::Context& c);
// GET /shutdownManage/infoMap[?date=YYYY-MM-DD]
::Status GetShutdownInfoMap(http::Context& c);

}  // namespace controllers
