// Writes a seed corpus for each fuzz target: make_seeds OUTDIR fills
// OUTDIR/workbook_file, OUTDIR/sheet_part, ... with small valid inputs and a
// few near misses, each showing one feature the reader or parser handles.
#include <fstream>
#include <iostream>

#include "analysis/model/journal.h"
#include "fuzz_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using mirelund::testing::FakeWorkbook;
using mirelund::testing::Part;

// Creates the target's folder on demand, so the calls in main need no set-up order. Binary mode
// keeps each "\n" and NUL as written on every platform, which the journal seeds need because their
// records state byte lengths. A seed of the same name is overwritten.
void save(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Goes through one scratch file, since the zip writers take a path, and returns its bytes. Each
// call reuses that file, so only the returned string keeps an earlier archive.
std::string zip_bytes(const std::vector<Part>& parts, bool stored) {
  const std::string path = mirelund::fuzz::scratch_path("seed.xlsx");
  if (stored)
    mirelund::fuzz::write_stored_zip(path, parts);
  else
    mirelund::testing::write_zip(path, parts);
  return mirelund::testing::read_file(path);
}

// Worksheet bodies, each showing one thing the sheet parser handles.
const std::vector<std::pair<std::string, std::string>> kSheets = {
    {"kinds", mirelund::fuzz::kSheetData},
    {"no_references",
     "<row><c t=\"inlineStr\"><is><t>ID</t></is></c><c t=\"inlineStr\"><is><t>Texto</t></is></c>"
     "</row><row><c><v>1</v></c><c t=\"inlineStr\"><is><t>hola</t></is></c></row>"},
    {"out_of_order",
     "<row r=\"3\"><c r=\"B3\"><v>2</v></c><c r=\"A3\"><v>1</v></c></row>"
     "<row r=\"1\"><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"A1\" t=\"s\"><v>0</v></c></row>"},
    {"sparse_far",
     "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"
     "<row r=\"1048576\"><c r=\"XFD1048576\"><v>1</v></c></row>"},
    {"repeated_headers",
     "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>5</v></c>"
     "<c r=\"C1\" t=\"inlineStr\"><is><t>ID.1</t></is></c><c r=\"E1\"><v>3</v></c>"
     "<c r=\"F1\" t=\"inlineStr\"><is><t>3</t></is></c></row>"
     "<row r=\"2\"><c r=\"G2\"><v>1</v></c></row>"},
    {"numbers",
     "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>2</v></c></row>"
     "<row r=\"2\"><c r=\"A2\"><v>99999999999999999999999</v></c><c r=\"B2\"><v>1e308</v></c>"
     "<c r=\"C2\"><v>-0</v></c><c r=\"D2\" s=\"2\"><v>-0.5</v></c><c r=\"E2\" s=\"5\">"
     "<v>0.99999999999</v></c><c r=\"F2\" s=\"4\"><v>-1e20</v></c><c r=\"G2\" s=\"6\">"
     "<v>2958465.9999999</v></c></row>"},
    {"iso_dates",
     "<row r=\"1\"><c r=\"A1\" t=\"d\"><v>1900-02-29</v></c><c r=\"B1\" t=\"d\">"
     "<v>23:59:59.999</v></c></row><row r=\"2\"><c r=\"A2\" t=\"d\"><v>9999-12-31T23:59:59</v>"
     "</c><c r=\"B2\" t=\"d\"><v>2024-02-30</v></c></row>"},
    {"escapes",
     "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a_x000D_b_x005F_x0041_ _xD83D__xDE00_"
     "_xD800_</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><r><t>&amp;&lt;&#233;&#x1F600;"
     "</t></r><rPh><t>x</t></rPh></is></c></row>"},
    {"nested", "<row r=\"1\"><x><c r=\"A1\"><v>1</v></c></x></row>"},
    {"empty", ""},
};

// Shared strings parts (the <sst> element whole).
const std::vector<std::pair<std::string, std::string>> kStrings = {
    {"fixed", std::string("<sst xmlns=\"") + mirelund::testing::kMainNs + "\">" +
                  mirelund::fuzz::kSharedStrings + "</sst>"},
    {"counted",
     std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><sst xmlns=\"") +
         mirelund::testing::kMainNs +
         "\" count=\"3\" uniqueCount=\"99\"><si><t>A</t></si><si><t>B</t></si></sst>"},
    {"prefixed", std::string("<x:sst xmlns:x=\"") + mirelund::testing::kMainNs +
                     "\"><x:si><x:r><x:t>a</x:t></x:r><x:r><x:t xml:space=\"preserve\"> b "
                     "</x:t></x:r></x:si><x:si/></x:sst>"},
    {"strict",
     "<sst xmlns=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><si><t>_x0009_tab</t></si>"
     "</sst>"},
    {"utf16", std::string("\xFF\xFE<\0s\0s\0t\0/\0>\0", 14)},
};

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is taken; any other count exits with 2 before anything is written.
  if (argc != 2) {
    std::cerr << "usage: make_seeds OUTDIR\n";
    return 2;
  }
  const fs::path out = argv[1];
  const FakeWorkbook base = mirelund::fuzz::fixed_workbook();

  // Each body serves two targets. It holds only the rows, and sheet_xml wraps them into a
  // worksheet.
  for (const auto& [name, body] : kSheets) {
    save(out / "sheet_part", name, mirelund::testing::sheet_xml(body));
    save(out / "header_row", name, mirelund::testing::sheet_xml(body));
  }
  // Spelled out whole because the dimension element stands before sheetData, where a rows-only
  // body cannot put it. Both the dimension (A1:C3) and the spans (1:3) announce more cells than
  // the single A1 that follows.
  save(out / "sheet_part", "dimension_and_formula",
       std::string("<worksheet xmlns=\"") + mirelund::testing::kMainNs +
           "\"><dimension ref=\"A1:C3\"/><sheetData><row r=\"1\" spans=\"1:3\">"
           "<c r=\"A1\" t=\"str\"><f>1+1</f><v>2</v></c></row></sheetData></worksheet>");
  // Saved without wrapping, as each string is already a complete part. The utf16 one contains NUL
  // bytes, so it was built with an explicit length of 14: 2 for the byte order mark and 6
  // characters of 2 bytes.
  for (const auto& [name, body] : kStrings) save(out / "shared_strings_part", name, body);

  // Whole files: the fixed workbook stored and deflated, one of several
  // sheets, 1904 dates, and the near misses the reader must refuse cleanly.
  const fs::path wf = out / "workbook_file";
  save(wf, "fixed_stored", zip_bytes(base.parts(), true));
  save(wf, "fixed_deflated", zip_bytes(base.parts(), false));
  FakeWorkbook several = base;
  // Picks bodies by position: 1 is no_references and 2 is out_of_order. Inserting an entry earlier
  // in kSheets changes what this seed shows.
  several.sheets = {{"Uno", kSheets[1].second}, {"Dos", kSheets[2].second}, {"Tres", ""}};
  several.date1904 = true;
  save(wf, "several_sheets", zip_bytes(several.parts(), true));
  auto no_workbook = base.parts();
  // Removes the third part by position, so the seed's name holds only while parts() keeps its
  // order.
  no_workbook.erase(no_workbook.begin() + 2);
  save(wf, "no_workbook_part", zip_bytes(no_workbook, true));
  save(wf, "not_a_zip", "ID,Comentario\n1,hola\n");
  // A zip archive keeps its directory at the end, so the first 300 bytes of a longer file lack it.
  save(wf, "truncated", zip_bytes(base.parts(), true).substr(0, 300));

  // Answers as models write them: plain, fenced, objects on separate lines,
  // the extensions the reader accepts and a few it refuses.
  const fs::path an = out / "answer";
  // One id is a number and the other a text, and the second entry leaves out "confianza".
  save(an, "plain",
       R"({"analisis": [{"id": 1, "tema": "Atención", "sentimiento": "positivo", )"
       R"("confianza": 0.9}, {"id": "2", "tema": "Espera", "sentimiento": "negativo"}]})");
  save(an, "fenced", "```json\n{\"analisis\": [{\"id\": 1}]}\n```\n");
  // Only a blank line parts the two objects; the comma that JSON requires between them is absent.
  save(an, "joined_objects", "{\"analisis\": [\n{\"id\": 1}\n\n{\"id\": 2}\n]}");
  // The key "a" comes twice. 1e999 is beyond a double and 1.5e-400 is below its smallest nonzero
  // value; "e" is the largest unsigned 64-bit number, and "f" is one less than the smallest signed
  // one.
  save(an, "extensions",
       "{\"a\": NaN, \"b\": -Infinity, \"c\": Infinity, \"a\": 1e999, \"d\": -0, "
       "\"e\": 18446744073709551615, \"f\": -9223372036854775809, \"g\": 1.5e-400}");
  save(an, "escapes", R"({"s": "\ud83d\ude00 \ud800 \u00e9 \" \\ \/ \b\f\n\r\t"})");
  save(an, "wrong_shape", "[{\"id\": 1}]");
  // By the rules of AnalysisEntry, the null and array ids are dropped but true is a usable id. The
  // bare 3 is not an object at all.
  save(an, "bad_ids", R"({"analisis": [{"id": null}, {"id": [1]}, 3, {"id": true}]})");
  save(an, "unterminated", "{\"analisis\": [{\"id\": 1, \"tema\": \"sin fin");
  // Every bracket is closed, so depth alone is what this seed tries.
  save(an, "deep", std::string(600, '[') + std::string(600, ']'));

  // Journals: whole ones, one torn at its end, a foreign file.
  const fs::path jn = out / "journal";
  const std::string header = "mirelund answer journal 1\n";
  // The length counts the reply's bytes, which lets a reply hold line breaks of its own:
  // "otra\nrespuesta" gives 14. With a digest of 64 characters and a space, the length starts at
  // offset 65, where a seed below patches it; changing this layout moves that offset.
  const auto record = [](const std::string& request, const std::string& reply) {
    return mirelund::request_digest(request) + " " + std::to_string(reply.size()) + "\n" + reply +
           "\n";
  };
  // The second record has an empty reply, so its length is 0 and two line breaks follow each
  // other.
  const std::string two = header + record("uno", "{\"analisis\": []}") + record("dos", "");
  save(jn, "header_only", header);
  save(jn, "two_records", two);
  // Same request as the first record, hence the same digest, with a different reply.
  save(jn, "repeated", two + record("uno", "otra\nrespuesta"));
  // The cut applies to the last record alone. After a 64-character digest its first line takes 68
  // bytes, so 90 keeps 22 of the reply's 23 bytes and the earlier records stay whole.
  save(jn, "torn", two + record("tres", "{\"analisis\": [1, 2, 3]}").substr(0, 90));
  save(jn, "foreign", "mirelund answer journal 2\n");
  save(jn, "empty", "");
  // A length that lies, in both directions, with whole records after it.
  save(jn, "length_too_long", header + record("uno", "a").replace(65, 1, "9") + record("dos", "b"));
  // The length says 1 but three bytes follow, so "b" stands where the record's closing line break
  // belongs.
  save(jn, "length_too_short",
       header + mirelund::request_digest("uno") + " 1\nabc\n" + record("dos", "b"));
  // The stray text has a line to itself, so the next record still begins at a line start; in the
  // following seed it runs straight into the digest.
  save(jn, "garbage_between", two + "basura\n" + record("tres", "c"));
  save(jn, "garbage_glued", two + "basura" + record("tres", "c"));

  // Replies for the whole pipeline: sound ones, and the kinds that broke it
  // (prose, a cut-off answer, no "analisis", scores that are not finite or
  // overflow the averages, texts that escape past a cell's limit).
  const fs::path pl = out / "pipeline";
  // The ids have the same kinds as those in the pipeline target's survey: 1, "2" and 3.5. Topics
  // come as an array and as a text, and so does one score.
  save(pl, "sound",
       R"({"analisis": [{"id": 1, "temas": ["Personal", "Trato"], "sentimiento": "POSITIVO", )"
       R"("puntuacion": 8}, {"id": "2", "temas": ["Tiempo de espera"], "sentimiento": )"
       R"("NEGATIVO", "puntuacion": -6}, {"id": 3.5, "temas": "Comida", "sentimiento": )"
       R"("NEUTRAL", "puntuacion": "2"}]})");
  save(pl, "fenced",
       "```json\n{\"analisis\": [\n{\"id\": 1, \"puntuacion\": 5}\n"
       "{\"id\": \"2\", \"puntuacion\": -5}\n]}\n```");
  save(pl, "prose", "Lo siento, no puedo analizar estos comentarios.");
  save(pl, "cut_off", R"({"analisis": [{"id": 1, "temas": ["Pers)");
  save(pl, "no_analisis", R"({"resultado": [{"id": 1}]})");
  save(pl, "not_finite",
       R"({"analisis": [{"id": 1, "temas": ["A"], "puntuacion": NaN}, {"id": "2", "temas": )"
       R"(["A"], "puntuacion": Infinity}, {"id": 3.5, "temas": ["B"], "puntuacion": -Infinity}]})");
  // Two scores of 1e308 share topic "A": their sum, 2e308, exceeds the largest double, about
  // 1.8e308, though each is finite.
  save(pl, "huge",
       R"({"analisis": [{"id": 1, "temas": ["A"], "puntuacion": 1e308}, {"id": "2", "temas": )"
       R"(["A"], "puntuacion": 1e308}, {"id": 3.5, "temas": ["B"], "puntuacion": -1e308}]})");
  std::string controls;
  // Each turn adds six characters, a JSON escape that decodes to one control character. Written in
  // a workbook as _x0001_, the 5000 of them take 35,000 characters, past the 32,767 a cell may
  // hold.
  for (int i = 0; i < 5000; ++i) controls += "\\u0001";
  save(pl, "escaped_topic",
       "{\"analisis\": [{\"id\": 1, \"temas\": [\"" + controls + "\"], \"puntuacion\": 1}]}");
  return 0;
}
