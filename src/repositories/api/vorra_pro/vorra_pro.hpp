#pragma once
// The Vorra platform client: login, token-carrying requests, typed decoders and every query.
#include "repositories/api/vorra_pro/file_query.hpp"
#include "repositories/api/vorra_pro/log_query.hpp"
#include "repositories/api/vorra_pro/login.hpp"
#include "repositories/api/vorra_pro/request.hpp"
#include "repositories/api/vorra_pro/shutdown.hpp"
#include "repositories/api/vorra_pro/site.hpp"
#include "repositories/api/vorra_pro/time_range.hpp"
#include "repositories/api/vorra_pro/unmarshal.hpp"
#include "repositories/api/vorra_pro/update_log.hpp"
