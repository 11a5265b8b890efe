/*
 * Checks how the names of a local model server's models are fetched and how a wanted model is
 * looked up among them. The fetch tests start a stub server, or take a port that refuses or stays
 * silent, and pass its address to list_local_models. Two kinds of failure are kept apart:
 * ModelListUnreadable for an answer that came but holds no list, and HttpError where no answer
 * came. The lookup test needs no server and works on a fixed list of names.
 */
#include "analysis/model/model_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stub_server.h"
#include "test_support.h"

namespace mirelund {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ScriptedReply;
using testing::StubServer;

TEST(ListLocalModels, AsksForTheTagsAndGivesTheNamesInOrder) {
  StubServer server;
  server.hold_models({"gemma2:9b", "llama3:latest"});
  EXPECT_EQ(list_local_models(server.url()),
            (std::vector<std::string>{"gemma2:9b", "llama3:latest"}));
  ASSERT_EQ(server.get_requests().size(), 1u);
  EXPECT_EQ(server.get_requests()[0].path, "/api/tags");
  // requests() holds the POSTs the stub received, so an empty list shows that asking for the names
  // posts nothing.
  EXPECT_TRUE(server.requests().empty());
}

// A server that answers with anything but a list of models is told apart
// from no server at all: the window names what it got instead.
TEST(ListLocalModels, AnAnswerThatIsNoListIsUnreadable) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    const char* error;
  };
  // The oversized body holds 2 << 20 = 2097152 letters, twice the 1048576 bytes named in the
  // expected error, so the size is reported before the missing names matter.
  const std::vector<Case> cases = {
      {"error status", {404, R"({"error":"not found"})"}, "status 404 Not Found"},
      {"not JSON", {200, "<html>proxy login</html>", "text/html"}, "it is not readable JSON: "},
      {"nested too deep",
       {200, std::string(10000, '[') + std::string(10000, ']')},
       "it is not readable JSON: nesting deeper than"},
      {"too large",
       {200, R"({"models": [")" + std::string(2 << 20, 'x') + R"("]})"},
       "the reply is larger than 1048576 bytes"},
      {"no list", {200, R"({"models": {}})"}, "it holds no list of models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer server;
    server.answer_get("/api/tags", c.reply);
    try {
      list_local_models(server.url());
      ADD_FAILURE() << "no error";
    } catch (const ModelListUnreadable& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

TEST(ListLocalModels, NoServerIsNoAnswer) {
  testing::ClosedPort closed;
  try {
    list_local_models(closed.url());
    ADD_FAILURE() << "no error";
  } catch (const ModelListUnreadable& e) {
    // An answer was impossible here, so this type is a failure although it is an exception; the
    // empty HttpError handler below is the way to pass.
    ADD_FAILURE() << "taken for an answer: " << e.what();
  } catch (const HttpError&) {
  }
}

TEST(ListLocalModels, ASilentServerIsGivenUpWithinTheLimit) {
  testing::SilentPort silent;
  const RequestLimits quick{200ms, 200ms, 1 << 20, 300ms};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(list_local_models(silent.url(), {}, quick), HttpError);
  // The limits are 300 ms at most; 5 s leaves room for a slow machine and still catches a call
  // that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The list goes to the server named, never to a proxy the environment names.
TEST(ListLocalModels, NeverGoesThroughAProxy) {
  StubServer server, proxy;
  server.hold_models({"gemma2:2b"});
  proxy.hold_models({"from the proxy"});
  std::vector<std::string> models;
  {
    // The proxy setting lasts for this block, which is why models is declared outside it. The two
    // servers hold different names, so a detour would show in the result as well as in the proxy's
    // requests.
    const testing::ProxyEnvironment environment(proxy.url());
    models = list_local_models(server.url());
  }
  EXPECT_EQ(models, std::vector<std::string>{"gemma2:2b"});
  EXPECT_TRUE(proxy.get_requests().empty());
}

// An untagged name stands for its "latest" tag and no other: "mistral" finds "mistral:latest", but
// "gemma2" does not find "gemma2:9b".
TEST(ModelIsListed, SameNameOrLatestForAnUntaggedName) {
  const std::vector<std::string> listed = {"gemma2:9b", "mistral:latest", "phi3:mini"};
  struct Case {
    const char* model;
    bool listed;
  };
  for (const Case& c : std::vector<Case>{{"gemma2:9b", true},
                                         {"gemma2:2b", false},
                                         {"gemma2", false},
                                         {"mistral", true},
                                         {"mistral:latest", true},
                                         {"phi3", false},
                                         {"phi3:mini", true}}) {
    EXPECT_EQ(model_is_listed(listed, c.model), c.listed) << c.model;
  }
}

}  // namespace
}  // namespace mirelund
