#pragma once
// The device terminal endpoints of the /api group.
#include "http/context.hpp"
#include "http/router.hpp"

namespace controllers {

// GET /xlog/manage/siteList?pageNum=&pageSize=: a page of the connected devices.
::Status GetXlogManageSiteList(http::Context& c);
// POST /xlog/terminal/:uuid with a JSON string body: the command's output.
::Status PostXlogTerminalSend(http::Context& c);

// Registers both routes on the group, in their order of the route table. The device list runs where
// `listRunsOn` says: on the I/O thread while it reads only this process's connections.
void RegisterXlogRoutes(http::Group& api, http::RunOn listRunsOn = http::RunOn::Pool);

}  // namespace controllers
