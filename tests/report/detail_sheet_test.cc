// The detail sheet "Resultados Detallados": values by kind, escapes, cuts.
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <iostream>

#include "analysis/workbook/workbook.h"
#include "report/report.h"
#include "report/xlsx_writing.h"
#include "test_support.h"

namespace mirelund {
namespace {

// Writes a workbook holding just the detail sheet into a temporary folder and returns what
// read_workbook makes of it, so a test compares records after a full round trip. The folder
// belongs to this function, so the file must be read before it returns. A non-null console
// receives the text printed while the sheet was added.
std::vector<NamedSheet> write_and_read_detail(const std::vector<ResultRecord>& records,
                                              std::string* console = nullptr) {
  testing::TempDir dir;
  std::string path = dir.file("detail.xlsx");
  lxw_workbook* wb = workbook_new(path.c_str());
  std::string out = testing::stdout_of([&] { add_detail_sheet(wb, records, &std::cout); });
  if (console) *console = out;
  // libxlsxwriter produces the file when the workbook is closed, so this must come before the
  // read. EXPECT is used because gtest's ASSERT macros need a function that returns void.
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  return read_workbook(path);
}

TEST(DetailSheet, ValuesComeBackByKind) {
  // The literal is broken after \x07 because a hex escape swallows following hex digits, and the
  // "e" of "esc" is one. The NUL is appended as a char, since building a string from a literal
  // stops at the first NUL.
  std::string control = std::string(
                            "tab\tline\ncr\rbell\x07"
                            "esc\x1b"
                            "nul") +
                        '\0' + "end";
  std::vector<ResultRecord> records = {
      {CellValue::whole(1), control, "Personal; Comida", "POSITIVO", CellValue::whole(5)},
      {CellValue::text("A-2"), "literal _x0041_ and _x005F_ stay", "", "NEUTRAL",
       CellValue::real(5.5)},
      {CellValue::missing(), "=1+1", "", "NO_RESPONSE", CellValue::whole(0)},
      {CellValue::boolean(true), "", "", "NEGATIVO", CellValue::real(-2.0)},
      {CellValue::date_time(make_date_time(2024, 3, 5, 14, 30, 15)), "fecha", "", "NEUTRAL",
       CellValue::whole(0)},
      {CellValue::date_time(make_date_time(1850, 1, 2)), "antigua", "", "NEUTRAL",
       CellValue::whole(0)},
  };
  auto sheets = write_and_read_detail(records);
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].name, "Resultados Detallados");
  const SheetTable& t = sheets[0].table;
  EXPECT_EQ(t.headers, (std::vector<std::string>{"response_id", "comment", "topics", "sentiment",
                                                 "sentiment_score"}));
  ASSERT_EQ(t.rows.size(), records.size());
  EXPECT_EQ(t.rows[0][1], CellValue::text(control));
  EXPECT_EQ(t.rows[0][4], CellValue::whole(5));
  EXPECT_EQ(t.rows[1][0], CellValue::text("A-2"));
  // The reader decodes _xHHHH_ escapes, so a comment that merely looks like one must not come back
  // as "A" or "_".
  EXPECT_EQ(t.rows[1][1], CellValue::text("literal _x0041_ and _x005F_ stay"));
  EXPECT_TRUE(t.rows[1][2].is_missing());  // an empty text is an empty cell
  EXPECT_EQ(t.rows[1][4], CellValue::real(5.5));
  EXPECT_TRUE(t.rows[2][0].is_missing());
  EXPECT_EQ(t.rows[2][1], CellValue::text("=1+1"));
  EXPECT_EQ(t.rows[3][0], CellValue::boolean(true));
  EXPECT_TRUE(t.rows[3][1].is_missing());
  EXPECT_EQ(t.rows[4][0], CellValue::date_time(make_date_time(2024, 3, 5, 14, 30, 15)));
  // Before 1900 a spreadsheet has no dates: the text form stands in.
  EXPECT_EQ(t.rows[5][0], CellValue::text("1850-01-02 00:00:00"));
}

TEST(DetailSheet, OverlongTextIsCutOnceWithAWarning) {
  std::string longest(32767, 'a');
  std::string too_long = longest + "bcd";
  // 32,766 + 2 = 32,768 units, one over the limit. Half an emoji cannot be kept, so the whole
  // character goes and 32,766 letters remain.
  std::string emoji_edge = std::string(32766, 'a') + "😀";  // two UTF-16 units: does not fit
  std::vector<ResultRecord> records = {
      {CellValue::whole(1), longest, "", "NEUTRAL", CellValue::whole(0)},
      {CellValue::whole(2), too_long, "", "NEUTRAL", CellValue::whole(0)},
      {CellValue::whole(3), emoji_edge, "", "NEUTRAL", CellValue::whole(0)},
  };
  std::string console;
  auto sheets = write_and_read_detail(records, &console);
  const SheetTable& t = sheets[0].table;
  EXPECT_EQ(t.rows[0][1].as_text(), longest);
  EXPECT_EQ(t.rows[1][1].as_text(), longest);
  EXPECT_EQ(t.rows[2][1].as_text(), std::string(32766, 'a'));
  // Rows are counted as in the spreadsheet, with the header in row 1: the record at index 1 is row
  // 3. The first record fills its cell exactly and gets no warning.
  EXPECT_EQ(console,
            "⚠ Row 3 of \"Resultados Detallados\": a text longer than 32,767 characters was cut "
            "to fit the cell (the CSV keeps it whole)\n"
            "⚠ Row 4 of \"Resultados Detallados\": a text longer than 32,767 characters was cut "
            "to fit the cell (the CSV keeps it whole)\n");
  EXPECT_NE(csv_text(records).find(too_long), std::string::npos);
}

}  // namespace
}  // namespace mirelund
