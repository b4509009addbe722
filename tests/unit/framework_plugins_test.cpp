/*
 * Checks the handlers for the page's shell and process commands, and the resolver through which
 * they answer. make_call() builds a call whose answers land in a shared vector; a test hands it to
 * a plugin's handle() and then looks at the answers and at what the opener or app double recorded.
 * The result of handle() says only whether the plugin knows the command, so a refused address
 * still returns true and carries its error in the answer.
 */
#include "shell/framework_plugins.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/invoke.h"
#include "support/app_handle_double.h"

namespace voxhaven {
namespace {

using nlohmann::json;
using testing::AppHandleDouble;

struct Call {
  Invoke invoke;
  std::shared_ptr<std::vector<InvokeAnswer>> answers;
};

// The vector is shared because the callback keeps its own reference and may still fire when an
// unanswered call is destroyed. The call stores a plain pointer to app, so app has to outlive it.
Call make_call(AppHandleDouble& app, InvokePayload payload) {
  auto answers = std::make_shared<std::vector<InvokeAnswer>>();
  return {
      Invoke{"", std::move(payload), "main", &app,
             InvokeResolver("c", [answers](InvokeAnswer a) { answers->push_back(std::move(a)); })},
      answers};
}

TEST(IsWebAddress, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* url;
    bool web;
  };
  for (auto [url, web] :
       {Case{"https://example.org/a?b=c", true}, Case{"http://localhost:8080", true},
        Case{"HTTPS://EXAMPLE.ORG", true}, Case{"file:///etc/passwd", false},
        Case{"javascript:alert(1)", false}, Case{"ftp://example.org", false},
        Case{"https://", false}, Case{"https:///etc/passwd", false}, Case{"https://a b", false},
        Case{"https://a\n--help", false}, Case{"-https://a", false}, Case{"", false}})
    EXPECT_EQ(is_web_address(url), web) << url;
}

TEST(ShellPlugin, OpensWebAddressesAndRefusesTheRestWithoutStartingAnything) {
  struct Case {
    json args;
    std::optional<std::string> opened;
    InvokeAnswer answer;
  };
  // An empty opened means the opener must not be called at all. A path of the wrong type and a
  // missing path give the same message.
  const std::vector<Case> cases{
      {{{"path", "https://vb-audio.com/Cable/"}}, "https://vb-audio.com/Cable/", json(nullptr)},
      {{{"path", "file:///etc/passwd"}},
       std::nullopt,
       std::unexpected(
           "Refused to open file:///etc/passwd: only http and https addresses can be opened")},
      {{{"path", 5}},
       std::nullopt,
       std::unexpected("invalid args `path` for command `open`: expected a string")},
      {json::object(), std::nullopt,
       std::unexpected("invalid args `path` for command `open`: expected a string")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    Plugin shell = shell_plugin([&](const std::string& url) -> std::expected<void, std::string> {
      opened.push_back(url);
      return {};
    });
    AppHandleDouble app;
    Call call = make_call(app, c.args);
    EXPECT_TRUE(shell.handle("open", call.invoke));
    ASSERT_EQ(call.answers->size(), 1u);
    EXPECT_EQ(call.answers->front(), c.answer) << c.args;
    // Comparing the whole list catches a second opening as well as a missing one.
    EXPECT_EQ(opened, c.opened ? std::vector{*c.opened} : std::vector<std::string>{});
  }
}

TEST(ShellPlugin, PassesALaunchFailureOnAndKnowsOnlyOpen) {
  Plugin shell = shell_plugin([](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected("No such file or directory (os error 2)");
  });
  AppHandleDouble app;
  Call call = make_call(app, json{{"path", "https://example.org"}});
  shell.handle("open", call.invoke);
  EXPECT_EQ(call.answers->front(),
            InvokeAnswer(std::unexpected("No such file or directory (os error 2)")));
  Call other = make_call(app, json::object());
  EXPECT_FALSE(shell.handle("execute", other.invoke));
}

TEST(ProcessPlugin, ExitAnswersThenEndsWithTheCode) {
  struct Case {
    json args;
    std::optional<int> code;
  };
  // A missing code counts as 0, while one of the wrong type is rejected and the app is not ended.
  for (const auto& c : {Case{json{{"code", 3}}, 3}, Case{json::object(), 0},
                        Case{json{{"code", "x"}}, std::nullopt}}) {
    AppHandleDouble app;
    Call call = make_call(app, c.args);
    EXPECT_TRUE(process_plugin().handle("exit", call.invoke));
    EXPECT_EQ(app.exit_code, c.code) << c.args;
    ASSERT_EQ(call.answers->size(), 1u);
    EXPECT_EQ(call.answers->front().has_value(), c.code.has_value());
  }
}

TEST(ProcessPlugin, ARestartThatReturnsIsAnError) {
  AppHandleDouble app;
  Call call = make_call(app, json::object());
  // A restart that works does not come back, so the plugin turns the double's return into a
  // rejection with its text.
  process_plugin().handle("restart", call.invoke);
  EXPECT_EQ(app.restarts, 1);
  EXPECT_EQ(call.answers->front(), InvokeAnswer(std::unexpected("restart refused by the double")));
}

TEST(InvokeResolver, AnswersExactlyOnceAndRejectsWhenDropped) {
  auto answers = std::make_shared<std::vector<InvokeAnswer>>();
  auto sink = [answers](InvokeAnswer a) { answers->push_back(std::move(a)); };
  {
    InvokeResolver resolver("twice", sink);
    // Both resolvers stand for one answer: resolve(1) uses it up, the later reject is dropped, and
    // destroying the two adds nothing. With the one rejection from the dropped resolver below,
    // that makes two answers.
    InvokeResolver later = resolver.share();
    resolver.resolve(1);
    later.reject("second answer");
  }
  { InvokeResolver dropped("dropped", sink); }
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_EQ((*answers)[0], InvokeAnswer(json(1)));
  EXPECT_EQ((*answers)[1],
            InvokeAnswer(std::unexpected("Command dropped ended without an answer")));
}

}  // namespace
}  // namespace voxhaven
