#include "wizard/server_status.h"

#include "analysis/model/model_list.h"

namespace mirelund {

ServerAnswer ask_server_models(const std::string& url, std::stop_token stop) {
  ServerAnswer answer;
  try {
    answer.models = list_local_models(url, std::move(stop));
    answer.kind = ServerAnswer::Kind::listed;
  } catch (const ModelListUnreadable& e) {
    answer.kind = ServerAnswer::Kind::unreadable;
    answer.problem = e.what();
  } catch (const HttpError&) {
    answer.kind = ServerAnswer::Kind::none;
  }
  return answer;
}

ServerStatusLine server_status_line(const ServerAnswer& answer, const std::string& url,
                                    const std::string& model) {
  using Tone = ServerStatusLine::Tone;
  switch (answer.kind) {
    case ServerAnswer::Kind::checking:
      return {"Checking the Ollama server at " + url + "...", Tone::plain};
    case ServerAnswer::Kind::none:
      return {"⚠ No Ollama server answers at " + url + ": start it with  ollama serve",
              Tone::warning};
    case ServerAnswer::Kind::unreadable:
      return {"⚠ The server at " + url +
                  " answered, but its list of models could not be read: " + answer.problem,
              Tone::warning};
    case ServerAnswer::Kind::listed:
      break;
  }
  if (model_is_listed(answer.models, model))
    return {"✓ Ollama is running and " + model + " is installed", Tone::good};
  return {"⚠ " + model + " is not installed on the Ollama server: run  ollama pull " + model,
          Tone::warning};
}

}  // namespace mirelund
