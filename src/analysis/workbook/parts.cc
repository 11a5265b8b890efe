/*
 * Turns the workbook-level parts of a package into plain structures for the sheet reader. A reader
 * streams its part through an XmlParser into a small handler that gathers attributes or text, and
 * anything that depends on other entries is resolved once the parse is over. Control starts at
 * read_workbook_info, which follows the package's relationships to the workbook part and that
 * part's own to the sheets, strings and styles. The part names it returns are what
 * read_shared_strings and read_styles take. Those two give an empty result for an absent part,
 * while a package without a workbook part is refused.
 */
#include "analysis/workbook/parts.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace mirelund::xlsx {
namespace {

// Keeps the trailing slash, so a name can be appended directly: "xl/workbook.xml" gives "xl/", a
// part at the root gives "".
std::string dir_of(const std::string& part) {
  std::size_t slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// Only the last segment counts, because transitional and strict files put different URI prefixes
// before the same type. A type without any slash never matches.
bool type_is(const std::string& type, std::string_view last_segment) {
  std::size_t slash = type.rfind('/');
  return slash != std::string::npos && std::string_view(type).substr(slash + 1) == last_segment;
}

struct RelsHandler {
  std::string base_dir;
  std::unordered_map<std::string, Relationship> by_id;

  void start(XmlParser&, const XML_Char* name, const XML_Char** atts) {
    XmlName n = split_name(name);
    if (n.local != "Relationship" || n.uri != kPackageRelNs) return;
    const char* id = find_attr(atts, "Id");
    const char* type = find_attr(atts, "Type");
    const char* target = find_attr(atts, "Target");
    const char* mode = find_attr(atts, "TargetMode");
    // An external target lies outside the package, so it must not be resolved as a part name.
    if (!id || !type || !target || (mode && std::string_view(mode) == "External")) return;
    by_id[id] = Relationship{type, resolve_target(base_dir, target)};
  }
  void end(XmlParser&, const XML_Char*) {}
  void text(const char*, std::size_t) {}
};

struct WorkbookHandler {
  struct Raw {
    std::string name, rel_id;
  };
  std::vector<Raw> sheets;
  bool date1904 = false;

  void start(XmlParser&, const XML_Char* name, const XML_Char** atts) {
    XmlName n = split_name(name);
    if (!is_main(n)) return;
    if (n.local == "sheet") {
      const char* sheet_name = find_attr(atts, "name");
      // The transitional namespace is tried first, then the strict one. A sheet without an id is
      // still listed with "", so that read_workbook_info can refuse it by name instead of losing
      // it silently.
      const char* id = find_attr(atts, "id", kRelNs);
      if (!id) id = find_attr(atts, "id", kRelNsStrict);
      sheets.push_back({sheet_name ? sheet_name : "", id ? id : ""});
    } else if (n.local == "workbookPr") {
      const char* v = find_attr(atts, "date1904");
      date1904 = v && (std::string_view(v) == "1" || std::string_view(v) == "true");
    }
  }
  void end(XmlParser&, const XML_Char*) {}
  void text(const char*, std::size_t) {}
};

// Collects each <si>: the text of its <t> elements, directly or inside rich
// text runs <r>; phonetic runs <rPh> carry a reading guide, not cell text.
struct SharedStringsHandler {
  SharedStrings* out;
  std::uint64_t part_bytes = 0;  // inflated size the archive declares, 0 if unknown
  std::size_t limit = std::numeric_limits<std::size_t>::max();  // strings wanted
  // Text of the open <si>; it accumulates because expat may deliver one text in several calls.
  std::string current;
  bool in_si = false, in_t = false;
  int rph_depth = 0;

  // Sizes the pool and the index from the part's declared size and its
  // uniqueCount, so that neither is copied over and over while it grows.
  // Both are hints only, capped by what the part can hold (each <si> takes
  // at least 9 bytes); reserved memory that stays unused is never touched.
  void reserve(const XML_Char** atts) {
    constexpr std::uint64_t kMaxReserve = std::uint64_t{256} << 20;
    if (limit != std::numeric_limits<std::size_t>::max()) return;  // a few strings only
    std::uint64_t bytes = std::min(part_bytes, kMaxReserve);
    out->pool.reserve(bytes);
    std::uint64_t count = 0;
    if (const char* u = find_attr(atts, "uniqueCount")) {
      // A malformed or overflowing count leaves 0, and the index then simply grows as needed.
      std::from_chars(u, u + std::strlen(u), count);
    }
    // A part declared at 900 bytes that claims a million strings reserves room for 100.
    out->ends.reserve(std::min(count, bytes / 9));
  }

  void start(XmlParser&, const XML_Char* name, const XML_Char** atts) {
    std::string_view l = main_local(name);
    if (l == "sst") {
      if (out->ends.empty()) reserve(atts);
    } else if (l == "si") {
      in_si = true;
      current.clear();
    } else if (l == "rPh") {
      ++rph_depth;
    } else if (l == "t" && in_si && rph_depth == 0) {
      in_t = true;
    }
  }
  void end(XmlParser& p, const XML_Char* name) {
    std::string_view l = main_local(name);
    if (l == "t") {
      in_t = false;
    } else if (l == "rPh") {
      --rph_depth;
    } else if (l == "si") {
      // Decoded only when the item is complete, since an escape may arrive split over two text()
      // calls.
      decode_escapes(current);
      out->pool += current;
      // An <si> without text still records an end, or later indices would shift: "ab", "", "c"
      // give 2, 2, 3.
      out->ends.push_back(out->pool.size());
      in_si = false;
      if (out->ends.size() >= limit) p.finish();
    }
  }
  void text(const char* s, std::size_t len) {
    if (in_t) current.append(s, len);
  }
};

struct StylesHandler {
  std::unordered_map<long, NumberKind> custom;
  std::vector<long> xf_format_ids;
  // <xf> also occurs in <cellStyleXfs>, but a cell's style index counts only those in <cellXfs>.
  bool in_cell_xfs = false;

  // Null or unreadable text gives 0, so an <xf> without a format id still takes its place in the
  // list.
  static long to_long(const char* s) {
    long v = 0;
    if (s) std::from_chars(s, s + std::strlen(s), v);
    return v;
  }
  void start(XmlParser&, const XML_Char* name, const XML_Char** atts) {
    XmlName n = split_name(name);
    if (!is_main(n)) return;
    if (n.local == "numFmt") {
      const char* code = find_attr(atts, "formatCode");
      custom[to_long(find_attr(atts, "numFmtId"))] =
          code ? classify_format_code(code) : NumberKind::plain;
    } else if (n.local == "cellXfs") {
      in_cell_xfs = true;
    } else if (n.local == "xf" && in_cell_xfs) {
      xf_format_ids.push_back(to_long(find_attr(atts, "numFmtId")));
    }
  }
  void end(XmlParser&, const XML_Char* name) {
    if (is_main(split_name(name), "cellXfs")) in_cell_xfs = false;
  }
  void text(const char*, std::size_t) {}
};

}  // namespace

// Rebuilds the path segment by segment: "../media/./a.xml" against "xl/worksheets/" gives
// "xl/media/a.xml". A ".." with nothing left to remove is ignored, so the result cannot climb
// above the package root.
std::string resolve_target(const std::string& base_dir, std::string_view target) {
  std::string joined = !target.empty() && target[0] == '/' ? std::string(target.substr(1))
                                                           : base_dir + std::string(target);
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    std::size_t next = joined.find('/', pos);
    if (next == std::string::npos) next = joined.size();
    std::string seg = joined.substr(pos, next - pos);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(std::move(seg));
    }
    // After the last segment this lands beyond the end of the string, which ends the loop.
    pos = next + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::unordered_map<std::string, Relationship> read_rels(const Package& pkg,
                                                        const std::string& source_part) {
  std::string dir = dir_of(source_part);
  // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels"; an empty source part gives
  // "_rels/.rels", the relationships of the package itself.
  std::string rels_part = dir + "_rels/" + source_part.substr(dir.size()) + ".rels";
  // Targets are relative to the source part's folder, not to the _rels folder.
  RelsHandler h{dir, {}};
  if (!pkg.has(rels_part)) return {};
  XmlParser parser(pkg, rels_part);
  parser.run(h);
  // A member is not moved implicitly on return; without the move the whole map would be copied.
  return std::move(h.by_id);
}

namespace {

// An OpenDocument package names its kind in a first, stored part "mimetype".
bool is_open_document_spreadsheet(const Package& pkg) {
  struct Collect : ChunkSink {
    std::string text, room;
    char* buffer(std::size_t n) override {
      room.resize(n);
      return room.data();
    }
    bool consume(std::size_t n, bool) override {
      text.append(room, 0, n);
      // Ends the read even when the declared size was unknown (0) and passed the check below.
      return text.size() < 128;
    }
  };
  if (!pkg.has("mimetype") || pkg.declared_size("mimetype") > 128) return false;
  Collect c;
  // The answer only selects an error message, so a failed read counts as "no" rather than hiding
  // that message.
  try {
    pkg.stream("mimetype", c, false);
  } catch (const std::exception&) {
    return false;
  }
  // A prefix test, so longer types that begin the same way also match.
  return c.text.rfind("application/vnd.oasis.opendocument.spreadsheet", 0) == 0;
}

}  // namespace

WorkbookInfo read_workbook_info(const Package& pkg) {
  std::string workbook_part;
  for (const auto& [id, rel] : read_rels(pkg, "")) {
    if (type_is(rel.type, "officeDocument") && pkg.has(rel.target)) workbook_part = rel.target;
  }
  // The usual location serves when no relationship leads to a part that is present.
  if (workbook_part.empty() && pkg.has("xl/workbook.xml")) workbook_part = "xl/workbook.xml";
  if (workbook_part.empty()) {
    if (is_open_document_spreadsheet(pkg))
      fail(pkg.path(),
           "not an .xlsx workbook (it is an OpenDocument spreadsheet, .ods): open it in a "
           "spreadsheet program and save it as an Excel workbook (.xlsx)");
    fail(pkg.path(), "not an .xlsx workbook (it has no workbook part)");
  }

  WorkbookHandler wh;
  {
    XmlParser parser(pkg, workbook_part);
    parser.run(wh);
  }
  auto rels = read_rels(pkg, workbook_part);
  WorkbookInfo info;
  info.date1904 = wh.date1904;
  for (const auto& [id, rel] : rels) {
    if (type_is(rel.type, "sharedStrings")) info.shared_strings_part = rel.target;
    if (type_is(rel.type, "styles")) info.styles_part = rel.target;
  }
  // Order comes from the workbook part, as the relationship map has none. The name is moved out
  // only after its last use in an error.
  for (auto& raw : wh.sheets) {
    auto it = rels.find(raw.rel_id);
    if (it == rels.end()) {
      fail(pkg.path(), "the sheet '" + raw.name + "' has no relationship to its part");
    }
    // Chart, dialog and macro sheets are told apart only by this type.
    if (!type_is(it->second.type, "worksheet")) continue;
    info.sheets.push_back({std::move(raw.name), it->second.target});
  }
  if (!pkg.has("[Content_Types].xml"))
    fail(pkg.path(), "not an .xlsx workbook (it has no content types part)");
  return info;
}

SharedStrings read_shared_strings(const Package& pkg, const std::string& part, std::size_t limit) {
  SharedStrings strings;
  // A zero limit must return here: the handler compares only after storing a string, so it would
  // keep one.
  if (part.empty() || !pkg.has(part) || limit == 0) return strings;
  SharedStringsHandler h{&strings, pkg.declared_size(part), limit, {}, false, false, 0};
  const bool all = limit == std::numeric_limits<std::size_t>::max();
  // A limited read stops early, so nothing is inflated ahead for it.
  XmlParser parser(pkg, part, all);
  parser.run(h);
  return strings;
}

std::vector<NumberKind> read_styles(const Package& pkg, const std::string& part) {
  if (part.empty() || !pkg.has(part)) return {};
  StylesHandler h;
  XmlParser parser(pkg, part);
  parser.run(h);
  std::vector<NumberKind> kinds;
  kinds.reserve(h.xf_format_ids.size());
  // Resolved after the parse, so the order of formats and styles in the part does not matter. A
  // format defined in the file wins over the built-in kind of the same id.
  for (long id : h.xf_format_ids) {
    auto it = h.custom.find(id);
    kinds.push_back(it != h.custom.end() ? it->second : builtin_kind(id));
  }
  return kinds;
}

}  // namespace mirelund::xlsx
