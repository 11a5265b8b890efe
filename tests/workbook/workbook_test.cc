/*
 * Checks reading whole .xlsx files, from the zip package down to the single cell. Most tests write
 * a small workbook into a temporary folder, through FakeWorkbook, write_zip or libxlsxwriter, then
 * read it back and compare headers, row count and cell values. The narrower reads,
 * read_sheet_columns and read_header_row, are held against read_sheet on the same file, so a
 * change to one reader must keep the others in step. Bad input is expected to end in one exception
 * whose message names the file. The switch for the inflating thread is shared state that OneThread
 * changes for a scope.
 */
#include "analysis/workbook/workbook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "analysis/text/text.h"
#include "analysis/workbook/package.h"
#include "fake_workbook.h"
#include "test_support.h"

namespace mirelund {
namespace {

using testing::FakeSheet;
using testing::FakeWorkbook;
using ::testing::HasSubstr;
using testing::Part;
using testing::TempDir;

// Variant indexes of CellValue::Data, named for readable tables.
enum Kind { kMissing, kWhole, kBig, kReal, kText, kBool, kDate, kTime, kDuration };

// A missing cell comes out as "nan", and a whole 1 looks the same as the text "1". Tests that care
// about the difference also compare the CellValue or its variant index.
std::vector<std::string> texts(const std::vector<CellValue>& row) {
  std::vector<std::string> out;
  for (const auto& c : row) out.push_back(text_form(c));
  return out;
}

// An inline-string cell; without a reference when ref is empty.
std::string inline_cell(const std::string& ref, const std::string& text) {
  // The text goes into the XML as it stands, so a caller has to pass it already escaped; a bare &
  // or < would make the sheet malformed.
  return "<c" + (ref.empty() ? std::string() : " r=\"" + ref + "\"") + " t=\"inlineStr\"><is><t>" +
         text + "</t></is></c>";
}

// The one sheet of a fake workbook holding the given <sheetData> body.
SheetTable read_fake(const std::string& sheet_data, const std::string& shared_strings = "",
                     const std::string& styles = "", bool date1904 = false) {
  // The sheet name here and the one passed to read_sheet must stay equal, since read_sheet refuses
  // a name it does not find. shared_strings holds bare <si> items and styles the inside of the
  // style sheet, without their root elements.
  TempDir dir;
  FakeWorkbook wb{{{"S", sheet_data}}, shared_strings, styles, date1904};
  wb.write(dir.file("book.xlsx"));
  return read_sheet(dir.file("book.xlsx"), "S");
}

// Gives the message of a std::runtime_error. Another type of exception passes through and fails
// the test, and a read that succeeds gives "no error", which matches none of the expected
// messages.
std::string read_error(const std::function<void()>& read) {
  try {
    read();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(ReadWorkbook, ReadsAnOrdinaryWorkbookWrittenByLibxlsxwriter) {
  TempDir dir;
  std::string path = dir.file("encuesta.xlsx");
  {
    // libxlsxwriter owns the formats and worksheets made below; workbook_close writes the file and
    // frees them together with wb, so none of these pointers may be used after it.
    lxw_workbook* wb = workbook_new(path.c_str());
    lxw_format* date = workbook_add_format(wb);
    // The file stores dates, times and durations as plain numbers. Only these three number formats
    // tell the reader which kind of value to make of them.
    format_set_num_format(date, "yyyy-mm-dd hh:mm:ss");
    lxw_format* clock = workbook_add_format(wb);
    format_set_num_format(clock, "hh:mm:ss");
    lxw_format* elapsed = workbook_add_format(wb);
    format_set_num_format(elapsed, "[h]:mm:ss");
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);

    lxw_worksheet* ws = workbook_add_worksheet(wb, "Encuesta");
    // The null leaves C1 unwritten although C2 has text, so the column needs a made-up name,
    // "Column C". The second "ID" must come back as "ID.1".
    const char* headers[] = {"ID", "Comentario", nullptr, "ID", "Fecha", "Hora", "Lapso", "Total"};
    for (int c = 0; c < 8; ++c) {
      if (headers[c]) worksheet_write_string(ws, 0, c, headers[c], nullptr);
    }
    worksheet_write_number(ws, 1, 0, 1, nullptr);
    worksheet_write_string(ws, 1, 1, "Muy buena atención", nullptr);
    worksheet_write_string(ws, 1, 2, "NA", nullptr);
    worksheet_write_number(ws, 1, 3, 123, nullptr);
    lxw_datetime when = {2024, 3, 5, 14, 30, 15};
    worksheet_write_datetime(ws, 1, 4, &when, date);
    // A time is stored as a fraction of a day: 14:30 is 52200 of 86400 seconds, about 0.604. The
    // 1.5 in the next column is one and a half days and reads as 36:00:00.
    worksheet_write_number(ws, 1, 5, (14 * 3600 + 30 * 60) / 86400.0, clock);
    worksheet_write_number(ws, 1, 6, 1.5, elapsed);
    // The last argument is the result stored beside the formula. The reader takes that stored 2; a
    // formula cell without a stored result reads as missing.
    worksheet_write_formula_num(ws, 1, 7, "=1+1", nullptr, 2);
    // Row 3 stays blank; row 4 has cells only here and there.
    worksheet_write_number(ws, 3, 0, 2.5, nullptr);
    // Rows and columns count from 0 here, so this is cell C4, which ends up in rows[2][2] once the
    // header row is taken off.
    worksheet_write_boolean(ws, 3, 2, 1, nullptr);
    worksheet_write_string(ws, 3, 7, "  espacios  ", nullptr);
    // Formatting alone widens nothing and adds no row.
    worksheet_write_blank(ws, 1, 12, bold);
    worksheet_write_blank(ws, 9, 0, bold);

    lxw_worksheet* hidden = workbook_add_worksheet(wb, "Oculta");
    worksheet_write_string(hidden, 0, 0, "x", nullptr);
    worksheet_hide(hidden);
    // The file is complete only after this call, so it must come before the first read; a write
    // error stops the test here instead of showing up later as a strange read error.
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }

  auto sheets = read_workbook(path);
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0].name, "Encuesta");
  EXPECT_EQ(sheets[1].name, "Oculta");
  const SheetTable& t = sheets[0].table;
  EXPECT_THAT(t.headers, ::testing::ElementsAre("ID", "Comentario", "Column C", "ID.1", "Fecha",
                                                "Hora", "Lapso", "Total"));
  // Sheet rows 2 to 4. Row 10 holds only a bold blank and adds nothing, and the bold blank in M2
  // does not widen the eight columns.
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_THAT(texts(t.rows[0]),
              ::testing::ElementsAre("1", "Muy buena atención", "NA", "123", "2024-03-05 14:30:15",
                                     "14:30:00", "36:00:00", "2"));
  // The text forms above cannot show the kind of a value: a date kept as text would print the
  // same. These lines pin the kinds.
  EXPECT_EQ(t.rows[0][0], CellValue::whole(1));
  EXPECT_EQ(t.rows[0][4].data().index(), kDate);
  EXPECT_EQ(t.rows[0][5].data().index(), kTime);
  EXPECT_EQ(t.rows[0][6].data().index(), kDuration);
  // The blank row 3 stays in the table as a row of missing cells, so sheet row n is always found
  // at rows[n - 2].
  EXPECT_THAT(texts(t.rows[1]), ::testing::Each("nan"));
  EXPECT_THAT(texts(t.rows[2]), ::testing::ElementsAre("2.5", "nan", "True", "nan", "nan", "nan",
                                                       "nan", "  espacios  "));

  EXPECT_EQ(list_sheet_names(path), (std::vector<std::string>{"Encuesta", "Oculta"}));
  SheetTable hidden = read_sheet(path, "Oculta");
  // The first row is taken as the headers even when it is the only one, which leaves the table
  // without rows.
  EXPECT_EQ(hidden.headers, std::vector<std::string>{"x"});
  EXPECT_TRUE(hidden.rows.empty());
}

// One cell to be read below the header "h". shared_strings is needed only by cells of type "s",
// whose <v> is an index into it counted from 0.
struct CellCase {
  const char* name;
  std::string cell;  // the <c> element of A2
  std::string expected_text;
  Kind expected_kind;
  std::string shared_strings = "";
};

// Style indexes: 0 General, 1 built-in date 14, 2 "h:mm", 3 "[h]:mm:ss",
// 4 a number with a quoted "d", 5 "[Red]#,##0", 6 "mmm yyyy", 7 built-in time 21,
// 8 "mm:ss", 9 a date with an escaped space.
const char* kStyles =
    "<numFmts>"
    "<numFmt numFmtId=\"164\" formatCode=\"h:mm\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"[h]:mm:ss\"/>"
    "<numFmt numFmtId=\"166\" formatCode=\"0.00&quot; d&quot;\"/>"
    "<numFmt numFmtId=\"167\" formatCode=\"[Red]#,##0\"/>"
    "<numFmt numFmtId=\"168\" formatCode=\"mmm yyyy\"/>"
    "<numFmt numFmtId=\"169\" formatCode=\"mm:ss\"/>"
    "<numFmt numFmtId=\"170\" formatCode=\"dd/mm/yyyy\\ hh:mm\"/>"
    "</numFmts>"
    "<cellStyleXfs><xf numFmtId=\"14\"/></cellStyleXfs>"
    "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/>"
    "<xf numFmtId=\"165\"/><xf numFmtId=\"166\"/><xf numFmtId=\"167\"/><xf numFmtId=\"168\"/>"
    "<xf numFmtId=\"21\"/><xf numFmtId=\"169\"/><xf numFmtId=\"170\"/></cellXfs>";

// style is a position in the <cellXfs> list of kStyles, not a numFmtId. The single date <xf> in
// <cellStyleXfs> must not be counted: it would take position 0, and plain numbers would turn into
// dates.
std::string num(const std::string& v, int style = 0) {
  return "<c r=\"A2\" s=\"" + std::to_string(style) + "\"><v>" + v + "</v></c>";
}

TEST(ReadWorkbook, ReadsEachKindOfCellAndOddValues) {
  // Two rules to keep apart: an empty <v> reads as missing, while an empty inline or shared string
  // is a real, empty text. A boolean or ISO date that cannot be read is kept as text, but an
  // unreadable number refuses the file, as a later test checks. Serials 59 and 60 both give 28
  // February 1900, since day 60 stands for a 29 February that year did not have; 61 is 1 March.
  // The fraction 0.604340277778 is 52215 seconds, 14:30:15, plus a rest that rounding removes;
  // 0.001 is 86.4 seconds.
  const std::vector<CellCase> cases = {
      {"inline string", inline_cell("A2", "hola"), "hola", kText},
      {"inline rich text",
       "<c r=\"A2\" t=\"inlineStr\"><is><r><t>Muy </t></r><r><rPr><b/></rPr><t>bien</t></r>"
       "</is></c>",
       "Muy bien", kText},
      {"shared rich text without phonetic run", "<c r=\"A2\" t=\"s\"><v>0</v></c>", "東京", kText,
       "<si><r><t>東</t></r><r><t>京</t></r><rPh sb=\"0\" eb=\"1\"><t>トウ</t></rPh></si>"},
      {"escapes", "<c r=\"A2\" t=\"s\"><v>0</v></c>", "a\rb_x0041_c\U0001F600", kText,
       "<si><t>a_x000D_b_x005F_x0041_c_xD83D__xDE00_</t></si>"},
      {"white space kept", "<c r=\"A2\" t=\"s\"><v>1</v></c>", "  dos\n ", kText,
       "<si><t>x</t></si><si><t xml:space=\"preserve\">  dos\n </t></si>"},
      {"empty shared string", "<c r=\"A2\" t=\"s\"><v>0</v></c>", "", kText, "<si><t/></si>"},
      {"NA stays text", inline_cell("A2", "NA"), "NA", kText},
      {"formula text result", "<c r=\"A2\" t=\"str\"><f>A1</f><v>abc</v></c>", "abc", kText},
      {"formula number result", "<c r=\"A2\"><f>1+1</f><v>2</v></c>", "2", kWhole},
      {"formula without result", "<c r=\"A2\"><f>1+1</f></c>", "nan", kMissing},
      {"error", "<c r=\"A2\" t=\"e\"><v>#DIV/0!</v></c>", "nan", kMissing},
      {"boolean", "<c r=\"A2\" t=\"b\"><v>1</v></c>", "True", kBool},
      {"ISO date", "<c r=\"A2\" t=\"d\"><v>2024-03-05T14:30:00Z</v></c>", "2024-03-05 14:30:00",
       kDate},
      {"whole", num("42"), "42", kWhole},
      {"whole written as real", num("1.0"), "1", kWhole},
      {"whole in exponent form", num("1.5E+3"), "1500", kWhole},
      {"real", num("-0.25"), "-0.25", kReal},
      {"small real", num("1E-3"), "0.001", kReal},
      {"17 digits", num("12345678901234567"), "12345678901234567", kWhole},
      {"int64 max", num("9223372036854775807"), "9223372036854775807", kWhole},
      {"int64 min", num("-9223372036854775808"), "-9223372036854775808", kWhole},
      {"past int64", num("9223372036854775808"), "9223372036854775808", kBig},
      {"30 digits", num("123456789012345678901234567890"), "123456789012345678901234567890", kBig},
      {"big exponent", num("1.2345E+25"), "12345000000000000000000000", kBig},
      {"date", num("45356", 1), "2024-03-05 00:00:00", kDate},
      {"date-time to the millisecond", num("45356.604340277778", 1), "2024-03-05 14:30:15", kDate},
      {"first day", num("1", 1), "1900-01-01 00:00:00", kDate},
      {"before the phantom leap day", num("59", 1), "1900-02-28 00:00:00", kDate},
      {"phantom leap day", num("60", 1), "1900-02-28 00:00:00", kDate},
      {"after the phantom leap day", num("61", 1), "1900-03-01 00:00:00", kDate},
      {"date beyond year 9999 stays a number", num("1E+10", 1), "10000000000", kWhole},
      {"custom time", num("0.604340277778", 2), "14:30:15", kTime},
      {"built-in time", num("0.75", 7), "18:00:00", kTime},
      {"minutes and seconds", num("0.001", 8), "00:01:26.400000", kTime},
      {"elapsed time", num("1.5", 3), "36:00:00", kDuration},
      {"quoted d is no date", num("2.5", 4), "2.5", kReal},
      {"colour bracket is no date", num("3", 5), "3", kWhole},
      {"month and year", num("45356", 6), "2024-03-05 00:00:00", kDate},
      {"escaped space in a date", num("45356.5", 9), "2024-03-05 12:00:00", kDate},
      // Odd values are read cell by cell instead of refusing the file.
      {"empty shared string index", "<c r=\"A2\" t=\"s\"><v/></c>", "nan", kMissing,
       "<si><t>a</t></si>"},
      {"empty number", "<c r=\"A2\"><v></v></c>", "nan", kMissing},
      {"empty boolean", "<c r=\"A2\" t=\"b\"><v/></c>", "nan", kMissing},
      {"empty formula text", "<c r=\"A2\" t=\"str\"><f>A1</f><v/></c>", "nan", kMissing},
      {"empty date", "<c r=\"A2\" t=\"d\"><v/></c>", "nan", kMissing},
      {"empty inline string", "<c r=\"A2\" t=\"inlineStr\"><is><t/></is></c>", "", kText},
      {"boolean that is none", "<c r=\"A2\" t=\"b\"><v>yes</v></c>", "yes", kText},
      {"impossible date", "<c r=\"A2\" t=\"d\"><v>2023-02-31</v></c>", "2023-02-31", kText},
      {"negative time", "<c r=\"A2\" t=\"d\"><v>00:-5</v></c>", "00:-5", kText},
      {"huge serial as time of day", num("200000000000.5", 2), "12:00:00", kTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The header in A1 fixes the width at one column. Row 2 has to appear even when its cell has
    // no value, because an empty <v/> or a formula without a result still counts as content.
    SheetTable t = read_fake(
        "<row r=\"1\">" + inline_cell("A1", "h") + "</row><row r=\"2\">" + c.cell + "</row>",
        c.shared_strings, kStyles);
    ASSERT_EQ(t.rows.size(), 1u);
    ASSERT_EQ(t.rows[0].size(), 1u);
    EXPECT_EQ(text_form(t.rows[0][0]), c.expected_text);
    // Separates values with equal text, such as the whole 9223372036854775807 and the same digits
    // kept as a big number or as text.
    EXPECT_EQ(t.rows[0][0].data().index(), static_cast<std::size_t>(c.expected_kind));
  }
}

TEST(ReadWorkbook, ReadsCellsNestedDeeplyInsideTheSheetData) {
  // Puts 40 levels of an unknown element between the row and its cell. The cell must be found at
  // that depth, and row 2 must still be read correctly after the nesting closes.
  std::string open, close;
  for (int i = 0; i < 40; ++i) open += "<x>", close = "</x>" + close;
  SheetTable t = read_fake("<row r=\"1\">" + open + inline_cell("A1", "h") + close +
                           "</row><row r=\"2\"><c r=\"A2\"><v>7</v></c></row>");
  EXPECT_EQ(t.headers, std::vector<std::string>{"h"});
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0][0], CellValue::whole(7));
}

TEST(ReadWorkbook, Reads1904DateSystem) {
  // The 1904 system counts from 1904-01-01 as day 0, which is 1462 days after the start of the
  // usual count: 43894 here is the day that 45356 gives elsewhere, and 0.5 is noon of day 0.
  SheetTable t = read_fake("<row r=\"1\">" + inline_cell("A1", "h") + "</row><row r=\"2\">" +
                               num("43894", 1) + "</row><row r=\"3\">" + num("0.5", 1) + "</row>",
                           "", kStyles, true);
  EXPECT_EQ(text_form(t.rows[0][0]), "2024-03-05 00:00:00");
  EXPECT_EQ(text_form(t.rows[1][0]), "1904-01-01 12:00:00");
}

TEST(ReadWorkbook, PlacesCellsAndRowsWithoutReferencesAfterThePreviousOne) {
  // Without a reference a cell goes one column right of the one before it, and a row goes one
  // below. After A2 the reference C2 jumps a column, so the next cell lands in D2; after row 5 the
  // last row becomes row 6.
  SheetTable t = read_fake("<row>" + inline_cell("", "a") + inline_cell("", "b") +
                           "</row><row><c><v>1</v></c><c r=\"C2\"><v>3</v></c><c><v>4</v></c></row>"
                           "<row r=\"5\"><c><v>5</v></c></row><row><c><v>6</v></c></row>");
  EXPECT_THAT(t.headers, ::testing::ElementsAre("a", "b", "Column C", "Column D"));
  // Rows 2 to 6, with 3 and 4 blank. The width of four comes from D2, so the shorter rows are
  // filled up with missing cells.
  ASSERT_EQ(t.rows.size(), 5u);
  EXPECT_THAT(texts(t.rows[0]), ::testing::ElementsAre("1", "nan", "3", "4"));
  EXPECT_THAT(texts(t.rows[3]), ::testing::ElementsAre("5", "nan", "nan", "nan"));
  EXPECT_THAT(texts(t.rows[4]), ::testing::ElementsAre("6", "nan", "nan", "nan"));
}

TEST(ReadWorkbook, SpansTheCellsWithContentAndPadsEveryRow) {
  SheetTable t = read_fake("<row r=\"1\">" + inline_cell("A1", "x") +
                           "<c r=\"F1\" s=\"1\"/></row>"
                           "<row r=\"4\"><c r=\"B4\"><v>5</v></c><c r=\"C4\" s=\"2\"/></row>"
                           "<row r=\"10\"><c r=\"A10\" s=\"1\"/><c r=\"B10\"><v></v></c></row>"
                           "<row r=\"11\" hidden=\"1\"/>");
  // F1 and C4 carry only a style, so the last column with content is B, from B4 and B10. The
  // hidden row 11 is empty and does not lengthen the table.
  EXPECT_THAT(t.headers, ::testing::ElementsAre("x", "Column B"));
  // Rows 2 to 10: the blank rows inside stay; the empty <v/> in B10 is content.
  ASSERT_EQ(t.rows.size(), 9u);
  EXPECT_THAT(texts(t.rows[0]), ::testing::ElementsAre("nan", "nan"));
  EXPECT_THAT(texts(t.rows[2]), ::testing::ElementsAre("nan", "5"));
  EXPECT_THAT(texts(t.rows[8]), ::testing::ElementsAre("nan", "nan"));
}

TEST(ReadWorkbook, ReadsRowsAndCellsInAnyOrder) {
  // The header row comes second and B stands before A inside rows, so cells must be placed by
  // their references and not by the order in which they arrive.
  SheetTable t = read_fake(
      "<row r=\"3\"><c r=\"B3\"><v>6</v></c></row>"
      "<row r=\"1\">" +
      inline_cell("B1", "b") + inline_cell("A1", "a") +
      "</row><row r=\"2\"><c r=\"B2\"><v>4</v></c><c r=\"A2\"><v>1</v></c>"
      "<c r=\"A2\"><v>3</v></c></row>");
  EXPECT_THAT(t.headers, ::testing::ElementsAre("a", "b"));
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_THAT(texts(t.rows[0]), ::testing::ElementsAre("3", "4"));  // the later A2 wins
  EXPECT_THAT(texts(t.rows[1]), ::testing::ElementsAre("nan", "6"));
}

// A few kilobytes of file may not cost gigabytes of padding.
TEST(ReadWorkbook, KeepsFarAwayLoneCellsWithoutPaddingTheTable) {
  // XFD is column 16384, the last one. Written out in full, this table would hold 4095 x 16384
  // cells, about 67 million, for a single value.
  SheetTable wide = read_fake("<row r=\"4096\"><c r=\"XFD4096\"><v>1</v></c></row>");
  ASSERT_EQ(wide.headers.size(), 16384u);
  EXPECT_EQ(wide.headers.back(), "Column XFD");
  ASSERT_EQ(wide.rows.size(), 4095u);
  // Sheet row 4096 is rows[4094]: one less for counting from 0 and one less for the header row.
  // The neighbours must read as missing although the file has no cell for them.
  EXPECT_EQ(wide.rows[4094][16383], CellValue::whole(1));
  EXPECT_TRUE(wide.rows[4094][16382].is_missing());
  EXPECT_TRUE(wide.rows[0][0].is_missing());

  // The other extreme: the last row a sheet can have, with a single column. Blank rows must be
  // cheap as well as blank columns.
  SheetTable tall = read_fake("<row r=\"1048576\"><c r=\"A1048576\"><v>2</v></c></row>");
  ASSERT_EQ(tall.rows.size(), 1048575u);
  EXPECT_EQ(tall.rows[1048574][0], CellValue::whole(2));
}

// The command-line run reads only its two columns; those must read exactly
// as in the whole table, and the headers must be the same.
TEST(ReadSheetColumns, GivesTheWholeTablesValuesInTheWantedColumns) {
  const std::string shared = "<si><t>Muy bien</t></si><si><t>ID</t></si>";
  struct Case {
    const char* name;
    std::string sheet_data;
    std::vector<std::string> wanted;
  };
  // The cases differ in when the reader can know which columns are wanted. Usually row 1 settles
  // it. "Column C" is a made-up name that exists only because row 2 is wider than the header row,
  // and in the third case the data arrives before its headers. With "nada" no column matches, and
  // the table must still have its full shape.
  const std::vector<Case> cases = {
      {"ordinary sheet",
       "<row r=\"1\">" + inline_cell("A1", " ID ") + inline_cell("B1", "Nota") +
           inline_cell("C1", "Comments") +
           "<c r=\"D1\" t=\"s\"><v>1</v></c></row>"
           "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\"><v>9</v></c>"
           "<c r=\"C2\" t=\"s\"><v>0</v></c><c r=\"D2\" t=\"b\"><v>1</v></c></row>"
           "<row r=\"4\"><c r=\"A4\" t=\"str\"><f>x</f><v>id-4</v></c>"
           "<c r=\"B4\"><v>2.5</v></c>" +
           inline_cell("C4", "Regular") + "<c r=\"E4\" s=\"1\"><v>45356</v></c></row>",
       {"ID", "Comments"}},
      {"wanted column right of the header row",
       "<row r=\"1\">" + inline_cell("A1", "ID") +
           "</row><row r=\"2\"><c r=\"A2\"><v>1</v></c>"
           "<c r=\"C2\" t=\"s\"><v>0</v></c></row>",
       {"ID", "Column C"}},
      {"header row after the data",
       "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\"><v>2</v></c></row><row r=\"1\">" +
           inline_cell("A1", "x") + inline_cell("B1", "Comments") + "</row>",
       {"Comments"}},
      {"no column with that name",
       "<row r=\"1\">" + inline_cell("A1", "ID") +
           "</row><row r=\"2\"><c r=\"A2\"><v>1</v></c></row>",
       {"nada"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeWorkbook{{{"S", c.sheet_data}}, shared, kStyles}.write(dir.file("b.xlsx"));
    SheetTable some = read_sheet_columns(dir.file("b.xlsx"), "S", c.wanted);
    // The whole read is the measure here, so this test proves that both reads agree, while the
    // other tests prove what the values should be.
    SheetTable whole = read_sheet(dir.file("b.xlsx"), "S");
    ASSERT_EQ(some.headers, whole.headers);
    ASSERT_EQ(some.rows.size(), whole.rows.size());
    for (std::size_t col = 0; col < whole.headers.size(); ++col) {
      // Wanted names are compared with trimmed headers, so " ID " in A1 counts as "ID", yet the
      // header itself must keep its spaces.
      bool wanted = std::count(c.wanted.begin(), c.wanted.end(), trim(whole.headers[col])) > 0;
      for (std::size_t r = 0; r < whole.rows.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r) + ", column " + whole.headers[col]);
        // The rows keep the full width even though most columns were left out, so a column number
        // means the same in both tables.
        ASSERT_EQ(some.rows[r].size(), whole.headers.size());
        // CellValue() is the missing value. A column that was not asked for must read as missing
        // rather than hold a value that was read by the way.
        EXPECT_EQ(some.rows[r][col], wanted ? whole.rows[r][col] : CellValue());
      }
    }
  }
}

TEST(ReadSheetColumns, DropsTheOtherColumnsUnread) {
  TempDir dir;
  FakeWorkbook{{{"S", "<row r=\"1\">" + inline_cell("A1", "ID") + inline_cell("B1", "x") +
                          "</row><row r=\"2\"><c r=\"A2\"><v>1</v></c>"
                          "<c r=\"B2\"><v>12abc</v></c></row>"}}}
      .write(dir.file("b.xlsx"));
  // B2 holds no valid number, so the whole read refuses the file and names the cell.
  EXPECT_THAT(read_error([&] { read_sheet(dir.file("b.xlsx"), "S"); }),
              HasSubstr("invalid number '12abc' in cell B2"));
  // Column B is not asked for, so its text is never parsed and the same file reads without an
  // error; B2 simply shows up as missing.
  SheetTable t = read_sheet_columns(dir.file("b.xlsx"), "S", {"ID"});
  EXPECT_THAT(texts(t.rows[0]), ::testing::ElementsAre("1", "nan"));
}

TEST(ReadWorkbook, EmptySheetGivesEmptyTable) {
  // A formatted cell without a value is no content, so not even a header such as "Column A" is
  // made up for it.
  SheetTable t = read_fake("<row r=\"1\"><c r=\"A1\" s=\"1\"/></row>");
  EXPECT_TRUE(t.headers.empty());
  EXPECT_TRUE(t.rows.empty());
}

TEST(ReadWorkbook, NamesEmptyAndRepeatedHeadersUniquely) {
  // Names are given from left to right, and a name already taken gets the next free suffix. B1
  // becomes "A.1", so the real "A.1" in C1 has to become "A.1.1", and E1 moves on to "A.2". The
  // empty D1 is named "Column D" before G1 brings that very text, which then becomes "Column D.1".
  SheetTable t =
      read_fake("<row r=\"1\">" + inline_cell("A1", "A") + inline_cell("B1", "A") +
                inline_cell("C1", "A.1") + inline_cell("E1", "A") + "<c r=\"F1\"><v>2024</v></c>" +
                inline_cell("G1", "Column D") + inline_cell("H1", " ID ") + "</row>");
  EXPECT_THAT(t.headers, ::testing::ElementsAre("A", "A.1", "A.1.1", "Column D", "A.2", "2024",
                                                "Column D.1", " ID "));
  // Reading keeps the spaces of " ID "; trimming is a separate step that callers ask for.
  trim_headers(t);
  EXPECT_EQ(t.headers.back(), "ID");
}

TEST(ReadWorkbook, NamesAWholeRowOfOneRepeatedHeader) {
  std::string cells;
  // Fills all 16384 columns with the same header. Looking for a free suffix from 1 again for each
  // cell would take about 134 million tries, so the naming has to remember where it stopped for a
  // name. The last cell is the 16383rd repeat, hence "A.16383".
  for (int i = 0; i < 16384; ++i) cells += "<c t=\"inlineStr\"><is><t>A</t></is></c>";
  SheetTable t = read_fake("<row r=\"1\">" + cells + "</row>");
  ASSERT_EQ(t.headers.size(), 16384u);
  EXPECT_EQ(t.headers[1], "A.1");
  EXPECT_EQ(t.headers.back(), "A.16383");
}

// A package laid out the way some producers do it: the workbook part in an
// unusual folder named by an absolute target, prefixed element names, a
// chart sheet and a dialog sheet among the worksheets.
TEST(ReadWorkbook, FollowsRelationshipsNamespacesAndSheetTypes) {
  const std::string rel_ns = testing::kRelNs;
  // Targets that start with a slash count from the root of the package, the others from the folder
  // of the workbook part: "sheets/../sheets/./b.xml" leads to book/sheets/b.xml. The dialog
  // sheet's part holds a perfectly readable worksheet, so only the type of its relationship can
  // keep it out of the result. The prefixes x, s and rel mean that elements and attributes must be
  // matched by namespace and local name.
  std::vector<Part> parts = {
      {"[Content_Types].xml", "<Types/>"},
      {"_rels/.rels",
       testing::relationships(testing::relationship("r1", "officeDocument", "/book/wb.xml"))},
      {"book/wb.xml", "<x:workbook xmlns:x=\"" + std::string(testing::kMainNs) + "\" xmlns:rel=\"" +
                          rel_ns +
                          "\"><x:workbookPr date1904=\"true\"/><x:sheets>"
                          "<x:sheet name=\"Gráfico\" sheetId=\"1\" rel:id=\"c1\"/>"
                          "<x:sheet name=\"Datos\" sheetId=\"2\" state=\"hidden\" rel:id=\"s1\"/>"
                          "<x:sheet name=\"Diálogo\" sheetId=\"3\" rel:id=\"d1\"/>"
                          "<x:sheet name=\"Otra\" sheetId=\"4\" rel:id=\"s2\"/>"
                          "</x:sheets></x:workbook>"},
      {"book/_rels/wb.xml.rels",
       testing::relationships(testing::relationship("c1", "chartsheet", "/book/charts/c.xml") +
                              testing::relationship("s1", "worksheet", "/book/sheets/a.xml") +
                              testing::relationship("d1", "dialogsheet", "sheets/d.xml") +
                              testing::relationship("s2", "worksheet", "sheets/../sheets/./b.xml") +
                              testing::relationship("st", "sharedStrings", "/book/strings.xml"))},
      {"book/strings.xml", "<s:sst xmlns:s=\"" + std::string(testing::kMainNs) +
                               "\"><s:si><s:t>uno</s:t></s:si></s:sst>"},
      {"book/sheets/a.xml", "<s:worksheet xmlns:s=\"" + std::string(testing::kMainNs) +
                                "\"><s:sheetData><s:row><s:c t=\"s\"><s:v>0</s:v></s:c>"
                                "</s:row></s:sheetData></s:worksheet>"},
      {"book/sheets/b.xml", testing::sheet_xml(inline_cell("A1", "dos"))},
      {"book/sheets/d.xml", testing::sheet_xml(inline_cell("A1", "no"))},
      {"book/charts/c.xml", "<chartsheet/>"},
  };
  TempDir dir;
  std::string path = dir.file("quirks.xlsx");
  testing::write_zip(path, parts);
  auto sheets = read_workbook(path);
  // The chart and the dialog sheet are left out and the hidden "Datos" is kept, in the order of
  // the workbook part.
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0].name, "Datos");
  EXPECT_EQ(sheets[0].table.headers, std::vector<std::string>{"uno"});
  EXPECT_EQ(sheets[1].name, "Otra");
  EXPECT_EQ(sheets[1].table.headers, std::vector<std::string>{"dos"});
}

TEST(ReadWorkbook, ReadSheetAndListNamesReadOnlyWhatTheyNeed) {
  TempDir dir;
  std::string path = dir.file("book.xlsx");
  // The cell of "Bien" stands directly in the sheet data without a <row> and is read as A1 all the
  // same. "Rota" is cut off inside a cell, so a call that succeeds on this file shows that it did
  // not parse that sheet.
  FakeWorkbook wb{{{"Bien", inline_cell("A1", "ok")}, {"Rota", "<row><c>"}}};
  wb.write(path);
  EXPECT_EQ(list_sheet_names(path), (std::vector<std::string>{"Bien", "Rota"}));
  EXPECT_EQ(read_sheet(path, "Bien").headers, std::vector<std::string>{"ok"});
  EXPECT_THAT(read_error([&] { read_sheet(path, "Rota"); }), HasSubstr("not well-formed XML"));
  // Sheet names are matched with their case: "bien" is not "Bien".
  EXPECT_EQ(read_error([&] { read_sheet(path, "bien"); }),
            "Cannot read workbook '" + path + "': there is no worksheet named 'bien'");
}

// The column page reads only the header row: it names the columns exactly
// as the whole read does, and damage below row 1 is not met.
TEST(ReadHeaderRow, NamesTheColumnsAsTheWholeReadDoes) {
  // Indexes 1 and 2 hold the same text on purpose, so a repeated header can arise from two
  // different entries of the string table.
  const std::string shared =
      "<si><t>Response ID</t></si><si><t>Comentario</t></si>"
      "<si><t>Comentario</t></si><si><t>Edad</t></si>";
  const std::string styles =
      "<cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs>";
  struct Case {
    const char* name;
    std::string sheet_data;
  };
  // Several cases are ones where the first row element alone does not settle the names. An empty
  // row 1 takes its width from C3 further down, a second A1 replaces the first, and another row 1
  // follows after row 2. F1 is a date used as a header and must be named by its text form, which
  // needs the styles.
  const std::vector<Case> cases = {
      {"inline, then data", "<row r=\"1\">" + inline_cell("A1", "ID") +
                                inline_cell("B1", " Comments ") +
                                "</row><row r=\"2\"><c r=\"A2\"><v>1</v></c></row>"},
      {"shared, repeated, a gap and a number",
       "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>2</v></c>"
       "<c r=\"D1\" t=\"s\"><v>1</v></c><c r=\"E1\"><v>2024</v></c>"
       "<c r=\"F1\" s=\"1\"><v>45000</v></c></row><row r=\"2\"><c r=\"A2\"><v>1</v></c></row>"},
      {"rows and cells without numbers", "<row>" + inline_cell("", "a") + inline_cell("", "a") +
                                             "</row><row>" + inline_cell("", "x") + "</row>"},
      {"row 1 empty: names from the width", "<row r=\"3\"><c r=\"C3\"><v>1</v></c></row>"},
      {"row 1 only formatted",
       "<row r=\"1\"><c r=\"A1\" s=\"1\"/></row>"
       "<row r=\"2\"><c r=\"B2\"><v>1</v></c></row>"},
      {"empty sheet", ""},
      {"a repeated reference, the later cell an error",
       "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"A1\" t=\"e\"><v>#N/A</v></c>"
       "<c r=\"B1\" t=\"s\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>1</v></c></row>"},
      {"a repeated reference, the later cell a number",
       "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"A1\"><v>7</v></c></row>"},
      {"a second row 1 after row 2",
       "<row r=\"1\">" + inline_cell("A1", "ID") + "</row><row r=\"2\"><c r=\"A2\"><v>1</v></c>" +
           "</row><row r=\"1\">" + inline_cell("B1", "Comments") + "</row>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeWorkbook{{{"S", c.sheet_data}}, shared, styles}.write(dir.file("book.xlsx"));
    // The expected names come from the whole read, so a change to the naming rules has to reach
    // both functions or this fails.
    EXPECT_EQ(read_header_row(dir.file("book.xlsx"), "S"),
              read_sheet(dir.file("book.xlsx"), "S").headers);
  }
}

TEST(ReadHeaderRow, ListsTheColumnsOfASheetDamagedBelowRow1) {
  TempDir dir;
  const std::string path = dir.file("book.xlsx");
  // Three things are broken here: the number in A2, the row left open at the end, and the third
  // shared string with its undefined entity. The headers need only string 1, so the header read
  // must stop before the damage in both parts.
  FakeWorkbook{
      {{"S", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c>" + inline_cell("B1", "Comments") +
                 "</row><row r=\"2\"><c r=\"A2\"><v>12abc</v></c></row><row><c>"}},
      "<si><t>unused</t></si><si><t>Response ID</t></si><si><t>never &bad;</t></si>"}
      .write(path);
  EXPECT_EQ(read_header_row(path, "S"), (std::vector<std::string>{"Response ID", "Comments"}));
  // Shows that the damage is real: the whole read of the same file fails.
  EXPECT_THAT(read_error([&] { read_sheet(path, "S"); }), HasSubstr("not well-formed XML"));
}

TEST(ReadHeaderRow, RefusesWhatTheWholeReadRefusesInRow1) {
  TempDir dir;
  const std::string path = dir.file("book.xlsx");
  // In "S" the string table has one entry, so index 3 points past its end; "T" breaks off inside
  // row 1 itself. Both lie within what the header read has to look at.
  FakeWorkbook{{{"S", "<row r=\"1\"><c r=\"B1\" t=\"s\"><v>3</v></c></row>"}, {"T", "<row><c>"}},
               "<si><t>uno</t></si>"}
      .write(path);
  EXPECT_EQ(read_error([&] { read_header_row(path, "S"); }),
            "Cannot read workbook '" + path +
                "': the part 'xl/worksheets/sheet1.xml' has a shared string index '3' in cell B1 "
                "that is not in the shared strings");
  // Two reads that both succeeded would compare equal as "no error"; the exact message checked
  // just above rules that out.
  EXPECT_EQ(read_error([&] { read_header_row(path, "S"); }),
            read_error([&] { read_sheet(path, "S"); }));
  EXPECT_THAT(read_error([&] { read_header_row(path, "T"); }), HasSubstr("not well-formed XML"));
  EXPECT_EQ(read_error([&] { read_header_row(path, "s"); }),
            "Cannot read workbook '" + path + "': there is no worksheet named 's'");
}

// Builds a file for one case of bad input and returns its path.
using BadInput = std::function<std::string(const TempDir&)>;

// Starts from a good workbook and swaps the content of one part, so the rest of the file cannot be
// the cause of the error.
BadInput fake_with(const std::string& part, const std::string& content) {
  // Captures by value because the function runs later, when the strings passed to fake_with are
  // gone; capturing references would leave them dangling.
  return [=](const TempDir& dir) {
    FakeWorkbook wb{{{"S", inline_cell("A1", "h")}}, "<si><t>a</t></si>"};
    auto parts = wb.parts();
    testing::set_part(parts, part, content);
    std::string path = dir.file("bad.xlsx");
    testing::write_zip(path, parts);
    return path;
  };
}

BadInput sheet_with(const std::string& sheet_data) {
  // sheet_xml adds the surrounding worksheet element, so sheet_data may itself be malformed and
  // reaches the file unchanged.
  return fake_with("xl/worksheets/sheet1.xml", testing::sheet_xml(sheet_data));
}

TEST(ReadWorkbook, SharedStringCountIsOnlyAHint) {
  // uniqueCount sizes the string table up front; a false one must change nothing.
  for (const char* count : {"4000000000000", "0", "-5", "x", "1"}) {
    TempDir dir;
    FakeWorkbook wb{{{"S",
                      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
                      "<c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\" t=\"s\"><v>1</v></c></row>"}},
                    "<si><t>replaced below</t></si>"};
    auto parts = wb.parts();
    testing::set_part(parts, "xl/sharedStrings.xml",
                      "<sst xmlns=\"" + std::string(testing::kMainNs) + "\" uniqueCount=\"" +
                          count + "\"><si><t>uno</t></si><si><t>dos</t></si></sst>");
    std::string path = dir.file("book.xlsx");
    testing::write_zip(path, parts);
    EXPECT_EQ(read_sheet(path, "S").headers, (std::vector<std::string>{"uno", "dos", "dos.1"}))
        << count;
  }
}

TEST(ReadWorkbook, RefusesBadInputWithOneClearError) {
  const std::string sheet = "xl/worksheets/sheet1.xml";
  struct BadCase {
    const char* name;
    BadInput make;
    std::string message;
  };
  // Each message is the part that tells this failure from the others; the common beginning is
  // checked in the loop. Some cases sit just past a limit: XFE is the column after XFD, and
  // A1048577 the row after the last. The zip bomb is 24 MiB of spaces, which compress to very
  // little. The sparse table has only two cells, but their span is 16384 x 1048576, some 17
  // billion, unlike the lone far cells accepted above.
  const std::vector<BadCase> cases = {
      {"missing file", [](const TempDir& d) { return d.file("nada.xlsx"); }, "no such file"},
      {"folder", [](const TempDir& d) { return d.path().string(); }, "it is a folder"},
      {"not a zip",
       [](const TempDir& d) {
         testing::write_file(d.file("a.xlsx"), "ID,Comentario\n1,hola\n");
         return d.file("a.xlsx");
       },
       "not a zip archive"},
      {"CSV text",
       [](const TempDir& d) {
         testing::write_file(d.file("a.csv"), "\xEF\xBB\xBFID;Comentario\r\n1;Atención\r\n");
         return d.file("a.csv");
       },
       "(it is a text file such as CSV, not a zip archive): open it in a spreadsheet program and "
       "save it as an Excel workbook (.xlsx)"},
      {"old .xls or a password",
       [](const TempDir& d) {
         // The zeros are added by count, giving 512 bytes in all, because a string literal would
         // end at its first zero byte when turned into a std::string.
         testing::write_file(d.file("a.xls"), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") +
                                                  std::string(504, '\0'));
         return d.file("a.xls");
       },
       "(it is an Excel 97-2003 .xls file or a password-protected workbook): open it in a "
       "spreadsheet program and save it as an Excel workbook (.xlsx) without a password"},
      {"OpenDocument",
       [](const TempDir& d) {
         testing::write_zip(d.file("a.ods"),
                            {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                             {"content.xml", "<office:document-content/>"}});
         return d.file("a.ods");
       },
       "(it is an OpenDocument spreadsheet, .ods): open it in a spreadsheet program and save "
       "it as an Excel workbook (.xlsx)"},
      {"empty file",
       [](const TempDir& d) {
         testing::write_file(d.file("a.xlsx"), "");
         return d.file("a.xlsx");
       },
       "not an .xlsx workbook (the file is empty)"},
      {"no content types",
       [](const TempDir& d) {
         auto parts = FakeWorkbook{{{"S", inline_cell("A1", "h")}}}.parts();
         parts.erase(parts.begin());  // [Content_Types].xml comes first
         testing::write_zip(d.file("a.xlsx"), parts);
         return d.file("a.xlsx");
       },
       "it has no content types part"},
      {"zip without workbook",
       [](const TempDir& d) {
         // This archive has no content types part either, so the missing workbook must be reported
         // ahead of it.
         testing::write_zip(d.file("a.xlsx"), {{"word/document.xml", "<w/>"}});
         return d.file("a.xlsx");
       },
       "no workbook part"},
      {"truncated zip",
       [](const TempDir& d) {
         FakeWorkbook{{{"S", inline_cell("A1", "h")}}}.write(d.file("a.xlsx"));
         std::string bytes = testing::read_file(d.file("a.xlsx"));
         // A zip keeps its directory at the end, so half of the file still begins like a zip but
         // has lost the list of its parts.
         testing::write_file(d.file("a.xlsx"), bytes.substr(0, bytes.size() / 2));
         return d.file("a.xlsx");
       },
       "damaged or truncated"},
      {"missing sheet part",
       [](const TempDir& d) {
         auto parts = FakeWorkbook{{{"S", ""}}}.parts();
         // Removes only the part itself. The workbook still lists the sheet and its relationship
         // still points there, so the error can name the missing part.
         parts.erase(
             std::remove_if(parts.begin(), parts.end(),
                            [](const Part& p) { return p.name == "xl/worksheets/sheet1.xml"; }),
             parts.end());
         testing::write_zip(d.file("a.xlsx"), parts);
         return d.file("a.xlsx");
       },
       "the part 'xl/worksheets/sheet1.xml' is missing"},
      {"malformed sheet", sheet_with("<row><c r=\"A1\"><v>1</v></row>"), "not well-formed XML"},
      {"malformed workbook", fake_with("xl/workbook.xml", "<workbook"), "not well-formed XML"},
      // Found by fuzzing: the zip's directory declares the stored workbook
      // part 16 MB long while it holds no byte, so it is read ahead on a
      // second thread and its only chunk is empty.
      {"part declared large but empty",
       [](const TempDir&) {
         // The macro is a string literal that joins with the path after it. This file is read from
         // the source tree, so the temporary folder is not used.
         return std::string(MIRELUND_SOURCE_DIR
                            "/tests/workbook/fixtures/empty_part_declared_large.xlsx");
       },
       "the part 'xl/workbook.xml' is not well-formed XML"},
      {"doctype", fake_with(sheet, "<!DOCTYPE worksheet><worksheet/>"),
       "document type declaration"},
      {"entity expansion",
       fake_with("xl/sharedStrings.xml",
                 "<!DOCTYPE sst [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
                 "<sst xmlns=\"" +
                     std::string(testing::kMainNs) + "\"><si><t>&b;</t></si></sst>"),
       "document type declaration"},
      {"column past XFD", sheet_with("<row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row>"),
       "'XFE1' outside the sheet limits"},
      {"row past the last", sheet_with("<row r=\"1\"><c r=\"A1048577\"><v>1</v></c></row>"),
       "outside the sheet limits"},
      {"row number past the last", sheet_with("<row r=\"99999999999999999999\"/>"),
       "outside the sheet limits"},
      {"too many cells without references",
       sheet_with("<row>" +
                  [] {
                    std::string cells;
                    // One cell more than a row has columns. Without references the reader has to
                    // count, and the last cell would fall in column 16385.
                    for (int i = 0; i < 16385; ++i) cells += "<c><v>1</v></c>";
                    return cells;
                  }() +
                  "</row>"),
       "more than 16384 cells"},
      {"bad reference", sheet_with("<row><c r=\"12\"><v>1</v></c></row>"),
       "invalid cell reference '12'"},
      {"shared string out of range", sheet_with("<row><c r=\"A1\" t=\"s\"><v>7</v></c></row>"),
       "shared string index '7'"},
      {"bad number", sheet_with("<row><c r=\"A1\"><v>12abc</v></c></row>"),
       "invalid number '12abc' in cell A1"},
      {"zip bomb", sheet_with(std::string(24 << 20, ' ')), "zip bomb"},
      {"sparse table too large",
       sheet_with("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                  "<row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c></row>"),
       "more cells than can be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = c.make(dir);
    // read_workbook reads the sheets too, so damage in a part that list_sheet_names would not open
    // is met as well.
    std::string error = read_error([&] { read_workbook(path); });
    // The path must come first in the message whatever goes wrong, including failures deep inside
    // the package or the XML.
    EXPECT_THAT(error, HasSubstr("Cannot read workbook '" + path + "': "));
    EXPECT_THAT(error, HasSubstr(c.message));
  }
}

// Turns the inflating thread off for one scope.
class OneThread {
 public:
  OneThread() { xlsx::allow_inflate_thread(false); }
  ~OneThread() { xlsx::allow_inflate_thread(true); }
};

// A sheet large enough to be inflated on a second thread: rows of a
// number, an inline string with an escape and a shared string.
std::string large_sheet_data(int rows) {
  std::string data;
  for (int r = 1; r <= rows; ++r) {
    std::string n = std::to_string(r);
    // The numbers vary from row to row: row 1 gives 7919 and row 2 gives 15838 - 10007 = 5831. The
    // product is an int and would overflow beyond about 271,000 rows. The shared string index runs
    // through 0, 1 and 2, so the string table needs three entries.
    data += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + std::to_string(r * 7919 % 10007) +
            "</v></c>" + inline_cell("B" + n, "fila_x000D_" + n) + "<c r=\"C" + n +
            "\" t=\"s\"><v>" + std::to_string(r % 3) + "</v></c></row>";
  }
  return data;
}

// A workbook of 20,000 such rows, its sheet past the size that takes the
// inflating thread.
void write_large_workbook(const std::string& path) {
  FakeWorkbook{{{"S", large_sheet_data(20000)}},
               "<si><t>a</t></si><si><t>b</t></si><si><t>c</t></si>"}
      .write(path);
  // Without this check a smaller sheet would quietly take the path without the thread, and the
  // tests below would compare that path with itself. A failed ASSERT returns only from this
  // helper, not from the test that called it.
  ASSERT_GE(xlsx::Package(path).declared_size("xl/worksheets/sheet1.xml"),
            xlsx::Package::kInflateThreadFrom);
}

TEST(ReadWorkbook, ReadsTheSameWithOrWithoutTheInflatingThread) {
  TempDir dir;
  std::string path = dir.file("large.xlsx");
  write_large_workbook(path);
  SheetTable two = read_sheet(path, "S");
  // Declared outside the block so that the table outlives OneThread, which covers just the second
  // read.
  SheetTable one;
  {
    OneThread off;
    one = read_sheet(path, "S");
  }
  // 20,000 sheet rows less the header row; rows[19998] is therefore sheet row 20000.
  ASSERT_EQ(two.rows.size(), 19999u);
  EXPECT_EQ(one.headers, two.headers);
  ASSERT_EQ(one.rows.size(), two.rows.size());
  for (std::size_t r = 0; r < two.rows.size(); ++r) {
    // Both rows are copied into vectors so that they compare cell by cell. It stops at the first
    // difference, since one shifted row would otherwise report thousands.
    ASSERT_EQ(std::vector<CellValue>(one.rows[r]), std::vector<CellValue>(two.rows[r])) << r;
  }
  // The last row shows that the data is complete to the end and decoded: _x000D_ became a carriage
  // return, and 20000 % 3 = 2 picks the shared string "c".
  EXPECT_EQ(two.rows[19998][1], CellValue::text("fila\r20000"));
  EXPECT_EQ(two.rows[19998][2], CellValue::text("c"));
}

TEST(ReadWorkbook, ReportsADamagedPart) {
  TempDir dir;
  std::string path = dir.file("damaged.xlsx");
  write_large_workbook(path);
  std::string bytes = testing::read_file(path);
  // The worksheet is by far the largest part; spoil the middle of its data.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x5A;
  testing::write_file(path, bytes);
  // Here the sheet is large enough for the second thread, so a failure there must reach the caller
  // as an ordinary exception that names the part.
  EXPECT_THAT(read_error([&] { read_workbook(path); }),
              HasSubstr("the part 'xl/worksheets/sheet1.xml'"));
  // From here to the end of the test the same damage is read on one thread and must be reported
  // for the same part.
  OneThread off;
  EXPECT_THAT(read_error([&] { read_workbook(path); }),
              HasSubstr("the part 'xl/worksheets/sheet1.xml'"));
}

TEST(ReadWorkbook, ReadsFilesFromOtherSpreadsheetApplications) {
  std::string dir = testing::shared_fixture_dir();
  // The fixtures are kept outside the project, so a checkout without them skips this test instead
  // of failing.
  if (dir.empty()) GTEST_SKIP() << "the shared .xlsx fixtures are not beside the project";
  auto read = [&](const std::string& name) { return read_workbook(dir + "/" + name); };

  auto any = read("any_sheets.xlsx");
  std::vector<std::string> names;
  for (const auto& s : any) names.push_back(s.name);
  // Hidden and very hidden sheets are read like visible ones.
  EXPECT_THAT(names, ::testing::ElementsAre("Visible", "Hidden", "VeryHidden"));

  // The table is copied out with auto. The vector that read returns dies at the end of this
  // statement, so a reference into it would dangle.
  auto d1904 = read("date_1904.xlsx")[0].table;
  // A date in the first row becomes a header through its text form, time included.
  EXPECT_EQ(d1904.headers[0], "2021-01-01 00:00:00");
  EXPECT_EQ(text_form(d1904.rows[0][0]), "2021-01-02 00:00:00");
  // In the same column the next value is a duration, so the kind is decided for each cell and not
  // for the column.
  EXPECT_EQ(d1904.rows[1][0].data().index(), static_cast<std::size_t>(kDuration));

  // The phonetic runs of the string must not be added to its text.
  EXPECT_EQ(read("rph.xlsx")[0].table.headers[0], "課きく　毛こ");
  EXPECT_EQ(read("has_x000D_.xlsx")[0].table.headers[0], "ABC\r\nDEF");
  auto rich = read("richtext-namespaced.xlsx")[0].table;
  EXPECT_EQ(rich.headers[0], "inline string\nLine 2\nLine 3");
  EXPECT_EQ(rich.headers[7], "shared string\nLine 2\nLine 3");

  auto prefixed = read("nonstandard-xml-ns-prefix.xlsx")[0].table;
  EXPECT_THAT(prefixed.headers, ::testing::ElementsAre("a", "b"));
  EXPECT_THAT(texts(prefixed.rows[1]), ::testing::ElementsAre("2", "4"));

  auto cdata = read("inlineStr_cdata.xlsx")[0].table;
  EXPECT_THAT(cdata.headers, ::testing::ElementsAre("Hello CDATA", "World"));
  // The digits come from an inline string, so the value stays text and is not turned into a
  // number.
  EXPECT_EQ(cdata.rows[0][0], CellValue::text("12345"));

  auto errors = read("errors.xlsx")[0].table;
  EXPECT_EQ(errors.headers, std::vector<std::string>{"Column A"});
  EXPECT_EQ(errors.rows.size(), 6u);  // A2:A7; the empty hidden row 20 adds nothing
  EXPECT_THAT(texts(errors.rows[5]), ::testing::ElementsAre("nan"));

  auto formulas = read("formula.issue.xlsx")[0].table;
  EXPECT_EQ(formulas.headers[0], "23");
  // The second 23 is a repeated header with the suffix .1, not the number 23.1.
  EXPECT_EQ(formulas.headers[2], "23.1");
  EXPECT_EQ(formulas.rows[11][6], CellValue::whole(2));
  EXPECT_EQ(formulas.rows[12][9], CellValue::text("US"));

  // An empty shared string is an empty text and must not be confused with a missing cell.
  EXPECT_EQ(read("empty_shared_string.xlsx")[0].table.rows[0][0], CellValue::text(""));
}

}  // namespace
}  // namespace mirelund
