// The configuration workbook generator beside a bare libxlsxwriter loop that writes the same cells with the
// same formats: a rule with 12 Cellix versions (4,095 combinations) and 5 EMS versions, 40,950 data rows.
// Each side runs once in a child process of its own, so its peak memory (ru_maxrss) is its own.
//
//   build/bench/auto_update_bench [folder]      (default: the system's temporary folder)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "jobs/auto_update_config_file.hpp"

namespace {

struct Input {
  std::vector<domain::AutoUpdateConfig> rules;
  jobs::PackageMap packages;
};

// Builds one rule whose size sets the load: 12 Cellix versions have 2^12 - 1 = 4,095 non-empty
// combinations, and times 5 EMS versions and 2 rows each that makes 40,950 rows. The row count
// printed in main is fixed text, so it must be changed along with these loops.
Input MakeInput() {
  Input in;
  domain::AutoUpdateConfig rule;
  rule.id = "TOVAX-V1.0.0";
  for (int i = 0; i < 5; ++i)
    rule.config.defaultType.emsVersions.push_back({fmt::format("EMS-V{}.0", i), "remark"});
  // Zero padding (CX00 to CX11) makes text order the same as number order, which matters where the
  // combinations are sorted.
  for (int i = 0; i < 12; ++i) rule.config.defaultType.cellixVersions.push_back(fmt::format("CX{:02d}", i));
  for (int i = 0; i < 4; ++i) {
    const std::string name = fmt::format("package-{}.bin", i);
    rule.config.defaultType.updateOrder.push_back(name);
    // The key is the same name that goes into updateOrder; BareLoop looks packages up with at(),
    // which throws on a missing name.
    in.packages[name] = {name, fmt::format("Package {}", i), {"INV-1.0", "INV-2.0"}};
  }
  in.rules.push_back(std::move(rule));
  return in;
}

// The workbook owns the returned format and frees it on close. The two align calls do not override
// each other: libxlsxwriter keeps horizontal and vertical alignment apart.
lxw_format* Style(lxw_workbook* wb, lxw_color_t fill, uint8_t align, bool bold, bool wrap) {
  lxw_format* f = workbook_add_format(wb);
  format_set_border(f, LXW_BORDER_THIN);
  format_set_border_color(f, LXW_COLOR_BLACK);
  format_set_pattern(f, LXW_PATTERN_SOLID);
  format_set_bg_color(f, fill);
  format_set_align(f, align);
  format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
  if (bold) format_set_bold(f);
  if (wrap) format_set_text_wrap(f);
  return f;
}

// The reference: the same cells and formats with nothing but the library's calls around them.
int BareLoop(const Input& in, const std::string& path) {
  const auto& rule = in.rules.front();
  const auto& def = rule.config.defaultType;
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_format* head = Style(wb, 0x3399FF, LXW_ALIGN_CENTER, true, false);
  // The first index is the fill, which alternates with each EMS version; the second is the
  // alignment, centred for columns 0 to 6 and left for the steps and remark columns.
  lxw_format* styles[2][2] = {
      {Style(wb, 0xCCFFCC, LXW_ALIGN_CENTER, false, true), Style(wb, 0xCCFFCC, LXW_ALIGN_LEFT, false, true)},
      {Style(wb, 0xFFDDEE, LXW_ALIGN_CENTER, false, true), Style(wb, 0xFFDDEE, LXW_ALIGN_LEFT, false, true)}};
  workbook_add_worksheet(wb, "说明");
  lxw_worksheet* ws = workbook_add_worksheet(wb, rule.id.c_str());
  const char* headers[] = {"#",       "升级类型", "tovax硬件",      "EMS版本", "cellix硬件",
                           "INV版本", "配置Type", "完整升级的步骤", "备注"};
  const double widths[] = {3.93, 17.89, 13.99, 18.94, 15.19, 24.36, 15.47, 68.43, 47.86};
  for (lxw_col_t c = 0; c < 9; ++c) {
    worksheet_set_column(ws, c, c, widths[c], nullptr);
    worksheet_write_string(ws, 0, c, headers[c], head);
  }
  // The text is the same for the whole rule, so it is built once before the rows. It starts
  // "1、Package 0: package-0.bin", with a newline before each later step.
  std::string steps;
  for (size_t i = 0; i < def.updateOrder.size(); ++i)
    steps += fmt::format("{}{}、{}: {}", i ? "\n" : "", i + 1, in.packages.at(def.updateOrder[i]).title,
                         def.updateOrder[i]);
  auto combos = jobs::allCombinations(def.cellixVersions);
  // Sorted once here, since each EMS version walks the same list.
  std::sort(combos.begin(), combos.end());
  lxw_row_t row = 1;
  for (size_t e = 0; e < def.emsVersions.size(); ++e) {
    const bool last = e + 1 == def.emsVersions.size();
    for (const auto& combo : combos) {
      // Every combination takes two rows, not_eq_type then eq_type. The row number advances with
      // pair, so it runs on across combinations and EMS versions from 1 to 40,950.
      for (int pair = 0; pair < 2; ++pair, ++row) {
        // A column takes its text from cells where that pointer is set and from texts otherwise,
        // so each of the nine columns must be non-null in one of the two arrays.
        const std::string* cells[] = {nullptr, nullptr, &rule.id, &def.emsVersions[e].version, &combo,
                                      nullptr, nullptr, nullptr,  &def.emsVersions[e].remark};
        // On the eq_type rows of the last EMS version the steps column holds "/" instead of the
        // steps.
        const char* texts[] = {"1",
                               "commissions升级",
                               nullptr,
                               nullptr,
                               nullptr,
                               "INV-1.0\nINV-2.0",
                               pair == 0 ? "not_eq_type" : "eq_type",
                               pair == 1 && last ? "/" : steps.c_str(),
                               nullptr};
        for (lxw_col_t c = 0; c < 9; ++c)
          worksheet_write_string(ws, row, c, cells[c] ? cells[c]->c_str() : texts[c],
                                 styles[e % 2][c < 7 ? 0 : 1]);
      }
    }
  }
  // The file is assembled and written during the close, so this is where a write error shows; the
  // result becomes the child's exit code.
  return workbook_close(wb) == LXW_NO_ERROR ? 0 : 1;
}

// Has the same signature as BareLoop so that InChild can run either, and turns the status into an
// exit code.
int Generator(const Input& in, const std::string& path) {
  auto st = jobs::WriteAutoUpdateWorkbook(path, in.rules, in.packages);
  if (!st) std::fprintf(stderr, "%s\n", st.error().message.c_str());
  return st ? 0 : 1;
}

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  uintmax_t bytes = 0;
  bool ok = false;
};

// Runs fn in a forked child and waits for it. wait4 reports the usage of that one child, so the
// second run's peak is not mixed with the first's. The time includes the fork and the child's
// exit.
Run InChild(int (*fn)(const Input&, const std::string&), const Input& in, const std::string& path) {
  // A file left by an earlier run must not be taken for this run's output when the size is read.
  std::filesystem::remove(path);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be flushed twice.
  if (pid == 0) _exit(fn(in, path));
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.maxRssKiB = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::error_code ec;
  // With an error code, a missing file gives the largest uintmax_t value instead of an exception;
  // main checks ok before it prints the size.
  r.bytes = std::filesystem::file_size(path, ec);
  std::filesystem::remove(path, ec);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  const Input in = MakeInput();  // made before forking: both children start from the same memory
  const Run bare = InChild(BareLoop, in, (dir / "bench-bare.xlsx").string());
  const Run gen = InChild(Generator, in, (dir / "bench-generator.xlsx").string());
  // The ratios mean something only when both files were written in full.
  if (!bare.ok || !gen.ok) {
    std::fprintf(stderr, "a run failed (bare %d, generator %d)\n", bare.ok, gen.ok);
    return 1;
  }
  std::printf("rule: 12 cellix versions (4095 combinations) x 5 EMS versions = 40950 data rows\n");
  std::printf("%-10s %10s %14s %12s\n", "", "time (s)", "peak RSS (MiB)", "file (KiB)");
  // ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB.
  std::printf("%-10s %10.3f %14.1f %12ju\n", "bare loop", bare.seconds, bare.maxRssKiB / 1024.0,
              bare.bytes / 1024);
  std::printf("%-10s %10.3f %14.1f %12ju\n", "generator", gen.seconds, gen.maxRssKiB / 1024.0,
              gen.bytes / 1024);
  std::printf("ratio      %10.2f %14.2f %12.2f   (aim: time and memory within 1.3x, under 2 s)\n",
              gen.seconds / bare.seconds,
              static_cast<double>(gen.maxRssKiB) / static_cast<double>(bare.maxRssKiB),
              static_cast<double>(gen.bytes) / static_cast<double>(bare.bytes));
  return 0;
}
