#include "analysis/workbook/workbook.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/text/text.h"

namespace mirelund {
namespace {

constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kMainNsStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
constexpr std::string_view kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kRelNsStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships";
constexpr std::string_view kPackageRelNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";

constexpr char kNsSeparator = '\x01';
constexpr std::size_t kChunk = 256 * 1024;

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw std::runtime_error("Cannot read workbook '" + path + "': " + what);
}

// An element or attribute name as expat reports it with namespace processing:
// "uri\x01local", or just "local" when it has no namespace.
struct XmlName {
  std::string_view uri;
  std::string_view local;
};

XmlName split_name(const char* name) {
  std::string_view s(name);
  std::size_t sep = s.find(kNsSeparator);
  if (sep == std::string_view::npos) return {{}, s};
  return {s.substr(0, sep), s.substr(sep + 1)};
}

bool is_main(const XmlName& n) { return n.uri == kMainNs || n.uri == kMainNsStrict; }

// The local name of an element in the spreadsheet namespace, or empty. The
// sheet parser calls this for every element, so it compares the known
// prefix instead of measuring the whole name first.
std::string_view main_local(const char* name) {
  for (std::string_view ns : {kMainNs, kMainNsStrict}) {
    if (std::strncmp(name, ns.data(), ns.size()) == 0 && name[ns.size()] == kNsSeparator) {
      return std::string_view(name + ns.size() + 1);
    }
  }
  return {};
}

// The value of an attribute without namespace whose name is one letter.
const char* short_attr(const char** atts, char letter) {
  for (; *atts; atts += 2) {
    if (atts[0][0] == letter && atts[0][1] == 0) return atts[1];
  }
  return nullptr;
}
bool is_main(const XmlName& n, std::string_view local) { return n.local == local && is_main(n); }

// --- zip container -----------------------------------------------------------

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// A zip archive whose end was cut off still begins with a local file header.
bool starts_like_zip(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char sig[4] = {};
  bool zip = std::fread(sig, 1, 4, f) == 4 && std::memcmp(sig, "PK\x03\x04", 4) == 0;
  std::fclose(f);
  return zip;
}

class Package {
 public:
  explicit Package(const std::string& path) : path_(path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) fail(path, "no such file");
    if (std::filesystem::is_directory(status)) fail(path, "it is a folder, not a file");
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) {
      switch (err) {
        case ZIP_ER_NOZIP:
          if (starts_like_zip(path)) fail(path, "the zip archive is damaged or truncated");
          fail(path, "not an .xlsx workbook (the file is not a zip archive)");
        case ZIP_ER_INCONS:
          fail(path, "the zip archive is damaged");
        case ZIP_ER_OPEN:
        case ZIP_ER_READ:
          fail(path, "the file cannot be opened for reading");
        default: {
          zip_error_t ze;
          zip_error_init_with_code(&ze, err);
          std::string msg = zip_error_strerror(&ze);
          zip_error_fini(&ze);
          fail(path, "cannot open the zip archive (" + msg + ")");
        }
      }
    }
    zip_.reset(z);
  }

  const std::string& path() const { return path_; }

  // The index of a part, or -1. Part names compare case-insensitively in the
  // package format, so a second, case-blind look-up catches odd producers.
  zip_int64_t locate(const std::string& name) const {
    zip_int64_t i = zip_name_locate(zip_.get(), name.c_str(), 0);
    if (i < 0) i = zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE);
    return i;
  }
  bool has(const std::string& name) const { return locate(name) >= 0; }

  // The inflated size the archive declares for a part, 0 when unknown.
  std::uint64_t declared_size(const std::string& name) const {
    zip_int64_t index = locate(name);
    zip_stat_t st;
    zip_stat_init(&st);
    if (index < 0 || zip_stat_index(zip_.get(), index, 0, &st) != 0) return 0;
    return (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  }

  // Streams a part's inflated bytes into `sink(data, size)` in chunks,
  // refusing parts that inflate beyond the bounds while reading, not only by
  // the sizes the archive declares.
  template <typename Sink>
  void stream(const std::string& name, Sink&& sink) const {
    zip_int64_t index = locate(name);
    if (index < 0) fail(path_, "the part '" + name + "' is missing");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_.get(), index, 0, &st) != 0)
      fail(path_, "the part '" + name + "' is damaged");
    std::uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    if ((st.valid & ZIP_STAT_SIZE) && too_big(st.size, compressed)) bomb(name);
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(zip_.get(), index, 0));
    if (!file) {
      fail(path_, "the part '" + name + "' cannot be opened (" + zip_strerror(zip_.get()) + ")");
    }
    std::uint64_t total = 0;
    for (;;) {
      char* buf = sink.buffer(kChunk);
      zip_int64_t n = zip_fread(file.get(), buf, kChunk);
      if (n < 0) {
        fail(path_, "the part '" + name + "' is damaged (" + zip_file_strerror(file.get()) + ")");
      }
      total += static_cast<std::uint64_t>(n);
      if (too_big(total, compressed)) bomb(name);
      sink.consume(static_cast<std::size_t>(n), n == 0);
      if (n == 0) break;
    }
  }

  // Bounds on one inflated part. A real sheet of a million rows inflates to a
  // few hundred MB at a ratio well under 100:1; a zip bomb passes both.
  static constexpr std::uint64_t kMaxPartBytes = std::uint64_t{1} << 30;
  static constexpr std::uint64_t kRatioCheckFrom = std::uint64_t{16} << 20;
  static constexpr std::uint64_t kMaxRatio = 1000;

 private:
  static bool too_big(std::uint64_t inflated, std::uint64_t compressed) {
    if (inflated > kMaxPartBytes) return true;
    return inflated > kRatioCheckFrom &&
           inflated / std::max<std::uint64_t>(compressed, 1) > kMaxRatio;
  }
  [[noreturn]] void bomb(const std::string& name) const {
    fail(path_, "the part '" + name +
                    "' inflates beyond the allowed size (1 GiB, or 1000 times its compressed "
                    "size); refusing it as a possible zip bomb");
  }

  std::string path_;
  std::unique_ptr<zip_t, ZipCloser> zip_;
};

// --- XML parsing -------------------------------------------------------------

// Runs expat over one part with the handler's start/end/text callbacks. A
// handler reports a fault by calling stop(); expat is halted and the fault
// thrown once control is back in C++ code. Document type declarations are
// refused outright, so no entity can ever be declared, let alone expanded.
class XmlParser {
 public:
  XmlParser(const Package& pkg, std::string part) : pkg_(pkg), part_(std::move(part)) {
    parser_ = XML_ParserCreateNS(nullptr, kNsSeparator);
    if (!parser_) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetStartDoctypeDeclHandler(parser_, &XmlParser::on_doctype);
    XML_SetEntityDeclHandler(parser_, &XmlParser::on_entity);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~XmlParser() { XML_ParserFree(parser_); }
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  template <typename Handler>
  void run(Handler& handler) {
    handler_ = &handler;
    XML_SetElementHandler(
        parser_,
        [](void* u, const XML_Char* name, const XML_Char** atts) {
          auto* self = static_cast<XmlParser*>(u);
          static_cast<Handler*>(self->handler_)->start(*self, name, atts);
        },
        [](void* u, const XML_Char* name) {
          auto* self = static_cast<XmlParser*>(u);
          static_cast<Handler*>(self->handler_)->end(*self, name);
        });
    XML_SetCharacterDataHandler(parser_, [](void* u, const XML_Char* s, int len) {
      auto* self = static_cast<XmlParser*>(u);
      static_cast<Handler*>(self->handler_)->text(s, static_cast<std::size_t>(len));
    });
    pkg_.stream(part_, *this);
  }

  // Sink interface for Package::stream: expat owns the buffer, so inflated
  // bytes land where the parser reads them without a copy.
  char* buffer(std::size_t n) {
    void* b = XML_GetBuffer(parser_, static_cast<int>(n));
    if (!b) throw std::bad_alloc();
    return static_cast<char*>(b);
  }
  void consume(std::size_t n, bool last) {
    if (XML_ParseBuffer(parser_, static_cast<int>(n), last) != XML_STATUS_OK) {
      if (!error_.empty()) fail(pkg_.path(), "the part '" + part_ + "' " + error_);
      fail(pkg_.path(), "the part '" + part_ + "' is not well-formed XML (" +
                            XML_ErrorString(XML_GetErrorCode(parser_)) + " at line " +
                            std::to_string(XML_GetCurrentLineNumber(parser_)) + ")");
    }
  }

  void stop(std::string what) {
    if (error_.empty()) error_ = std::move(what);
    XML_StopParser(parser_, XML_FALSE);
  }
  bool stopped() const { return !error_.empty(); }

 private:
  static void on_doctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XmlParser*>(u)->stop("holds a document type declaration, which is not allowed");
  }
  static void on_entity(void* u, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                        const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<XmlParser*>(u)->stop("declares an entity, which is not allowed");
  }

  const Package& pkg_;
  std::string part_;
  XML_Parser parser_ = nullptr;
  void* handler_ = nullptr;
  std::string error_;
};

const char* find_attr(const XML_Char** atts, std::string_view local, std::string_view uri = {}) {
  for (; *atts; atts += 2) {
    XmlName n = split_name(atts[0]);
    if (n.local == local && n.uri == uri) return atts[1];
  }
  return nullptr;
}

// --- relationships -----------------------------------------------------------

struct Relationship {
  std::string type;
  std::string target;  // resolved part name, without a leading "/"
};

std::string dir_of(const std::string& part) {
  std::size_t slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// Resolves a relationship target against the folder of its source part:
// "/xl/worksheets/sheet1.xml" is absolute, "worksheets/sheet1.xml" and
// "../xl/sheet.xml" relative.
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
    pos = next + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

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
    if (!id || !type || !target || (mode && std::string_view(mode) == "External")) return;
    by_id[id] = Relationship{type, resolve_target(base_dir, target)};
  }
  void end(XmlParser&, const XML_Char*) {}
  void text(const char*, std::size_t) {}
};

// The relationships of a part; none when it has no relationship part.
std::unordered_map<std::string, Relationship> read_rels(const Package& pkg,
                                                        const std::string& source_part) {
  std::string dir = dir_of(source_part);
  std::string rels_part = dir + "_rels/" + source_part.substr(dir.size()) + ".rels";
  RelsHandler h{dir, {}};
  if (!pkg.has(rels_part)) return {};
  XmlParser parser(pkg, rels_part);
  parser.run(h);
  return std::move(h.by_id);
}

// --- workbook part -----------------------------------------------------------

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

WorkbookInfo read_workbook_info(const Package& pkg) {
  std::string workbook_part;
  for (const auto& [id, rel] : read_rels(pkg, "")) {
    if (type_is(rel.type, "officeDocument") && pkg.has(rel.target)) workbook_part = rel.target;
  }
  if (workbook_part.empty() && pkg.has("xl/workbook.xml")) workbook_part = "xl/workbook.xml";
  if (workbook_part.empty()) fail(pkg.path(), "not an .xlsx workbook (it has no workbook part)");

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
  for (auto& raw : wh.sheets) {
    auto it = rels.find(raw.rel_id);
    if (it == rels.end()) {
      fail(pkg.path(), "the sheet '" + raw.name + "' has no relationship to its part");
    }
    // Chart, dialog and macro sheets are told apart only by this type.
    if (!type_is(it->second.type, "worksheet")) continue;
    info.sheets.push_back({std::move(raw.name), it->second.target});
  }
  return info;
}

// --- text escapes ------------------------------------------------------------

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of an "_xHHHH_" escape starting at s[i], or -1.
int escape_at(std::string_view s, std::size_t i) {
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Decodes the "_xHHHH_" escapes Excel writes for characters XML cannot carry
// ("_x000D_" for a carriage return, "_x005F_" for a literal underscore).
// Escaped UTF-16 surrogate pairs are joined; a lone surrogate becomes U+FFFD.
void decode_escapes(std::string& s) {
  if (s.find("_x") == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int v = escape_at(s, i);
    if (v < 0) {
      out += s[i++];
      continue;
    }
    i += 7;
    char32_t cp = static_cast<char32_t>(v);
    if (v >= 0xD800 && v <= 0xDBFF) {
      int low = escape_at(s, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<char32_t>(v) - 0xD800) << 10) + (low - 0xDC00);
        i += 7;
      } else {
        cp = 0xFFFD;
      }
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  s.swap(out);
}

// --- shared strings ----------------------------------------------------------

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

// Collects each <si>: the text of its <t> elements, directly or inside rich
// text runs <r>; phonetic runs <rPh> carry a reading guide, not cell text.
struct SharedStringsHandler {
  SharedStrings* out;
  std::uint64_t part_bytes = 0;  // inflated size the archive declares, 0 if unknown
  std::string current;
  bool in_si = false, in_t = false;
  int rph_depth = 0;

  // Sizes the pool and the index from the part's declared size and its
  // uniqueCount, so that neither is copied over and over while it grows.
  // Both are hints only, capped by what the part can hold (each <si> takes
  // at least 9 bytes); reserved memory that stays unused is never touched.
  void reserve(const XML_Char** atts) {
    constexpr std::uint64_t kMaxReserve = std::uint64_t{256} << 20;
    std::uint64_t bytes = std::min(part_bytes, kMaxReserve);
    out->pool.reserve(bytes);
    std::uint64_t count = 0;
    if (const char* u = find_attr(atts, "uniqueCount")) {
      std::from_chars(u, u + std::strlen(u), count);
    }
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
  void end(XmlParser&, const XML_Char* name) {
    std::string_view l = main_local(name);
    if (l == "t") {
      in_t = false;
    } else if (l == "rPh") {
      --rph_depth;
    } else if (l == "si") {
      decode_escapes(current);
      out->pool += current;
      out->ends.push_back(out->pool.size());
      in_si = false;
    }
  }
  void text(const char* s, std::size_t len) {
    if (in_t) current.append(s, len);
  }
};

// --- styles --------------------------------------------------------------------

enum class NumberKind : std::uint8_t { plain, date_time, time_of_day, duration };

// What a number format code shows: date and time tokens are looked for in the
// first section only, outside quoted text, backslash escapes, fill and padding
// characters, and brackets (which hold colours, conditions, locales, or the
// elapsed-time tokens [h] [m] [s]).
NumberKind classify_format_code(std::string_view code) {
  bool date = false, time = false, month_or_minute = false, elapsed = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == ';') break;
    if (c == '"') {
      std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (c == '\\' || c == '_' || c == '*') {
      ++i;
      continue;
    }
    if (c == '[') {
      std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      std::string_view inside = code.substr(i + 1, close - i - 1);
      if (!inside.empty() && inside.find_first_not_of(inside[0]) == std::string_view::npos) {
        char t = static_cast<char>(inside[0] | 0x20);
        if (t == 'h' || t == 'm' || t == 's') elapsed = true;
      }
      i = close;
      continue;
    }
    if (code.substr(i, 5) == "AM/PM" || code.substr(i, 5) == "am/pm" ||
        code.substr(i, 3) == "A/P" || code.substr(i, 3) == "a/p") {
      time = true;
      continue;
    }
    switch (c | 0x20) {
      case 'y':
      case 'd':
        date = true;
        break;
      case 'h':
      case 's':
        time = true;
        break;
      case 'm':
        month_or_minute = true;
        break;
      default:
        break;
    }
  }
  if (elapsed && !date) return NumberKind::duration;
  if (date) return NumberKind::date_time;
  if (time) return NumberKind::time_of_day;
  if (month_or_minute) return NumberKind::date_time;  // "mmm" alone is a month
  return NumberKind::plain;
}

// The built-in formats that show dates and times, as Excel numbers them.
NumberKind builtin_kind(long id) {
  if ((id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 36) || (id >= 50 && id <= 58))
    return NumberKind::date_time;
  if ((id >= 18 && id <= 21) || id == 45 || id == 47) return NumberKind::time_of_day;
  if (id == 46) return NumberKind::duration;
  return NumberKind::plain;
}

struct StylesHandler {
  std::unordered_map<long, NumberKind> custom;
  std::vector<long> xf_format_ids;
  bool in_cell_xfs = false;
  int xf_depth = 0;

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

// The number kind of each cell style, by its index in cellXfs.
std::vector<NumberKind> read_styles(const Package& pkg, const std::string& part) {
  if (part.empty() || !pkg.has(part)) return {};
  StylesHandler h;
  XmlParser parser(pkg, part);
  parser.run(h);
  std::vector<NumberKind> kinds;
  kinds.reserve(h.xf_format_ids.size());
  for (long id : h.xf_format_ids) {
    auto it = h.custom.find(id);
    kinds.push_back(it != h.custom.end() ? it->second : builtin_kind(id));
  }
  return kinds;
}

// --- numbers and dates -------------------------------------------------------

constexpr std::int64_t kMillisPerDay = 86'400'000;
constexpr std::int64_t kDaysFrom1970To1899_12_30 = -25'569;
constexpr std::int64_t kDaysFrom1970To1904_01_01 = -24'107;

// Reads a number cell's text. Whole values stay whole, also beyond the 64-bit
// range and when written with a fraction or an exponent ("1.0", "1.2345E+25"):
// wholeness is decided on the decimal digits, not on the rounded double.
bool read_number(std::string_view s, CellValue& out, double& value) {
  const char* first = s.data();
  const char* last = first + s.size();
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  std::size_t int_begin = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  std::size_t int_end = i;
  std::size_t frac_begin = i, frac_end = i;
  if (i < s.size() && s[i] == '.') {
    frac_begin = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    frac_end = i;
  }
  if (int_end == int_begin && frac_end == frac_begin) return false;
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && s[i] == '+') ++i;
    auto [p, ec] = std::from_chars(s.data() + i, last, exponent);
    if (ec != std::errc() || p == s.data() + i) return false;
    i = static_cast<std::size_t>(p - first);
  }
  if (i != s.size()) return false;

  // The common case: plain digits that fit 64 bits.
  if (frac_begin == frac_end && exponent == 0 && int_end - int_begin <= 18) {
    std::int64_t v = 0;
    std::from_chars(first + int_begin, first + int_end, v);
    if (negative) v = -v;
    out = CellValue::whole(v);
    value = static_cast<double>(v);
    return true;
  }

  if (exponent == 0 && s.find_first_not_of('0', frac_begin) < frac_end) {
    auto [p, ec] = std::from_chars(first + (s[0] == '+' ? 1 : 0), last, value);
    if (ec != std::errc() || p != last || !std::isfinite(value)) return false;
    out = CellValue::real(value);
    return true;
  }

  const char* num_begin = first + (s[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(num_begin, last, value);
  if (ec != std::errc() || p != last || !std::isfinite(value)) return false;

  // Significant digits and the power of ten they are scaled by.
  std::string digits(s.substr(int_begin, int_end - int_begin));
  digits.append(s.substr(frac_begin, frac_end - frac_begin));
  long scale = exponent - static_cast<long>(frac_end - frac_begin);
  std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    out = CellValue::whole(0);
    return true;
  }
  digits.erase(0, lead);
  while (digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  if (scale < 0) {
    out = CellValue::real(value);
    return true;
  }
  // A finite double has at most 309 integer digits.
  if (static_cast<long>(digits.size()) + scale > 400) return false;
  digits.append(static_cast<std::size_t>(scale), '0');
  std::int64_t v = 0;
  std::string signed_digits = (negative ? "-" : "") + digits;
  auto [q, ec2] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), v);
  if (ec2 == std::errc() && q == signed_digits.data() + signed_digits.size()) {
    out = CellValue::whole(v);
  } else {
    out = CellValue::big_whole(std::move(signed_digits));
  }
  return true;
}

// A serial day number as a date-time, rounded to the millisecond, or false
// when it lies outside the years 1 to 9999. In the 1900 system Excel counts a
// 29 February 1900 that never was: serials below 60 are a day later than the
// plain count from 1899-12-30, and serial 60 itself reads as 1900-02-28, the
// day the phantom date follows.
bool serial_to_date_time(double serial, bool date1904, DateTime& out) {
  if (!(serial > -693'594.0 && serial < 2'958'466.0)) return false;
  std::int64_t millis = std::llround(serial * static_cast<double>(kMillisPerDay));
  std::int64_t epoch_days = date1904 ? kDaysFrom1970To1904_01_01 : kDaysFrom1970To1899_12_30;
  if (!date1904 && serial < 60.0) millis += kMillisPerDay;
  out.micros = (epoch_days * kMillisPerDay + millis) * 1000;
  return true;
}

bool read_iso_digits(std::string_view s, std::size_t& i, std::size_t n, int& v) {
  if (i + n > s.size()) return false;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + n, v);
  if (ec != std::errc() || p != s.data() + i + n) return false;
  i += n;
  return true;
}

// An ISO 8601 date, date-time or time as Excel writes it in t="d" cells:
// "2024-03-05", "2024-03-05T14:30:00.5", "14:30:00"; a zone suffix is
// dropped, since the value has no time zone.
bool read_iso_date(std::string_view s, CellValue& out) {
  int y = 1899, mo = 12, d = 30, h = 0, mi = 0, sec = 0, micro = 0;
  std::size_t i = 0;
  bool has_date = s.size() >= 10 && s[4] == '-';
  if (has_date) {
    if (!read_iso_digits(s, i, 4, y) || s[i++] != '-' || !read_iso_digits(s, i, 2, mo) ||
        i >= s.size() || s[i++] != '-' || !read_iso_digits(s, i, 2, d))
      return false;
    if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) ++i;
  }
  bool has_time = i < s.size() && s[i] != 'Z' && s[i] != '+' && s[i] != '-';
  if (has_time) {
    if (!read_iso_digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' ||
        !read_iso_digits(s, i, 2, mi))
      return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!read_iso_digits(s, i, 2, sec)) return false;
      if (i < s.size() && s[i] == '.') {
        ++i;
        int scale = 100000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          micro += (s[i++] - '0') * scale;
          scale /= 10;
        }
      }
    }
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == '+' || s[i] == '-')) i = s.size();
  if (i != s.size() || (!has_date && !has_time)) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  if (!has_date) {
    out = CellValue::time_of_day(
        TimeOfDay{((h * 60 + mi) * 60 + sec) * std::int64_t{1'000'000} + micro});
  } else {
    out = CellValue::date_time(make_date_time(y, mo, d, h, mi, sec, micro));
  }
  return true;
}

// --- worksheet -----------------------------------------------------------------

constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxColumns = 16'384;
// Padding a sparse sheet to its bounding rectangle must not let a tiny file
// claim gigabytes: the rectangle may hold at most this many cells.
constexpr std::uint64_t kMaxTableCells = std::uint64_t{1} << 26;

std::string column_letters(std::uint32_t col) {  // 1-based
  std::string s;
  while (col > 0) {
    s.insert(s.begin(), static_cast<char>('A' + (col - 1) % 26));
    col = (col - 1) / 26;
  }
  return s;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class CellType : std::uint8_t {
  number,
  shared,
  inline_str,
  formula_str,
  boolean,
  error,
  date
};

struct SheetHandler {
  const SharedStrings* strings = nullptr;
  const std::vector<NumberKind>* styles = nullptr;
  bool date1904 = false;

  std::vector<std::vector<CellValue>> rows;  // by sheet row, 0-based
  std::uint32_t last_row = 0;                // 1-based, 0 when none
  std::uint32_t width = 0;

  bool in_sheet_data = false;
  std::uint32_t row = 0;  // current row, 1-based
  std::uint32_t col = 0;  // current cell's column, 1-based
  std::size_t row_width_hint = 0;
  CellType type = CellType::number;
  NumberKind kind = NumberKind::plain;
  bool has_formula = false, has_value = false, in_v = false, in_is = false, in_t = false;
  int rph_depth = 0;
  std::string buf;

  // Parses "AB12" into column and row; false when it is no reference.
  static bool parse_ref(std::string_view s, std::uint64_t& c, std::uint64_t& r) {
    std::size_t i = 0;
    c = 0;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) {
      c = c * 26 + static_cast<std::uint64_t>((s[i] | 0x20) - 'a' + 1);
      if (c > kMaxColumns) c = kMaxColumns + 1;
      ++i;
    }
    if (i == 0 || i == s.size()) return false;
    r = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      r = r * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (r > kMaxRows) r = kMaxRows + 1;
    }
    return true;
  }

  // The elements open inside <sheetData>, so that an end tag is known by its
  // depth without comparing its name again.
  enum class Open : std::uint8_t { other, row, c, v, is, t, rph };
  std::array<Open, 32> open{};
  int depth = 0;

  void start(XmlParser& p, const XML_Char* name, const XML_Char** atts) {
    std::string_view l = main_local(name);
    if (!in_sheet_data) {
      if (l == "sheetData") in_sheet_data = true, depth = 0;
      if (l == "dimension") reserve_for(find_attr(atts, "ref"));
      return;
    }
    Open e = Open::other;
    if (l == "c") {
      e = Open::c;
      start_cell(p, atts);
    } else if (l == "v") {
      e = Open::v;
      in_v = true;
      has_value = true;
      buf.clear();
    } else if (l == "f") {
      has_formula = true;
    } else if (l == "is") {
      e = Open::is;
      in_is = true;
      buf.clear();
    } else if (l == "t") {
      e = Open::t;
      in_t = in_is && rph_depth == 0;
    } else if (l == "rPh") {
      e = Open::rph;
      ++rph_depth;
    } else if (l == "row") {
      e = Open::row;
      start_row(p, atts);
    }
    if (depth < static_cast<int>(open.size())) open[depth] = e;
    ++depth;
  }

  // The dimension a producer declares ("A1:E200001") sizes the row list up
  // front. It is only a hint: reserved memory that stays unused is never
  // touched, and the width it suggests for each row is capped.
  void reserve_for(const char* ref) {
    if (!ref) return;
    std::string_view s(ref);
    std::size_t colon = s.find(':');
    std::uint64_t c = 0, r = 0;
    if (colon == std::string_view::npos || !parse_ref(s.substr(colon + 1), c, r)) return;
    rows.reserve(std::min<std::uint64_t>(r, kMaxRows));
    row_width_hint = std::min<std::uint64_t>(c, 64);
  }

  void start_row(XmlParser& p, const XML_Char** atts) {
    std::uint64_t r = std::uint64_t{row} + 1;
    if (const char* ra = short_attr(atts, 'r')) {
      std::string_view s(ra);
      auto [q, ec] = std::from_chars(s.data(), s.data() + s.size(), r);
      if (ec == std::errc::result_out_of_range)
        r = kMaxRows + 1;
      else if (ec != std::errc() || q != s.data() + s.size())
        return p.stop("has an invalid row number '" + std::string(s) + "'");
    }
    if (r < 1 || r > kMaxRows) {
      return p.stop("refers to row " + std::to_string(r) +
                    ", outside the sheet limits (1 to 1048576)");
    }
    row = static_cast<std::uint32_t>(r);
    col = 0;
  }

  void start_cell(XmlParser& p, const XML_Char** atts) {
    if (row == 0) row = 1;  // a cell outside any <row>
    const char* ref = nullptr;
    const char* t = nullptr;
    const char* s = nullptr;
    for (; *atts; atts += 2) {
      const char* a = atts[0];
      if (a[0] == 0 || a[1] != 0) continue;
      if (a[0] == 'r')
        ref = atts[1];
      else if (a[0] == 't')
        t = atts[1];
      else if (a[0] == 's')
        s = atts[1];
    }
    std::uint64_t c = std::uint64_t{col} + 1;
    if (ref) {
      std::uint64_t r = 0;
      if (!parse_ref(ref, c, r))
        return p.stop("has an invalid cell reference '" + std::string(ref) + "'");
      if (r < 1 || r > kMaxRows || c > kMaxColumns) {
        return p.stop("has the cell reference '" + std::string(ref) +
                      "' outside the sheet limits (1048576 rows, 16384 columns)");
      }
    } else if (c > kMaxColumns) {
      return p.stop("has more than 16384 cells in row " + std::to_string(row));
    }
    col = static_cast<std::uint32_t>(c);

    type = CellType::number;
    if (t) {
      std::string_view tv(t);
      if (tv == "s")
        type = CellType::shared;
      else if (tv == "inlineStr")
        type = CellType::inline_str;
      else if (tv == "str")
        type = CellType::formula_str;
      else if (tv == "b")
        type = CellType::boolean;
      else if (tv == "e")
        type = CellType::error;
      else if (tv == "d")
        type = CellType::date;
    }
    kind = NumberKind::plain;
    if (s && styles) {
      std::size_t index = 0;
      auto [q, ec] = std::from_chars(s, s + std::strlen(s), index);
      if (ec == std::errc() && index < styles->size()) kind = (*styles)[index];
    }
    has_formula = has_value = in_v = in_is = in_t = false;
    rph_depth = 0;
  }

  void end(XmlParser& p, const XML_Char*) {
    if (!in_sheet_data) return;
    if (--depth < 0) {
      in_sheet_data = false;  // </sheetData>
      return;
    }
    switch (depth < static_cast<int>(open.size()) ? open[depth] : Open::other) {
      case Open::v:
        in_v = false;
        break;
      case Open::t:
        in_t = false;
        break;
      case Open::rph:
        --rph_depth;
        break;
      case Open::is:
        in_is = false;
        has_value = true;
        break;
      case Open::c:
        end_cell(p);
        break;
      case Open::row:
      case Open::other:
        break;
    }
  }

  void end_cell(XmlParser& p) {
    // Cells with neither value nor formula only carry formatting: they are
    // empty and do not widen the table.
    if (!has_value && !has_formula) return;
    CellValue value;
    if (has_value && !read_value(p, value)) return;
    std::size_t r = row - 1;
    if (rows.size() <= r) rows.resize(r + 1);
    auto& cells = rows[r];
    if (cells.capacity() < col) cells.reserve(std::max<std::size_t>(col, row_width_hint));
    if (cells.size() + 1 == col) {
      cells.push_back(std::move(value));
    } else {
      if (cells.size() < col) cells.resize(col);
      cells[col - 1] = std::move(value);
    }
    row_width_hint = std::max<std::size_t>(row_width_hint, col);
    last_row = std::max(last_row, row);
    width = std::max(width, col);
  }

  std::string where() const { return column_letters(col) + std::to_string(row); }

  bool read_value(XmlParser& p, CellValue& out) {
    switch (type) {
      case CellType::shared: {
        std::size_t index = 0;
        auto [q, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), index);
        if (ec != std::errc() || q != buf.data() + buf.size() || index >= strings->size()) {
          p.stop("has a shared string index '" + buf + "' in cell " + where() +
                 " that is not in the shared strings");
          return false;
        }
        out = CellValue::text(std::string(strings->at(index)));
        return true;
      }
      case CellType::inline_str:
      case CellType::formula_str:
        decode_escapes(buf);
        out = CellValue::text(buf);
        return true;
      case CellType::boolean:
        if (buf == "1" || buf == "true")
          out = CellValue::boolean(true);
        else if (buf == "0" || buf == "false")
          out = CellValue::boolean(false);
        else {
          p.stop("has an invalid boolean '" + buf + "' in cell " + where());
          return false;
        }
        return true;
      case CellType::error:
        return true;  // missing
      case CellType::date:
        if (buf.empty()) return true;
        if (!read_iso_date(buf, out)) {
          p.stop("has an invalid date '" + buf + "' in cell " + where());
          return false;
        }
        return true;
      case CellType::number:
        break;
    }
    std::string_view number = buf;
    while (!number.empty() && is_xml_space(number.front())) number.remove_prefix(1);
    while (!number.empty() && is_xml_space(number.back())) number.remove_suffix(1);
    if (number.empty()) return true;  // an empty <v/>
    double serial = 0;
    if (!read_number(number, out, serial)) {
      p.stop("has an invalid number '" + buf + "' in cell " + where());
      return false;
    }
    switch (kind) {
      case NumberKind::plain:
        break;
      case NumberKind::date_time: {
        DateTime dt;
        if (serial_to_date_time(serial, date1904, dt)) out = CellValue::date_time(dt);
        break;
      }
      case NumberKind::time_of_day: {
        if (!std::isfinite(serial) || std::fabs(serial) > 1e12) break;
        std::int64_t millis = std::llround(serial * static_cast<double>(kMillisPerDay));
        millis %= kMillisPerDay;
        if (millis < 0) millis += kMillisPerDay;
        out = CellValue::time_of_day(TimeOfDay{millis * 1000});
        break;
      }
      case NumberKind::duration: {
        if (!std::isfinite(serial) || std::fabs(serial) > 1e8) break;
        out = CellValue::duration(
            Duration{std::llround(serial * static_cast<double>(kMillisPerDay)) * 1000});
        break;
      }
    }
    return true;
  }

  void text(const char* s, std::size_t len) {
    if (in_v || in_t) buf.append(s, len);
  }
};

// Header names: the text form of each first-row cell; an empty one is named
// after its column, and a repeat gets ".1", ".2", ... until it is unique.
std::vector<std::string> make_headers(const std::vector<CellValue>& first_row,
                                      std::uint32_t width) {
  std::vector<std::string> names;
  names.reserve(width);
  std::unordered_set<std::string> used;
  used.reserve(width * 2);
  for (std::uint32_t c = 0; c < width; ++c) {
    const CellValue* cell = c < first_row.size() ? &first_row[c] : nullptr;
    std::string name;
    if (!cell || cell->is_missing() || (cell->is_text() && cell->as_text().empty())) {
      name = "Column " + column_letters(c + 1);
    } else {
      name = text_form(*cell);
    }
    if (used.count(name)) {
      for (int k = 1;; ++k) {
        std::string candidate = name + "." + std::to_string(k);
        if (!used.count(candidate)) {
          name = std::move(candidate);
          break;
        }
      }
    }
    used.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

struct Context {
  Package pkg;
  WorkbookInfo info;
  explicit Context(const std::string& path) : pkg(path), info(read_workbook_info(pkg)) {}
};

struct SheetSources {
  SharedStrings strings;
  std::vector<NumberKind> styles;
};

SheetSources read_sources(const Context& ctx) {
  SheetSources src;
  const std::string& sst = ctx.info.shared_strings_part;
  if (!sst.empty() && ctx.pkg.has(sst)) {
    SharedStringsHandler h{&src.strings, ctx.pkg.declared_size(sst), {}, false, false, 0};
    XmlParser parser(ctx.pkg, sst);
    parser.run(h);
  }
  src.styles = read_styles(ctx.pkg, ctx.info.styles_part);
  return src;
}

SheetTable read_sheet_part(const Context& ctx, const SheetSources& src, const SheetEntry& sheet) {
  SheetHandler h;
  h.strings = &src.strings;
  h.styles = &src.styles;
  h.date1904 = ctx.info.date1904;
  {
    XmlParser parser(ctx.pkg, sheet.part);
    parser.run(h);
  }
  SheetTable table;
  if (h.last_row == 0) return table;
  std::uint64_t cells = std::uint64_t{h.last_row} * h.width;
  if (cells > kMaxTableCells) {
    fail(ctx.pkg.path(), "the sheet '" + sheet.name + "' spans " + std::to_string(h.last_row) +
                             " rows by " + std::to_string(h.width) +
                             " columns, more cells than can be read (at most " +
                             std::to_string(kMaxTableCells) + ")");
  }
  h.rows.resize(h.last_row);
  table.headers = make_headers(h.rows[0], h.width);
  h.rows.erase(h.rows.begin());
  for (auto& cells : h.rows) cells.resize(h.width);
  table.rows = std::move(h.rows);
  return table;
}

}  // namespace

std::vector<NamedSheet> read_workbook(const std::string& path) {
  Context ctx(path);
  SheetSources src = read_sources(ctx);
  std::vector<NamedSheet> out;
  out.reserve(ctx.info.sheets.size());
  for (const auto& sheet : ctx.info.sheets) {
    out.push_back({sheet.name, read_sheet_part(ctx, src, sheet)});
  }
  return out;
}

std::vector<std::string> list_sheet_names(const std::string& path) {
  Context ctx(path);
  std::vector<std::string> names;
  for (const auto& sheet : ctx.info.sheets) names.push_back(sheet.name);
  return names;
}

SheetTable read_sheet(const std::string& path, const std::string& sheet_name) {
  Context ctx(path);
  for (const auto& sheet : ctx.info.sheets) {
    if (sheet.name == sheet_name) return read_sheet_part(ctx, read_sources(ctx), sheet);
  }
  fail(path, "there is no worksheet named '" + sheet_name + "'");
}

void trim_headers(SheetTable& table) {
  for (auto& h : table.headers) h = trim(h);
}

}  // namespace mirelund
