/*
 * Pins the exact text sent to the model: a fixed Spanish frame with a block of comments in the
 * middle. The block is built from pairs of identifier and text, where blank texts drop out and
 * long ones are cut. Comparisons are on whole strings, so a changed space or line break fails a
 * test.
 */
#include "analysis/model/prompt.h"

#include <gtest/gtest.h>

namespace mirelund {
namespace {

// Typed out again rather than shared with the code, so that a slip in either
// copy shows.
const std::string kHead = R"(Analiza estos comentarios de hospital en español. Para cada uno extrae:
1. Máximo 2 temas principales
2. Sentimiento: POSITIVO, NEUTRAL o NEGATIVO
3. Puntuación: -10 (muy negativo) a +10 (muy positivo)

TEMAS posibles: Atención médica, Personal, Tiempo de espera, Instalaciones, Comunicación, Trato, Citas, Seguridad, Limpieza, Comida

COMENTARIOS:
)";
// The literal opens with two line breaks: the first ends the block's last line, the second leaves
// an empty line before the instructions.
const std::string kTail = R"(

Responde SOLO con JSON válido (sin markdown):
{
  "analisis": [
    {"id": "ID", "temas": ["tema1", "tema2"], "sentimiento": "POSITIVO", "puntuacion": 5}
  ]
})";

TEST(Prompt, IsTheFixedFrameAroundTheBlock) {
  const std::string block = "[ID: 1]\nMuy bien\n\n[ID: 2]\nMal";
  EXPECT_EQ(build_prompt(block), kHead + block + kTail);
}

TEST(Prompt, UsesPrecomposedLettersAndNoCarriageReturnOrTab) {
  const std::string prompt = build_prompt("");
  // Searching for bytes rather than letters tells ñ as one code point from n followed by a
  // combining tilde, which looks the same.
  EXPECT_NE(prompt.find("espa\xC3\xB1ol"), std::string::npos);     // ñ U+00F1
  EXPECT_NE(prompt.find("M\xC3\xA1ximo"), std::string::npos);      // á U+00E1
  EXPECT_NE(prompt.find("Puntuaci\xC3\xB3n"), std::string::npos);  // ó U+00F3
  // The literal is split because a hex escape takes in every hex digit that follows, and the d of
  // "dica" is one.
  EXPECT_NE(prompt.find("m\xC3\xA9"
                        "dica"),
            std::string::npos);  // é U+00E9
  EXPECT_EQ(prompt.find_first_of("\r\t"), std::string::npos);
  EXPECT_EQ(prompt.find(" \n"), std::string::npos);
  EXPECT_EQ(prompt.back(), '}');
}

CommentItem item(CellValue id, std::string text) { return {std::move(id), std::move(text)}; }

TEST(CommentBlock, TwoItemsMakeFiveLines) {
  EXPECT_EQ(build_comment_block({item(CellValue::whole(7), "Muy buen trato"),
                                 item(CellValue::text("R-2"), "La comida fría")}),
            "[ID: 7]\nMuy buen trato\n\n[ID: R-2]\nLa comida fría");
}

TEST(CommentBlock, IdentifiersUseTheCellTextForm) {
  EXPECT_EQ(build_comment_block({item(CellValue::real(7.0), "a")}), "[ID: 7.0]\na");
  EXPECT_EQ(build_comment_block({item(CellValue::missing(), "a")}), "[ID: nan]\na");
  EXPECT_EQ(build_comment_block({item(CellValue::boolean(true), "a")}), "[ID: True]\na");
  // Inserted without escaping: a line break stays a line break.
  EXPECT_EQ(build_comment_block({item(CellValue::text("x]\ny"), "b\nc")}), "[ID: x]\ny]\nb\nc");
}

// 500 times ñ is 1000 bytes, so a cut by bytes would keep 250 letters. A text of exactly 500
// characters passes unchanged, and no mark is added where "abc" was cut.
TEST(CommentBlock, CutsTextsAt500Characters) {
  std::string exact;
  for (int i = 0; i < 500; ++i) exact += "ñ";  // two bytes each: the cut counts characters
  const std::string longer = exact + "abc";
  EXPECT_EQ(build_comment_block({item(CellValue::whole(1), longer)}), "[ID: 1]\n" + exact);
  EXPECT_EQ(build_comment_block({item(CellValue::whole(1), exact)}), "[ID: 1]\n" + exact);
}

// A no-break space counts as blank too. The identifier line goes together with its text, and no
// separator is left behind.
TEST(CommentBlock, LeavesOutItemsWithoutText) {
  EXPECT_EQ(build_comment_block({item(CellValue::whole(1), " \n\u00a0"),
                                 item(CellValue::whole(2), "ok"), item(CellValue::whole(3), "")}),
            "[ID: 2]\nok");
  EXPECT_EQ(build_comment_block({item(CellValue::whole(1), "  ")}), "");
  EXPECT_EQ(build_comment_block({}), "");
}

}  // namespace
}  // namespace mirelund
