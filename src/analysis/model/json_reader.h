// Reading JSON text as the model server and the model write it, and writing
// the requests' JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "analysis/errors/error.h"

namespace mirelund {

// A JSON value with its object members in the order written.
using Json = nlohmann::ordered_json;

// Parses JSON text, accepting NaN, Infinity and -Infinity; a repeated member
// keeps its last value. Throws JsonSyntaxError describing what was expected
// and where ("...: line L column C (char N)").
struct JsonSyntaxError : Error {
  explicit JsonSyntaxError(const std::string& what) : Error(ErrorKind::kAnswer, what) {}
};
Json parse_json(std::string_view text);

// "an object", "an array", "a string", "a number", "a boolean" or "null",
// for messages about answers of an unexpected shape.
std::string_view json_kind(const Json& v);

// The compact text of a JSON value, for a request body. A prompt never holds
// invalid UTF-8 from the reader, but a stray byte must not turn into an
// exception here: it is replaced.
std::string json_text(const Json& value);

}  // namespace mirelund
