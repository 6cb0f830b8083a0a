#pragma once
// The embedded ECharts scripts; empty when the build did not find the npm package.
#include <string_view>

namespace echart::assets {

std::string_view Library();
std::string_view Theme();

// The library's public location, used by pages of a build without the package.
inline constexpr std::string_view kRemoteLibrary =
    "https://cdn.jsdelivr.net/npm/echarts@5.6.0/dist/echarts.min.js";
inline constexpr std::string_view kRemoteTheme = "https://cdn.jsdelivr.net/npm/echarts@5.6.0/theme/shine.js";

}  // namespace echart::assets
