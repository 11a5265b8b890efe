/*
 * Checks the JSON schema that a structured request carries, by building a backend, parsing the
 * request body it makes and walking down to the schema. One helper hides the place each API has
 * for it, so the same expectations can run against both. No server is started: what is judged is
 * the body, before any sending.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "analysis/model/backend.h"

namespace mirelund {
namespace {

using nlohmann::json;

// The schema a structured request carries, whichever API sends it.
json schema_of(Api api, const std::vector<std::string>& ids) {
  ServerConfig server;
  server.api = api;
  server.model = "m";
  server.structured = true;
  const json body = json::parse(make_backend(server)->request_for("PROMPT", ids).body);
  return api == Api::kOpenAi ? body.at("response_format").at("json_schema").at("schema")
                             : body.at("format");
}

// The repeated 1001 must give two entries: three identifiers make a list of exactly three, each
// position pinned to its own id.
TEST(AnswerSchema, HoldsOneEntryForEachIdentifierInThePromptsOrder) {
  for (Api api : {Api::kOllama, Api::kOpenAi}) {
    const json list = schema_of(api, {"1001", "7", "1001"}).at("properties").at("analisis");
    SCOPED_TRACE(std::string(api_name(api)));
    EXPECT_EQ(list.at("minItems"), 3);
    EXPECT_EQ(list.at("maxItems"), 3);
    // With items false, nothing may follow the entries of prefixItems.
    EXPECT_EQ(list.at("items"), false);
    ASSERT_EQ(list.at("prefixItems").size(), 3u);
    const char* expected[] = {"1001", "7", "1001"};
    for (std::size_t i = 0; i < 3; ++i) {
      const json& entry = list.at("prefixItems")[i];
      EXPECT_EQ(entry.at("properties").at("id").at("const"), expected[i]);
      EXPECT_EQ(entry.at("properties").at("sentimiento").at("enum"),
                json::array({"POSITIVO", "NEUTRAL", "NEGATIVO"}));
      EXPECT_EQ(entry.at("required"), json::array({"id", "temas", "sentimiento", "puntuacion"}));
    }
  }
}

// With no identifiers to pin, one items schema serves the whole list and id may be any string.
TEST(AnswerSchema, WithoutIdentifiersAnyNumberOfEntries) {
  const json list = schema_of(Api::kOpenAi, {}).at("properties").at("analisis");
  EXPECT_FALSE(list.contains("prefixItems"));
  EXPECT_FALSE(list.contains("minItems"));
  EXPECT_EQ(list.at("items").at("properties").at("id"), json({{"type", "string"}}));
}

TEST(AnswerSchema, AnUnstructuredRequestCarriesNone) {
  ServerConfig server;
  server.api = Api::kOpenAi;
  server.model = "m";
  const json body = json::parse(make_backend(server)->request_for("PROMPT", {"1"}).body);
  EXPECT_FALSE(body.contains("response_format"));
}

}  // namespace
}  // namespace mirelund
