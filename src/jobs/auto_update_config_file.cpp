/*
 * Builds an Excel workbook that lists the update steps for each tovax version and each selection
 * of cellix versions, then uploads it to a bucket. CreateAutoUpdateConfigFile loads the options,
 * packages and rules; WriteAutoUpdateWorkbook turns each rule into a map through BuildEmsVersions
 * and writes one sheet from it. Selections grow as 2^n - 1, so their number is held against the
 * sheet limit before and during the expansion. Rules are checked and expanded before the workbook
 * is opened, and the file lives in a temporary folder until the upload ends.
 */
#include "jobs/auto_update_config_file.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "jobs/workbook.hpp"
#include "logger/logger.hpp"
#include "repositories/auto_update_facade.hpp"
#include "utils/files/temp_dir.hpp"

namespace jobs {

namespace {

// Pairs of data rows under the header row.
constexpr uint64_t kMaxCombinationsPerSheet = (kMaxSheetRows - 1) / 2;

// Depth-first search in which `text` holds the `depth` versions chosen so far, joined by commas,
// and `from` is the first index still free. A selection therefore keeps the list's order and uses
// no position twice: A, B, C with k = 2 gives "A,B", "A,C" and "B,C".
void Select(const std::vector<std::string>& versions, size_t k, size_t from, std::string& text, size_t depth,
            std::vector<std::string>& out) {
  if (depth == k) {
    out.push_back(text);
    return;
  }
  // Stops where too few versions are left to fill the selection. With three versions and k = 2 the
  // first pick ends at index 1, because index 2 would leave nothing for the second.
  for (size_t i = from; i + (k - depth) <= versions.size(); ++i) {
    const size_t mark = text.size();
    if (depth > 0) text += ',';
    text += versions[i];
    Select(versions, k, i + 1, text, depth + 1, out);
    // Cuts off the comma and version added in this pass, so the next one starts from the same
    // prefix.
    text.resize(mark);
  }
}

// 2^n - 1 selections; refused before any is made when they could not fit one sheet.
Result<std::vector<std::string>> CheckedCombinations(const std::vector<std::string>& versions) {
  // The size is tested first because shifting a 64-bit value by 64 or more is undefined. Three
  // versions give 2^3 - 1 = 7 selections; an empty list gives 0 and passes with an empty result.
  if (versions.size() >= 64 || ((uint64_t{1} << versions.size()) - 1) > kMaxCombinationsPerSheet)
    return Fail(fmt::format(
        "{} cellix versions give {} combinations, more than a sheet's {} rows hold", versions.size(),
        versions.size() >= 64 ? std::string("2^" + std::to_string(versions.size()) + " - 1")
                              : std::to_string((uint64_t{1} << versions.size()) - 1),
        kMaxSheetRows));
  return allCombinations(versions);
}

std::vector<std::string> Concat(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---- sheet names -------------------------------------------------------------------------------------

std::string AsciiLower(std::string_view s) {
  // Bytes outside A-Z, those of UTF-8 sequences included, pass unchanged, so names that differ in
  // the case of a non-ASCII letter count as different.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Counts the bytes that do not continue a UTF-8 sequence, which is one for each code point: "说明"
// takes six bytes and counts as 2.
size_t Utf8Length(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Excel's rules for a sheet name; `taken` holds the names already used, folded to lower case.
Status CheckSheetName(std::string_view name, std::set<std::string>& taken) {
  const auto bad = [&](std::string_view why) { return Fail(fmt::format("sheet name \"{}\" {}", name, why)); };
  if (name.empty()) return bad("is empty");
  if (Utf8Length(name) > 31) return bad("is longer than 31 characters");
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos) return bad("holds one of []:*?/\\");
  if (name.front() == '\'' || name.back() == '\'') return bad("starts or ends with an apostrophe");
  // Tested last because the insert also records the name: a name refused by an earlier rule leaves
  // `taken` as it was. "Ab" after "aB" is refused, as both fold to "ab".
  if (!taken.insert(AsciiLower(name)).second) return bad("equals another sheet's name but for letter case");
  return {};
}

// ---- the workbook --------------------------------------------------------------------------------------

constexpr std::string_view kIntroSheet = "说明";

struct Column {
  const char* header;
  double width;
};
// The order must match the `cells` array in WriteSheet, which fills the columns by index. A column
// added here needs a cell there.
constexpr std::array<Column, 9> kColumns{{{"#", 3.93},
                                          {"升级类型", 17.89},
                                          {"tovax硬件", 13.99},
                                          {"EMS版本", 18.94},
                                          {"cellix硬件", 15.19},
                                          {"INV版本", 24.36},
                                          {"配置Type", 15.47},
                                          {"完整升级的步骤", 68.43},
                                          {"备注", 47.86}}};

// The five styles, made once per workbook; each has a thin black border all round (the library's explicit
// black, not "automatic").
struct Styles {
  lxw_format* boldBlueCenter = nullptr;
  lxw_format* lightGreenCenter = nullptr;
  lxw_format* lightGreenLeft = nullptr;
  lxw_format* lightPinkCenter = nullptr;
  lxw_format* lightPinkLeft = nullptr;
};

// The format belongs to the workbook, which frees it together with itself, so callers keep the
// plain pointer and never delete it.
lxw_format* BaseStyle(lxw_workbook* wb, lxw_color_t fill) {
  lxw_format* f = workbook_add_format(wb);
  if (f == nullptr) return nullptr;
  format_set_border(f, LXW_BORDER_THIN);
  format_set_border_color(f, LXW_COLOR_BLACK);
  format_set_pattern(f, LXW_PATTERN_SOLID);
  format_set_bg_color(f, fill);
  format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
  return f;
}

lxw_format* styleBoldBlueCenter(lxw_workbook* wb) {
  lxw_format* f = BaseStyle(wb, 0x3399FF);
  if (f == nullptr) return nullptr;
  format_set_bold(f);
  format_set_align(f, LXW_ALIGN_CENTER);
  return f;
}

// Wrapping is needed because the steps and INV versions are joined by line breaks, which Excel
// shows as separate lines only in a wrapped cell. The library keeps horizontal and vertical
// alignment apart, so `align` does not undo the vertical centring from BaseStyle.
lxw_format* RowStyle(lxw_workbook* wb, lxw_color_t fill, uint8_t align) {
  lxw_format* f = BaseStyle(wb, fill);
  if (f == nullptr) return nullptr;
  format_set_align(f, align);
  format_set_text_wrap(f);
  return f;
}

lxw_format* styleLightGreenCenter(lxw_workbook* wb) {
  return RowStyle(wb, 0xCCFFCC, LXW_ALIGN_CENTER);
}
lxw_format* styleLightGreenLeft(lxw_workbook* wb) {
  return RowStyle(wb, 0xCCFFCC, LXW_ALIGN_LEFT);
}
lxw_format* styleLightPinkCenter(lxw_workbook* wb) {
  return RowStyle(wb, 0xFFDDEE, LXW_ALIGN_CENTER);
}
lxw_format* styleLightPinkLeft(lxw_workbook* wb) {
  return RowStyle(wb, 0xFFDDEE, LXW_ALIGN_LEFT);
}

Result<Styles> MakeStyles(lxw_workbook* wb) {
  Styles s;
  // Pairs the address of each field of `s` with its maker and log text, so one loop can fill and
  // check them. The first failure returns an error, so callers never see a set with a null style.
  const std::array<std::tuple<lxw_format**, lxw_format* (*)(lxw_workbook*), std::string_view>, 5> makers{{
      {&s.boldBlueCenter, styleBoldBlueCenter, "StyleBoldBlueCenter error"},
      {&s.lightPinkCenter, styleLightPinkCenter, "StyleLightPinkCenter error"},
      {&s.lightPinkLeft, styleLightPinkLeft, "StyleLightPinkLeftWrap error"},
      {&s.lightGreenCenter, styleLightGreenCenter, "StyleLightGreenCenter error"},
      {&s.lightGreenLeft, styleLightGreenLeft, "StyleLightGreenLeftWrap error"},
  }};
  for (const auto& [slot, make, logText] : makers) {
    *slot = make(wb);
    if (*slot == nullptr) {
      Error err("cannot create a cell format");
      logger::Log().Error(logText, {logger::Err(err)});
      return std::unexpected(err);
    }
  }
  return s;
}

// Every cell write is checked: a failed one (too long a text, say) must not leave a silently cut workbook.
class SheetWriter {
 public:
  SheetWriter(lxw_worksheet* ws, std::string_view sheet) : ws_(ws), sheet_(sheet) {}
  // Row and column count from 0, while the message names the cell as Excel does: row 4, column 2
  // reads C5. The single letter is enough up to column 25.
  Status Cell(lxw_row_t row, lxw_col_t col, const std::string& text, lxw_format* f) {
    const lxw_error e = worksheet_write_string(ws_, row, col, text.c_str(), f);
    if (e != LXW_NO_ERROR)
      return Fail(fmt::format("sheet {} cell {}{}: {}", sheet_, static_cast<char>('A' + col), row + 1,
                              lxw_strerror(e)));
    return {};
  }

 private:
  lxw_worksheet* ws_;
  // A view of the caller's string, which has to outlive the writer.
  std::string_view sheet_;
};

// Worked out once for each combination and used by both rows of its pair.
struct RowTexts {
  std::string inv;
  std::string steps;
};

// Gives each package of the order a numbered line: packages a and b with titles A and B become
// "1、A: a" and "2、B: b". A name missing from the map keeps its line and number, with an empty
// title.
RowTexts OrderTexts(const std::vector<std::string>& order, const PackageMap& packages) {
  RowTexts t;
  for (size_t i = 0; i < order.size(); ++i) {
    const auto it = packages.find(order[i]);
    const std::string_view title =
        it == packages.end() ? std::string_view() : std::string_view(it->second.title);
    if (i > 0) t.steps += '\n';
    fmt::format_to(std::back_inserter(t.steps), "{}、{}: {}", i + 1, title, order[i]);
  }
  // The INV versions come from the last package of the order alone. If that one is not in the map
  // the text stays empty, with no step back to an earlier package.
  if (!order.empty()) {
    const auto it = packages.find(order.back());
    if (it != packages.end()) {
      for (size_t i = 0; i < it->second.invVersion.size(); ++i) {
        if (i > 0) t.inv += '\n';
        t.inv += it->second.invVersion[i];
      }
    }
  }
  return t;
}

Status WriteSheet(lxw_workbook* wb, const Styles& styles, const std::string& tovax, const EmsVersionMap& ems,
                  const PackageMap& packages) {
  lxw_worksheet* ws = workbook_add_worksheet(wb, tovax.c_str());
  if (ws == nullptr) return Fail(fmt::format("sheet {}: cannot add the sheet", tovax));
  SheetWriter w(ws, tovax);
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    const auto col = static_cast<lxw_col_t>(i);
    if (const lxw_error e = worksheet_set_column(ws, col, col, kColumns[i].width, nullptr); e != LXW_NO_ERROR)
      return Fail(fmt::format("sheet {} column width: {}", tovax, lxw_strerror(e)));
    if (auto st = w.Cell(0, col, kColumns[i].header, styles.boldBlueCenter); !st) return st;
  }
  // The cells below are gathered as pointers to strings, so the fixed texts need string objects to
  // point at.
  static const std::string kOne = "1";
  static const std::string kKind = "commissions升级";
  static const std::string kNotEq = "not_eq_type";
  static const std::string kEq = "eq_type";
  static const std::string kSlash = "/";
  lxw_row_t row = 1;
  size_t index = 0;
  for (auto emsIt = ems.begin(); emsIt != ems.end(); ++emsIt, ++index) {
    // In the last EMS version of the map's order, the eq_type rows show "/" instead of the steps.
    // Elsewhere both rows of a pair show them.
    const bool last = std::next(emsIt) == ems.end();
    // The colour changes with the EMS version and not with the row, so the rows of one version
    // read as a block.
    lxw_format* center = index % 2 == 0 ? styles.lightGreenCenter : styles.lightPinkCenter;
    lxw_format* left = index % 2 == 0 ? styles.lightGreenLeft : styles.lightPinkLeft;
    for (const auto& [combination, order] : emsIt->second.Config) {
      const RowTexts texts = OrderTexts(order.Order, packages);
      // Combinations from the default type carry no remark of their own and show the EMS
      // version's; those of a special type show theirs when it is not empty.
      const std::string& remark = order.Remark.empty() ? emsIt->second.Remark : order.Remark;
      // Row 0 is the header, so combination n, counted from 0 over the whole sheet, takes rows 2n
      // + 1 and 2n + 2. This is why the sheet limit is halved for combinations.
      for (int pair = 0; pair < 2; ++pair, ++row) {
        const std::array<const std::string*, 9> cells{&kOne,
                                                      &kKind,
                                                      &tovax,
                                                      &emsIt->first,
                                                      &combination,
                                                      &texts.inv,
                                                      pair == 0 ? &kNotEq : &kEq,
                                                      pair == 1 && last ? &kSlash : &texts.steps,
                                                      &remark};
        for (std::size_t i = 0; i < cells.size(); ++i)
          if (auto st = w.Cell(row, static_cast<lxw_col_t>(i), *cells[i], i < 7 ? center : left); !st)
            return st;
      }
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> combinations(const std::vector<std::string>& versions, size_t k) {
  std::vector<std::string> out;
  // Without this test k = 0 would yield one empty selection, as Select finds its depth reached at
  // once.
  if (k == 0 || k > versions.size()) return out;
  std::string text;
  Select(versions, k, 0, text, 0, out);
  return out;
}

// Shorter selections come first, and those of one size follow the list's order: A, B gives "A",
// "B", "A,B". Nothing here limits the count, so callers with unchecked input go through
// CheckedCombinations.
std::vector<std::string> allCombinations(const std::vector<std::string>& versions) {
  std::vector<std::string> out;
  // Reserves the exact final count. The guard keeps the shift within 64 bits.
  if (versions.size() < 64) out.reserve((uint64_t{1} << versions.size()) - 1);
  for (size_t k = 1; k <= versions.size(); ++k) {
    auto part = combinations(versions, k);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

// Lays down the default type first and the special types over it. A special combination replaces
// the default one of the same EMS version and key, and adds a new entry otherwise. Keys compare as
// text, so "A,B" and "B,A" are two entries; a key follows the order of its version list.
Result<EmsVersionMap> BuildEmsVersions(const domain::AutoUpdateTovaxConfig& config) {
  EmsVersionMap out;
  const auto& def = config.defaultType;
  // Counted as the map grows, so a rule that cannot fit one sheet stops before it takes much memory.
  uint64_t total = 0;
  // Counts afresh each time, because a special type may replace entries as well as add them, and a
  // running sum would count those twice. Seven combinations make 2 * 7 + 1 = 15 rows, the header
  // included.
  const auto recount = [&]() -> Status {
    total = 0;
    for (const auto& [_, e] : out) total += e.Config.size();
    if (total > kMaxCombinationsPerSheet)
      return Fail(fmt::format("{} rows exceed a sheet's {} rows", 2 * total + 1, kMaxSheetRows));
    return {};
  };

  // With no default cellix versions this one entry remains, so each default EMS version still gets
  // a combination and its pair of rows.
  std::vector<std::string> defaultCombos{"null"};
  if (!def.cellixVersions.empty()) {
    auto combos = CheckedCombinations(def.cellixVersions);
    if (!combos) return std::unexpected(combos.error());
    defaultCombos = std::move(*combos);
  }
  for (const auto& ems : def.emsVersions) {
    AutoUpdateConfigEmsVersion entry;
    entry.Remark = ems.remark;
    for (const auto& c : defaultCombos) entry.Config[c] = AutoUpdateConfigUpdateOrder{def.updateOrder, {}};
    // Assigns over an existing entry, so of two default entries with the same version the later
    // one stays.
    out[ems.version] = std::move(entry);
    if (auto st = recount(); !st) return std::unexpected(st.error());
  }

  for (const auto& special : config.specialType) {
    // An empty cellix list gives no combinations here and so adds no rows; the "null" entry is for
    // the default type alone.
    auto combos = CheckedCombinations(special.cellixVersions);
    if (!combos) return std::unexpected(combos.error());
    // With useDefaultUpdate the default steps come first: default a, b and special c give a, b, c,
    // and without it just c. A package named in both lists appears twice.
    const std::vector<std::string> order = special.useDefaultUpdate
                                               ? Concat(def.updateOrder, special.specialUpdateOrder)
                                               : special.specialUpdateOrder;
    for (const auto& ems : special.emsVersions) {
      // Leaves an existing entry in place with its combinations and its remark, so the special
      // type's remark becomes the version's own only when the version is new. Otherwise it travels
      // with each combination.
      auto [it, added] = out.try_emplace(ems.version);
      if (added) it->second.Remark = ems.remark;
      for (const auto& c : *combos) it->second.Config[c] = AutoUpdateConfigUpdateOrder{order, ems.remark};
      if (auto st = recount(); !st) return std::unexpected(st.error());
    }
  }
  return out;
}

Status WriteAutoUpdateWorkbook(const std::string& path, const std::vector<domain::AutoUpdateConfig>& rules,
                               const PackageMap& packages) {
  // Everything is checked before the file is made: a refused rule leaves no workbook behind.
  std::map<std::string, EmsVersionMap> sheets;
  // The intro sheet's name is taken from the start, so a rule with that id is refused before a
  // file is made.
  std::set<std::string> taken{AsciiLower(kIntroSheet)};
  for (const auto& rule : rules) {
    if (auto st = CheckSheetName(rule.id, taken); !st) return st;
    auto ems = BuildEmsVersions(rule.config);
    if (!ems) return std::unexpected(Error::Wrap(fmt::format("sheet {}", rule.id), ems.error()));
    // The map sorts by id, so sheets follow that order and not the order of `rules`. No entry is
    // lost to an equal key, because CheckSheetName has refused repeated ids.
    sheets.emplace(rule.id, std::move(*ems));
  }

  // Scratch files go into the workbook's own folder, or into the system's temporary one when
  // `path` has no folder part.
  const std::string tmpdir = std::filesystem::path(path).parent_path().string();
  Workbook wb(path, tmpdir.empty() ? std::filesystem::temp_directory_path().string() : tmpdir);
  if (wb.get() == nullptr) return Fail("cannot create the workbook " + path);
  auto styles = MakeStyles(wb.get());
  if (!styles) return std::unexpected(styles.error());
  // Added before the rule sheets so that it is the first tab. No cells are written to it here.
  if (workbook_add_worksheet(wb.get(), std::string(kIntroSheet).c_str()) == nullptr)
    return Fail("cannot add the sheet " + std::string(kIntroSheet));
  for (const auto& [tovax, ems] : sheets)
    if (auto st = WriteSheet(wb.get(), *styles, tovax, ems, packages); !st) return st;
  // The library puts the file together when the workbook is closed, so a failure such as a full
  // disk may first show here. The result has to be checked before the file is used.
  if (auto st = wb.Close(); !st) {
    logger::Log().Error("Excel文件save失败", {logger::String("path", path), logger::Err(st.error())});
    return st;
  }
  return {};
}

Status CreateAutoUpdateConfigFile(const std::string& fileName, std::string_view bucket,
                                  std::string_view key) {
  auto option = repositories::GetAutoUpdateConfigOption();
  if (!option) {
    logger::Log().Error("GetAutoUpdateConfigOption failed.", {logger::Err(option.error())});
    return std::unexpected(option.error());
  }
  PackageMap packages;
  const auto& p = option->packages;
  // The four lists fill one map keyed by package name, through which OrderTexts later finds titles
  // and INV versions. A name in two lists is fetched twice and kept once.
  for (const auto* list : {&p.system, &p.tovax, &p.subDevice, &p.others}) {
    for (const auto& name : *list) {
      auto pkg = repositories::GetAutoUpdatePackages(name);
      if (!pkg) {
        logger::Log().Error("GetAutoUpdatePackages failed.",
                            {logger::Err(pkg.error()), logger::String("fileName", name)});
        return std::unexpected(pkg.error());
      }
      packages[name] = std::move(*pkg);
    }
  }
  std::vector<domain::AutoUpdateConfig> rules;
  rules.reserve(option->tovaxVersions.size());
  for (const auto& tovax : option->tovaxVersions) {
    auto rule = repositories::GetAutoUpdateConfig(tovax);
    if (!rule) {
      logger::Log().Error("GetAutoUpdateConfig failed.",
                          {logger::Err(rule.error()), logger::String("tovaxName", tovax)});
      return std::unexpected(rule.error());
    }
    // The id becomes the sheet's name and the text of the tovax column, so it is set to the
    // version asked for, whatever the loaded rule held.
    rule->id = tovax;
    rules.push_back(std::move(*rule));
  }

  // A folder of its own for the workbook and the library's scratch files, removed with everything in it.
  auto dir = files::TempDir::Make("vt-autoupdate-");
  if (!dir) return Fail("cannot create a temporary folder for the workbook: " + dir.error().message);
  const std::string path = (std::filesystem::path(dir->path()) / fileName).string();
  // On success the workbook is closed and complete, which the upload below relies on since it
  // reads the file by its path.
  if (auto st = WriteAutoUpdateWorkbook(path, rules, packages); !st) return st;

  // The upload is tried only once the bucket step has succeeded. One status carries either
  // failure, so both end in the same log entry and return.
  Status uploaded = repositories::EnsureBucket(bucket);
  if (uploaded) uploaded = repositories::UploadFileToBucket(bucket, path, key);
  if (!uploaded) {
    logger::Log().Error("上传Excel文件失败", {logger::String("path", path), logger::String("bucket", bucket),
                                              logger::String("key", key), logger::Err(uploaded.error())});
    return uploaded;
  }
  return {};
}

}  // namespace jobs
