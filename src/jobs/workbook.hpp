#pragma once
// An open libxlsxwriter workbook. Close() writes the file and reports the library's failure; a workbook
// that is never closed is closed by the destructor, its outcome ignored (an error path leaves it anyway).
#include <xlsxwriter.h>

#include <string>
#include <utility>

#include "domain/error.hpp"

namespace jobs {

class Workbook {
 public:
  // `tmpdir` takes the library's scratch files; `constantMemory` writes each row out as soon as the next
  // one starts (rows must then be written in order).
  Workbook(const std::string& path, const std::string& tmpdir, bool constantMemory = false) {
    lxw_workbook_options opts{};
    opts.constant_memory = constantMemory ? LXW_TRUE : LXW_FALSE;
    opts.tmpdir = const_cast<char*>(tmpdir.c_str());  // the library only reads it
    wb_ = workbook_new_opt(path.c_str(), &opts);
  }
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;
  ~Workbook() {
    if (wb_ != nullptr) workbook_close(wb_);
  }

  // Null when the workbook could not be created.
  lxw_workbook* get() const { return wb_; }

  Status Close() {
    const lxw_error rc = workbook_close(std::exchange(wb_, nullptr));
    if (rc != LXW_NO_ERROR) return Fail(lxw_strerror(rc));
    return {};
  }

 private:
  lxw_workbook* wb_ = nullptr;
};

}  // namespace jobs
