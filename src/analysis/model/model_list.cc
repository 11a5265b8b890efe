/*
 * Fetches a server's model listing, extracts the names and checks a chosen model against them.
 * list_local_models hands its reply to read_model_names, which takes the member names as arguments
 * so that differently shaped listings share the same checks.
 */
#include "analysis/model/model_list.h"

#include <algorithm>

#include "analysis/model/json_reader.h"

namespace mirelund {

std::vector<std::string> read_model_names(const HttpReply& reply, std::string_view list_member,
                                          std::string_view name_member) {
  if (reply.status != 200)
    throw ModelListUnreadable("status " + std::to_string(reply.status) +
                              (reply.reason.empty() ? "" : " " + reply.reason));
  Json body;
  try {
    body = parse_json(reply.body);
  } catch (const JsonSyntaxError& e) {
    throw ModelListUnreadable(std::string("it is not readable JSON: ") + e.what());
  }
  const std::string list(list_member), name(name_member);
  // The first two tests must precede the last: body is not const, so [] would insert a missing
  // member.
  if (!body.is_object() || !body.contains(list) || !body[list].is_array())
    throw ModelListUnreadable("it holds no list of models");
  std::vector<std::string> names;
  // Entries without a string name are skipped, so an empty list yields no names, not an error.
  for (const Json& m : body[list]) {
    if (m.is_object() && m.contains(name) && m[name].is_string())
      names.push_back(m[name].get<std::string>());
  }
  return names;
}

std::vector<std::string> list_local_models(const std::string& base_url, std::stop_token stop,
                                           const RequestLimits& limits) {
  HttpReply reply;
  try {
    reply = get_url(base_url + "/api/tags", limits, std::move(stop));
  } catch (const ReplyTooLarge& e) {
    throw ModelListUnreadable(e.what());
  }
  return read_model_names(reply, "models", "name");
}

bool model_is_listed(const std::vector<std::string>& names, const std::string& model) {
  // "gemma2" matches "gemma2:latest" but not "gemma2:9b"; "gemma2:9b" matches only itself.
  const bool untagged = model.find(':') == std::string::npos;
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return name == model || (untagged && name == model + ":latest");
  });
}

}  // namespace mirelund
