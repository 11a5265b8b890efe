// The workbook's own parts: relationships, the workbook part (its sheet
// list and date system), the shared strings and the cell styles.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/workbook/cell_decode.h"
#include "analysis/workbook/package.h"

namespace mirelund::xlsx {

struct Relationship {
  std::string type;
  std::string target;  // resolved part name, without a leading "/"
};

// Resolves a relationship target against the folder of its source part:
// "/xl/worksheets/sheet1.xml" is absolute, "worksheets/sheet1.xml" and
// "../xl/sheet.xml" relative.
std::string resolve_target(const std::string& base_dir, std::string_view target);

// The relationships of a part by id; none when it has no relationship part.
std::unordered_map<std::string, Relationship> read_rels(const Package& pkg,
                                                        const std::string& source_part);

struct SheetEntry {
  std::string name;
  std::string part;
};

struct WorkbookInfo {
  std::vector<SheetEntry> sheets;  // worksheets only, in workbook order
  bool date1904 = false;
  std::string shared_strings_part;
  std::string styles_part;
};

WorkbookInfo read_workbook_info(const Package& pkg);

// All shared strings in one buffer, so a table of a million short texts costs
// one allocation here rather than a million.
struct SharedStrings {
  std::string pool;
  std::vector<std::size_t> ends;
  std::string_view at(std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(pool).substr(begin, ends[i] - begin);
  }
  std::size_t size() const { return ends.size(); }
};

// The shared strings part, escapes decoded; empty when part is empty or
// absent. With a `limit`, only the first `limit` strings: the rest of the
// part is then neither inflated nor parsed.
SharedStrings read_shared_strings(const Package& pkg, const std::string& part,
                                  std::size_t limit = std::numeric_limits<std::size_t>::max());

// The number kind of each cell style, by its index in cellXfs.
std::vector<NumberKind> read_styles(const Package& pkg, const std::string& part);

}  // namespace mirelund::xlsx
