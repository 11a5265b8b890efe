// Reads the parts of an .xlsx package for tests: any part as XML elements,
// the cells of a sheet with their fonts, and the charts with their anchors.
#pragma once

#include <expat.h>
#include <zip.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirelund::testing {

// One node of a parsed document. A parent owns its children, so the raw pointers that find,
// find_all and all hand out stay valid only while the root of the tree lives.
struct XmlElement {
  std::string name;  // with its namespace prefix, as written
  std::map<std::string, std::string> attributes;
  // Character data directly inside this element, joined across its child elements, whose own text
  // stays with them: for <a>x<b>y</b>z</a> this is "xz".
  std::string text;
  std::vector<std::unique_ptr<XmlElement>> children;

  std::string attr(const std::string& key) const {
    // An absent attribute and an empty one both come back as "", so callers that need to tell them
    // apart must look in attributes.
    auto it = attributes.find(key);
    return it == attributes.end() ? std::string() : it->second;
  }
  // The first descendant (or self) with this name, or nullptr.
  const XmlElement* find(const std::string& element) const {
    // The search is depth-first: a match nested deep in an early child wins over a direct child
    // that comes later.
    if (name == element) return this;
    for (const auto& child : children) {
      if (const XmlElement* found = child->find(element)) return found;
    }
    return nullptr;
  }
  // Every descendant (or self) with this name, in document order.
  void find_all(const std::string& element, std::vector<const XmlElement*>& out) const {
    if (name == element) out.push_back(this);
    for (const auto& child : children) child->find_all(element, out);
  }
  std::vector<const XmlElement*> all(const std::string& element) const {
    std::vector<const XmlElement*> out;
    find_all(element, out);
    return out;
  }
  // The text of the first descendant with this name, or "" when absent.
  std::string text_of(const std::string& element) const {
    const XmlElement* found = find(element);
    return found ? found->text : std::string();
  }
};

// Builds the tree from expat's callbacks. The stack holds the chain of open elements, innermost
// last, while ownership runs from root downwards. Throws when the text is not well formed.
inline std::unique_ptr<XmlElement> parse_xml(const std::string& xml) {
  struct State {
    std::unique_ptr<XmlElement> root;
    std::vector<XmlElement*> stack;
  } state;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  // The handlers are lambdas without captures, as expat's C interface needs, so the state reaches
  // them only through this pointer.
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attrs) {
        auto* s = static_cast<State*>(data);
        auto element = std::make_unique<XmlElement>();
        element->name = name;
        // Expat passes names and values alternately in one array that ends with a null, hence the
        // step of two.
        for (int i = 0; attrs[i]; i += 2) element->attributes[attrs[i]] = attrs[i + 1];
        // Taken before the move below empties the unique_ptr. The node itself stays where it is on
        // the heap, so the pointer holds even when a children vector grows.
        XmlElement* raw = element.get();
        if (s->stack.empty()) {
          s->root = std::move(element);
        } else {
          s->stack.back()->children.push_back(std::move(element));
        }
        s->stack.push_back(raw);
      },
      [](void* data, const XML_Char*) { static_cast<State*>(data)->stack.pop_back(); });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int len) {
    auto* s = static_cast<State*>(data);
    // Expat may deliver one run of text in several calls, so each piece is appended; assigning
    // would keep just the last.
    if (!s->stack.empty()) s->stack.back()->text.append(text, len);
  });
  // The final 1 marks this as the whole input, which makes a document that breaks off early an
  // error too.
  const bool ok =
      XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_ERROR;
  // Freed before the check, so that the throw does not leak the parser.
  XML_ParserFree(parser);
  if (!ok) throw std::runtime_error("malformed XML");
  return std::move(state.root);
}

// An .xlsx file opened as a zip archive.
class XlsxPackage {
 public:
  explicit XlsxPackage(const std::string& path) {
    int error = 0;
    zip_ = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!zip_) throw std::runtime_error("cannot open " + path);
  }
  ~XlsxPackage() { zip_close(zip_); }
  // The object owns the archive handle; a copy would close it a second time.
  XlsxPackage(const XlsxPackage&) = delete;
  XlsxPackage& operator=(const XlsxPackage&) = delete;

  bool has(const std::string& part) const { return zip_name_locate(zip_, part.c_str(), 0) >= 0; }

  std::string read(const std::string& part) const {
    zip_stat_t stat;
    if (zip_stat(zip_, part.c_str(), 0, &stat) != 0) throw std::runtime_error("no part " + part);
    zip_file_t* file = zip_fopen(zip_, part.c_str(), 0);
    // The size from zip_stat is the uncompressed one, which is what zip_fread delivers.
    std::string data(stat.size, '\0');
    zip_fread(file, data.data(), stat.size);
    zip_fclose(file);
    return data;
  }

  std::unique_ptr<XmlElement> xml(const std::string& part) const { return parse_xml(read(part)); }

  // Part names inside the archive that begin with prefix.
  std::vector<std::string> parts(const std::string& prefix) const {
    std::vector<std::string> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip_, 0); ++i) {
      std::string name = zip_get_name(zip_, i, 0);
      // With a start position of 0, rfind can match only at the beginning, so this is a prefix
      // test. An empty prefix matches every entry.
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
  }

 private:
  zip_t* zip_ = nullptr;
};

// The part a relationship points to, resolved against the folder of `from`.
inline std::string resolve_part(const std::string& from, const std::string& target) {
  // From "xl/worksheets/sheet1.xml", the target "../drawings/drawing1.xml" starts with folder
  // "xl/worksheets"; the "../" cuts it to "xl", and the result is "xl/drawings/drawing1.xml".
  std::string folder = from.substr(0, from.rfind('/'));
  std::string rest = target;
  while (rest.rfind("../", 0) == 0) {
    folder = folder.substr(0, folder.rfind('/'));
    rest = rest.substr(3);
  }
  // A leading slash means the target counts from the package root. Names in the archive carry no
  // such slash, so it is dropped.
  if (!rest.empty() && rest[0] == '/') return rest.substr(1);
  return folder + "/" + rest;
}

inline std::string rels_of(const std::string& part) {
  // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels".
  const std::size_t slash = part.rfind('/');
  return part.substr(0, slash) + "/_rels/" + part.substr(slash + 1) + ".rels";
}

inline std::map<std::string, std::string> relationships(const XlsxPackage& package,
                                                        const std::string& part) {
  std::map<std::string, std::string> out;
  // A part without a relationships file simply has none: the map is empty and nothing is thrown.
  if (!package.has(rels_of(part))) return out;
  auto rels = package.xml(rels_of(part));
  for (const XmlElement* rel : rels->all("Relationship")) {
    out[rel->attr("Id")] = resolve_part(part, rel->attr("Target"));
  }
  return out;
}

struct Font {
  bool bold = false;
  double size = 0;
  bool operator==(const Font&) const = default;
};

struct Cell {
  // Also true for an empty cell that carries only a style, since it has no type; its text is then
  // "".
  bool is_number = false;
  std::string text;  // the text of a text cell, or the number as written
  Font font;
  std::string font_rgb;       // the font's own colour ("FF808080"), or "" for the theme's
  std::string number_format;  // the format code, or "" for General
};

struct ChartInfo {
  std::string anchor_cell;          // "E3"
  std::string anchor_kind;          // "twoCellAnchor" or "oneCellAnchor"
  std::string edit_as;              // "oneCell" when moved but not sized with cells
  long long cx = 0, cy = 0;         // extent in EMU
  std::unique_ptr<XmlElement> xml;  // the chart part
};

// Takes zero-based row and column. Letters have no zero digit, hence the c - 1 at each step:
// column 27 starts as c = 28, gives 'B', then c = 1 gives 'A', so row 0 is "AB1".
inline std::string cell_name(int row, int col) {
  std::string letters;
  for (int c = col + 1; c > 0; c = (c - 1) / 26)
    letters.insert(letters.begin(), 'A' + (c - 1) % 26);
  return letters + std::to_string(row + 1);
}

// A sheet of the workbook by name: its cells, column widths and charts.
struct Sheet {
  std::map<std::string, Cell> cells;
  std::map<int, double> widths;  // 1-based column number -> width
  std::vector<ChartInfo> charts;
  std::unique_ptr<XmlElement> xml;  // the worksheet part
};

inline std::vector<std::string> sheet_names(const XlsxPackage& package) {
  std::vector<std::string> names;
  auto workbook = package.xml("xl/workbook.xml");
  for (const XmlElement* sheet : workbook->all("sheet")) names.push_back(sheet->attr("name"));
  return names;
}

// Goes from the sheet's name to its part through the workbook's relationships. Shared strings and
// styles are loaded before the cells, which hold only indexes into them; the charts come last, by
// way of the drawing part.
inline Sheet read_sheet_part(const XlsxPackage& package, const std::string& name) {
  auto workbook = package.xml("xl/workbook.xml");
  auto workbook_rels = relationships(package, "xl/workbook.xml");
  std::string part;
  for (const XmlElement* sheet : workbook->all("sheet")) {
    // An id without a relationship yields "" here, so it ends in the same error as an unknown
    // name.
    if (sheet->attr("name") == name) part = workbook_rels[sheet->attr("r:id")];
  }
  if (part.empty()) throw std::runtime_error("no sheet " + name);

  std::vector<std::string> shared;
  if (package.has("xl/sharedStrings.xml")) {
    auto strings = package.xml("xl/sharedStrings.xml");
    for (const XmlElement* si : strings->all("si")) {
      std::string text;
      // A string with mixed formatting is split over several t elements. Each si adds exactly one
      // entry, even an empty one, because cells refer to strings by position.
      for (const XmlElement* t : si->all("t")) text += t->text;
      shared.push_back(text);
    }
  }
  auto styles = package.xml("xl/styles.xml");
  // These two vectors run in parallel; a fontId is the index into both.
  std::vector<Font> fonts;
  std::vector<std::string> font_colours;
  for (const XmlElement* font : styles->find("fonts")->all("font")) {
    Font f;
    f.bold = font->find("b") != nullptr;
    if (const XmlElement* sz = font->find("sz")) f.size = std::stod(sz->attr("val"));
    const XmlElement* colour = font->find("color");
    // A colour given by theme has no rgb attribute and so also ends up as "".
    font_colours.push_back(colour ? colour->attr("rgb") : "");
    fonts.push_back(f);
  }
  // The built-in number formats a report uses, by id; the others are named by
  // their id ("builtin 14").
  std::map<std::string, std::string> format_codes{{"0", ""},      {"1", "0"},  {"2", "0.00"},
                                                  {"3", "#,##0"}, {"9", "0%"}, {"10", "0.00%"}};
  if (const XmlElement* formats = styles->find("numFmts"))
    for (const XmlElement* format : formats->all("numFmt"))
      format_codes[format->attr("numFmtId")] = format->attr("formatCode");
  std::vector<int> xf_fonts;
  std::vector<std::string> xf_formats;
  // Limited to cellXfs because the styles part has xf elements elsewhere too, and a cell's s
  // attribute counts only these.
  for (const XmlElement* xf : styles->find("cellXfs")->all("xf")) {
    xf_fonts.push_back(std::stoi(xf->attr("fontId")));
    const std::string id = xf->attr("numFmtId");
    // The count check keeps an unknown id from reading as "", which would pass for General.
    xf_formats.push_back(format_codes.count(id) ? format_codes[id] : "builtin " + id);
  }

  Sheet sheet;
  auto xml = package.xml(part);
  for (const XmlElement* c : xml->all("c")) {
    Cell cell;
    const std::string type = c->attr("t");
    if (type == "s") {
      // Here v holds a position in the shared strings, not the text; at() throws when it lies past
      // the end.
      cell.text = shared.at(std::stoul(c->text_of("v")));
    } else if (type == "inlineStr" || type == "str") {
      // Inline text sits in t elements, perhaps several; a "str" cell has its string in v instead.
      for (const XmlElement* t : c->all("t")) cell.text += t->text;
      if (type == "str") cell.text = c->text_of("v");
    } else {
      // Other types, such as booleans and errors, keep their raw value as text and do not count as
      // numbers.
      cell.is_number = type.empty() || type == "n";
      cell.text = c->text_of("v");
    }
    const std::string s = c->attr("s");
    // Two lookups: s picks a cell format, and that names the font. With s="2" and xf_fonts[2]
    // equal to 1, the font is fonts[1]. A cell without s uses format 0.
    cell.font = fonts.at(xf_fonts.at(s.empty() ? 0 : std::stoi(s)));
    cell.font_rgb = font_colours.at(xf_fonts.at(s.empty() ? 0 : std::stoi(s)));
    cell.number_format = xf_formats.at(s.empty() ? 0 : std::stoi(s));
    sheet.cells[c->attr("r")] = cell;
  }
  for (const XmlElement* col : xml->all("col")) {
    // One col element can cover a range: min="2" max="4" sets the width of columns 2, 3 and 4.
    // Columns that no element covers stay out of the map.
    for (int i = std::stoi(col->attr("min")); i <= std::stoi(col->attr("max")); ++i)
      sheet.widths[i] = std::stod(col->attr("width"));
  }

  auto sheet_rels = relationships(package, part);
  const XmlElement* drawing_ref = xml->find("drawing");
  // Moving the unique_ptr leaves the elements in place, so drawing_ref is still valid below, but
  // xml itself is now null.
  sheet.xml = std::move(xml);
  if (!drawing_ref) return sheet;
  const std::string drawing_part = sheet_rels[drawing_ref->attr("r:id")];
  auto drawing = package.xml(drawing_part);
  auto drawing_rels = relationships(package, drawing_part);
  for (const auto& anchor : drawing->children) {
    ChartInfo chart;
    // Strips the namespace prefix: "xdr:twoCellAnchor" becomes "twoCellAnchor". Without a colon,
    // npos + 1 wraps to 0 and the whole name is kept.
    chart.anchor_kind = anchor->name.substr(anchor->name.find(':') + 1);
    chart.edit_as = anchor->attr("editAs");
    const XmlElement* from = anchor->find("xdr:from");
    // The drawing counts rows and columns from zero, as cell_name does: row 2, column 4 is "E3".
    chart.anchor_cell =
        cell_name(std::stoi(from->text_of("xdr:row")), std::stoi(from->text_of("xdr:col")));
    const XmlElement* ext = anchor->find("a:ext");
    chart.cx = std::stoll(ext->attr("cx"));
    chart.cy = std::stoll(ext->attr("cy"));
    // Relationship ids are unique only within one part, so the chart's id must be looked up in the
    // drawing's map, not the sheet's.
    chart.xml = package.xml(drawing_rels[anchor->find("c:chart")->attr("r:id")]);
    sheet.charts.push_back(std::move(chart));
  }
  return sheet;
}

}  // namespace mirelund::testing
