#pragma once
// Line-chart pages on the ECharts browser library. A page is one self-contained HTML file: the library and
// the "shine" theme are carried inside it, so it draws with no network access wherever it is opened (from
// an unpacked ZIP, a mail attachment, a machine without internet). A build that did not find the npm
// package falls back to the library's public location.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace echart {

// One point: [time text, number], the number null where the series has no value.
struct Point {
  std::string time;
  std::optional<double> value;
};

struct LineSeries {
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> stack;
  int xAxisIndex = 0;
  int yAxisIndex = 0;
  bool area = false;
  std::vector<Point> data;
};

// The chart options, in the library's own JSON form.
struct Chart {
  boost::json::value options;
  std::string width = "900px";
  std::string height = "500px";
  std::string theme;
};

// A complete HTML page that draws the chart. Text inside the script is escaped so that no value can end
// the script element or break the line ("</", U+2028, U+2029).
std::string RenderPage(const Chart& chart);

// JSON text safe to place inside a <script> element.
std::string ScriptSafeJson(const boost::json::value& v);

// Whether the library is carried inside the pages (false: the page loads it from the network).
bool AssetsEmbedded();

}  // namespace echart
