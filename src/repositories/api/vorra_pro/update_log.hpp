#pragma once
// A site's firmware update history: system update orders, one order's details, the Mirel hub's orders.
// Only the first 1000 entries of each list are asked for.
#include <cstdint>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "dto/update_log.hpp"

namespace vorra_pro {

Result<std::vector<dto::SystemUpdateRecordInfo>> QuerySystemUpdateLog(const std::string& sn);
Result<std::vector<dto::SystemUpdateDetailInfo>> QuerySystemUpdateLogDetail(int64_t orderId);
Result<std::vector<dto::MirelUpdateRecordInfo>> QueryMirelUpdateLog(const std::string& sn);

}  // namespace vorra_pro
