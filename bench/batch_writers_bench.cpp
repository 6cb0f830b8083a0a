// The MQTT workbook of a batch download (100,000 rows, constant-memory mode, through excelSetCellValue)
// beside a bare libxlsxwriter program writing the same cells. Each side runs once in a child process of
// its own, so its peak memory is its own; the figures are printed side by side with their ratio.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <xlsxwriter.h>

#include "jobs/batch_download_writers.hpp"

namespace {

constexpr int kRows = 100000;

// Hours stay within 10 to 23 and minutes within 10 to 59, so both have two digits without padding:
// row 61 gets 15:21:00. The growing seq makes each Data text different, so no two rows are
// identical.
std::vector<dto::MqttLogItem> Items() {
  std::vector<dto::MqttLogItem> items(kRows);
  for (int i = 0; i < kRows; ++i) {
    items[i].cmdType = "101";
    items[i].logTime =
        "2024-05-01 " + std::to_string(10 + i % 14) + ":" + std::to_string(10 + i % 50) + ":00";
    items[i].logData = R"({"cmdType":101,"equipNo":"E1","dataArea":{"soc":)" + std::to_string(i % 100) +
                       R"(,"power":[1.5,2.5,3.5,4.5],"state":"running","seq":)" + std::to_string(i) + "}}";
  }
  return items;
}

// Both sides open their workbook here, so they share the same mode and temporary folder. In
// constant-memory mode a row is flushed once a later one begins, so rows must be written in rising
// order.
lxw_workbook* Open(const std::string& path, const std::string& dir) {
  lxw_workbook_options opts{};
  opts.constant_memory = LXW_TRUE;
  opts.tmpdir = const_cast<char*>(dir.c_str());
  return workbook_new_opt(path.c_str(), &opts);
}

// The close is part of the timed work, since the library assembles the xlsx file there.
void Ours(const std::string& dir, const std::vector<dto::MqttLogItem>& items) {
  lxw_workbook* wb = Open(dir + "/ours.xlsx", dir);
  (void)jobs::FillMqttLog(wb, items);
  workbook_close(wb);
}

void Bare(const std::string& dir, const std::vector<dto::MqttLogItem>& items) {
  lxw_workbook* wb = Open(dir + "/bare.xlsx", dir);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");
  worksheet_write_string(ws, 0, 0, "Type", nullptr);
  worksheet_write_string(ws, 0, 1, "Time", nullptr);
  worksheet_write_string(ws, 0, 2, "Data", nullptr);
  // Row 0 holds the headings; the data follows strictly downwards, as constant-memory mode
  // requires.
  lxw_row_t row = 1;
  for (const auto& it : items) {
    worksheet_write_string(ws, row, 0, it.cmdType.c_str(), nullptr);
    worksheet_write_string(ws, row, 1, it.logTime.c_str(), nullptr);
    worksheet_write_string(ws, row, 2, it.logData.c_str(), nullptr);
    ++row;
  }
  workbook_close(wb);
}

// The zeros remain if the pipe cannot be made, and seconds stays zero if the child ends before it
// reports.
struct Figures {
  double seconds = 0;
  double peakMiB = 0;
};

// Runs one side in a child: the items are built before the clock starts; the peak covers both.
Figures Run(void (*side)(const std::string&, const std::vector<dto::MqttLogItem>&), const std::string& dir) {
  // The child measures its own time and sends it through this pipe, which keeps the fork and the
  // building of the items out of the figure.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Built in the child and not in the parent, so each side starts from a small process and
    // carries one copy of the items.
    const auto items = Items();
    const auto t0 = std::chrono::steady_clock::now();
    side(dir, items);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    (void)!::write(fds[1], &s, sizeof s);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The read waits for the child's figure. The parent has closed its own write end, so if the
  // child dies the read ends instead of blocking for ever.
  Figures f;
  (void)!::read(fds[0], &f.seconds, sizeof f.seconds);
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  // ru_maxrss is in KiB on Linux; it comes from wait4 and so belongs to this child alone.
  f.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return f;
}

}  // namespace

int main() {
  const std::string dir = (std::filesystem::temp_directory_path() / "vt-batch-writers-bench").string();
  std::filesystem::create_directories(dir);
  const Figures bare = Run(Bare, dir);
  const Figures ours = Run(Ours, dir);
  // Throws if the file is missing, so both workbooks must still be there when the figures are
  // printed; the folder is removed only afterwards.
  const auto size = [&](const char* n) {
    return std::filesystem::file_size(dir + "/" + n) / 1024.0 / 1024.0;
  };
  std::printf("MQTT workbook, %d rows x 3 cells (constant-memory mode)\n", kRows);
  std::printf("  bare libxlsxwriter : %7.3f s  peak %6.1f MiB  file %.1f MiB\n", bare.seconds, bare.peakMiB,
              size("bare.xlsx"));
  std::printf("  batch writer       : %7.3f s  peak %6.1f MiB  file %.1f MiB\n", ours.seconds, ours.peakMiB,
              size("ours.xlsx"));
  std::printf("  time ratio %.2fx (aim <= 1.2x), peak %.1f MiB (aim < 100 MiB)\n",
              ours.seconds / bare.seconds, ours.peakMiB);
  std::filesystem::remove_all(dir);
  return 0;
}
