// The ECharts library and its "shine" theme, taken into the binary at build time from the npm package that
// the set-up installs. Pages carry them inline (see echart.hpp).
#include "utils/echart/assets.hpp"

#if defined(VT_ECHARTS_JS) && defined(VT_ECHARTS_THEME)
// .incbin keeps the megabyte of script out of the compiler's front end; each blob ends with a NUL.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    "vt_echarts_js_begin:\n"
    ".incbin \"" VT_ECHARTS_JS
    "\"\n"
    "vt_echarts_js_end:\n"
    ".byte 0\n"
    ".balign 16\n"
    "vt_echarts_theme_begin:\n"
    ".incbin \"" VT_ECHARTS_THEME
    "\"\n"
    "vt_echarts_theme_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" {
extern const char vt_echarts_js_begin[] __asm__("vt_echarts_js_begin");
extern const char vt_echarts_js_end[] __asm__("vt_echarts_js_end");
extern const char vt_echarts_theme_begin[] __asm__("vt_echarts_theme_begin");
extern const char vt_echarts_theme_end[] __asm__("vt_echarts_theme_end");
}

namespace echart::assets {
std::string_view Library() {
  return {vt_echarts_js_begin, static_cast<std::size_t>(vt_echarts_js_end - vt_echarts_js_begin)};
}
std::string_view Theme() {
  return {vt_echarts_theme_begin, static_cast<std::size_t>(vt_echarts_theme_end - vt_echarts_theme_begin)};
}
}  // namespace echart::assets
#else
namespace echart::assets {
std::string_view Library() {
  return {};
}
std::string_view Theme() {
  return {};
}
}  // namespace echart::assets
#endif
