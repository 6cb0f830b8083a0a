#pragma once
// The device terminal endpoints of the /api group.
#include "http/context.hpp"
#include "http/router.hpp"

namespace controllers {

// GET /xlog/manage/siteList?pageNum=&pageSize=: a page of the connected devices.
::Status GetXlogManageSiteList(http::Context& c);
// POST /xlog/terminal/:uuid with a JSON string body: the command's output.
::Status PostXlogTerminalSend(http::Context& c);

// Registers both routes on the group, in their order of the route table.
void RegisterXlogRoutes(http::Group& api);

}  // namespace controllers
