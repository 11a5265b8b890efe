// Builds small .xlsx packages part by part, so a test can show one producer
// quirk or one hostile part without a spreadsheet application.
#pragma once

#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mirelund::testing {

inline constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* kPackageRelNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";

struct Part {
  std::string name;
  std::string content;
};

// Writes the parts as a zip archive at path (deflated).
inline void write_zip(const std::string& path, const std::vector<Part>& parts) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("cannot create " + path);
  for (const auto& p : parts) {
    zip_source_t* src = zip_source_buffer(z, p.content.data(), p.content.size(), 0);
    if (!src || zip_file_add(z, p.name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("cannot add " + p.name);
    }
  }
  if (zip_close(z) != 0) throw std::runtime_error("cannot write " + path);
}

inline std::string relationship(const std::string& id, const std::string& type,
                                const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + std::string(kRelNs) + "/" + type +
         "\" Target=\"" + target + "\"/>";
}

inline std::string relationships(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" +
         std::string(kPackageRelNs) + "\">" + body + "</Relationships>";
}

// A worksheet part around the given <sheetData> body.
inline std::string sheet_xml(const std::string& sheet_data) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"" + std::string(kMainNs) +
         "\"><sheetData>" + sheet_data + "</sheetData></worksheet>";
}

struct FakeSheet {
  std::string name;
  std::string sheet_data;  // the <sheetData> body: <row>...</row>...
};

struct FakeWorkbook {
  std::vector<FakeSheet> sheets;
  std::string shared_strings = {};  // <si> items; no shared strings part when empty
  std::string styles = {};          // body of <styleSheet> (numFmts, cellXfs); none when empty
  bool date1904 = false;

  // The parts of a minimal workbook: content types, package and workbook
  // relationships, workbook, worksheets and the optional shared strings and
  // styles.
  std::vector<Part> parts() const {
    std::string sheet_list, rels;
    std::vector<Part> out;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      std::string id = "rId" + std::to_string(i + 1);
      std::string file = "worksheets/sheet" + std::to_string(i + 1) + ".xml";
      sheet_list += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + std::to_string(i + 1) +
                    "\" r:id=\"" + id + "\"/>";
      rels += relationship(id, "worksheet", file);
      out.push_back({"xl/" + file, sheet_xml(sheets[i].sheet_data)});
    }
    if (!shared_strings.empty()) {
      rels += relationship("rIdS", "sharedStrings", "sharedStrings.xml");
      out.push_back({"xl/sharedStrings.xml",
                     "<sst xmlns=\"" + std::string(kMainNs) + "\">" + shared_strings + "</sst>"});
    }
    if (!styles.empty()) {
      rels += relationship("rIdT", "styles", "styles.xml");
      out.push_back({"xl/styles.xml", "<styleSheet xmlns=\"" + std::string(kMainNs) + "\">" +
                                          styles + "</styleSheet>"});
    }
    out.insert(
        out.begin(),
        {{"[Content_Types].xml",
          "<?xml version=\"1.0\"?><Types "
          "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
         {"_rels/.rels", relationships(relationship("rId1", "officeDocument", "xl/workbook.xml"))},
         {"xl/workbook.xml", "<?xml version=\"1.0\"?><workbook xmlns=\"" + std::string(kMainNs) +
                                 "\" xmlns:r=\"" + kRelNs + "\">" +
                                 (date1904 ? "<workbookPr date1904=\"1\"/>" : "") + "<sheets>" +
                                 sheet_list + "</sheets></workbook>"},
         {"xl/_rels/workbook.xml.rels", relationships(rels)}});
    return out;
  }

  void write(const std::string& path) const { write_zip(path, parts()); }
};

// Replaces the content of the named part (or adds it).
inline void set_part(std::vector<Part>& parts, const std::string& name, std::string content) {
  for (auto& p : parts) {
    if (p.name == name) {
      p.content = std::move(content);
      return;
    }
  }
  parts.push_back({name, std::move(content)});
}

}  // namespace mirelund::testing
