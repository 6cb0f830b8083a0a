/*
 * Builds the HTML text of a chart page by appending to one string: the library and theme scripts,
 * a sized div, then an inline script that creates the chart and sets its options. Values from the
 * Chart reach the page by two routes: HTML escaping for the style attribute, and JSON with script
 * escaping for the JavaScript.
 */
#include "utils/echart/echart.hpp"

#include <boost/json/serialize.hpp>

#include "utils/echart/assets.hpp"

namespace echart {

namespace {

// Text from the platform (series names, time texts) must not be able to close the script element or be
// read as a line end by older script parsers.
std::string EscapeForScript(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    // JSON lets a string spell a slash as \/, so the parsed value stays the same while the page
    // source no longer holds the closing sequence.
    if (c == '<' && i + 1 < json.size() && json[i + 1] == '/') {
      out += "<\\/";
      ++i;
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // With the loop's own ++i this passes over all three UTF-8 bytes, E2 80 A8 or E2 80 A9.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Single quotes pass through unchanged, so the result belongs inside double-quoted attributes, as
// in RenderPage.
std::string HtmlAttr(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void AppendScripts(std::string& page) {
  // The theme registers itself with the library when it runs, so it comes second in both branches.
  if (AssetsEmbedded()) {
    page += "<script type=\"text/javascript\">\n";
    page += assets::Library();
    page += "\n</script>\n<script type=\"text/javascript\">\n";
    page += assets::Theme();
    page += "\n</script>\n";
    return;
  }
  page += "<script src=\"" + std::string(assets::kRemoteLibrary) + "\"></script>\n";
  page += "<script src=\"" + std::string(assets::kRemoteTheme) + "\"></script>\n";
}

}  // namespace

std::string ScriptSafeJson(const boost::json::value& v) {
  return EscapeForScript(boost::json::serialize(v));
}

// One missing script counts as none embedded, so a page never mixes an embedded script with a
// remote one.
bool AssetsEmbedded() {
  return !assets::Library().empty() && !assets::Theme().empty();
}

std::string RenderPage(const Chart& chart) {
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>ECharts</title>\n";
  AppendScripts(page);
  page += "</head>\n<body>\n<div class=\"container\">\n<div class=\"item\" id=\"chart\" style=\"width:" +
          HtmlAttr(chart.width) + ";height:" + HtmlAttr(chart.height) + ";\"></div>\n</div>\n";
  page += "<script type=\"text/javascript\">\n\"use strict\";\n";
  // Wrapping the theme in a JSON value makes it a quoted, escaped string literal.
  page += "let chart = echarts.init(document.getElementById('chart'), " +
          ScriptSafeJson(boost::json::value(chart.theme)) + ", { renderer: \"canvas\" });\n";
  page += "let option = " + ScriptSafeJson(chart.options) + ";\n";
  page += "chart.setOption(option);\n</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace echart
