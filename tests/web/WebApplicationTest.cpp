/*
 * Runs whole requests through the application object, with a fake server on one side and a
 * counting web module on the other. The application makes the module through a registered factory,
 * dispatches to its single action and gives the instance back, and the tests read the outcome from
 * the fake's records and from the active and idle counts. The module's counters and its failure
 * hook are static, so the fixture resets them around each of its tests. The remaining tests call
 * the error text functions and the form binding directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>

#include "platform/Exceptions.h"
#include "support/FakeServer.h"
#include "web/ModuleForm.h"
#include "web/WebApplication.h"

namespace sitedrop {
namespace {

using testing::TFakeServer;

// A module whose one action counts its calls, sets a page and then raises what the test asks for.
class TCountingModule : public TWebModule {
 public:
  // Static because the instances are made inside the application, where a test cannot reach them.
  // The counts therefore run across instances: made tells how many were built, calls how many
  // requests reached the action.
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> calls{0};
  // Called at the end of the action when set. A test puts a throwing function here to make the
  // request fail from inside the module.
  static inline std::function<void()> raise;

  TCountingModule() { ++made; }
  void Answer(TObject*, TWebRequest*, TWebResponse* Response, bool& Handled) {
    ++calls;
    EXPECT_TRUE(Handled);
    // The page is set before anything is thrown, so the failure test can show that content already
    // present does not reach the client.
    Response->SetContent("page");
    if (raise) raise();
  }
};

// The handler is given as text, "Answer", and is found by that name in kMethods. As the default
// item with an empty path, it also answers paths that its mask does not match.
const TActionItemForm kActions[] = {{"waOnly", true, "Answer", true, TMethodType::mtAny, ""}};
const TModuleForm kForm = {"Module", "TCountingModule", false, kActions};
const TPublishedMethod<TCountingModule> kMethods[] = {{"Answer", &TCountingModule::Answer}};

class WebApplicationTest : public ::testing::Test {
 protected:
  // The static members keep their values from one test to the next, so they are set back before
  // the factory is registered; otherwise the exact counts would depend on test order.
  WebApplicationTest() {
    TCountingModule::made = 0;
    TCountingModule::calls = 0;
    TCountingModule::raise = nullptr;
    application.RecordModuleClass([] { return CreateModuleFromForm<TCountingModule>(kForm, kMethods); });
  }
  ~WebApplicationTest() override { TCountingModule::raise = nullptr; }

  TISAPIApplication application;
};

// Even rounds send an empty path and odd ones "/some/path", and both reach the default action.
// Because one request ends before the next begins, the idle instance is taken again: 50 calls, but
// one instance made.
TEST_F(WebApplicationTest, SequentialRequestsReuseOneInstance) {
  for (int i = 0; i < 50; ++i) {
    TFakeServer server;
    server.pathInfo = i % 2 ? "/some/path" : "";
    ASSERT_EQ(application.HttpExtensionProc(server.ECB()), static_cast<DWORD>(HSE_STATUS_SUCCESS)) << i;
    ASSERT_EQ(server.Written(), "page") << i;
  }
  EXPECT_EQ(TCountingModule::calls, 50);
  EXPECT_EQ(TCountingModule::made, 1);
  EXPECT_EQ(application.ActiveCount(), 0);
  EXPECT_EQ(application.IdleCount(), 1);
}

TEST_F(WebApplicationTest, AFailureIsAnsweredByTheErrorResponseAndTheInstanceGoesBack) {
  // What is thrown decides the class name and message reported. An Exception keeps its own,
  // bad_alloc becomes EOutOfMemory with a fixed message, another standard exception is named
  // Exception but keeps its text, and a thrown int has no text, so its status is "500 " with
  // nothing after it.
  const struct {
    const char* name;
    std::function<void()> raise;
    std::string className;
    std::string message;
  } cases[] = {
      {"Exception", [] { throw Exception("plain"); }, "Exception", "plain"},
      {"derived class", [] { throw EFOpenError("Impossible d'ouvrir le fichier x"); }, "EFOpenError",
       "Impossible d'ouvrir le fichier x"},
      {"allocation", [] { throw std::bad_alloc(); }, "EOutOfMemory", "M\xE9moire insuffisante"},
      {"standard failure", [] { throw std::runtime_error("broken <here>"); }, "Exception", "broken <here>"},
      {"anything else", [] { throw 42; }, "Exception", ""},
  };
  for (const auto& c : cases) {
    TCountingModule::raise = c.raise;
    TFakeServer server;
    EXPECT_EQ(application.HttpExtensionProc(server.ECB()), static_cast<DWORD>(HSE_STATUS_ERROR)) << c.name;
    EXPECT_EQ(server.StatusCode(), 500u) << c.name;
    EXPECT_EQ(server.events, (std::vector<std::string>{"header", "write"})) << c.name;
    EXPECT_EQ(server.statusTexts, std::vector<std::string>{"500 " + c.message}) << c.name;
    EXPECT_EQ(server.Written(), ErrorResponseBody(c.className, c.message)) << c.name << ": the page is dropped";
    EXPECT_EQ(application.ActiveCount(), 0) << c.name;
  }
  // Five failures in a row used the same instance, so a request that throws gives its module back
  // instead of discarding it.
  EXPECT_EQ(TCountingModule::made, 1);
}

TEST_F(WebApplicationTest, AnInstanceThatCannotBeMadeHoldsNoPlace) {
  TISAPIApplication failing;
  failing.RecordModuleClass([]() -> std::unique_ptr<TWebModule> { throw EOutOfMemory(); });
  // One round more than the limit: if a failed creation kept its place, the places would be used
  // up after kMaxActiveModules rounds and the last request would not get the same answer as the
  // others.
  for (int i = 0; i < kMaxActiveModules + 1; ++i) {
    TFakeServer server;
    ASSERT_EQ(failing.HttpExtensionProc(server.ECB()), static_cast<DWORD>(HSE_STATUS_ERROR));
    ASSERT_EQ(server.statusTexts, std::vector<std::string>{"500 M\xE9moire insuffisante"}) << i;
  }
  EXPECT_EQ(failing.ActiveCount(), 0);
}

TEST_F(WebApplicationTest, OneModuleClassOnly) {
  // The second registration is refused with false and changes nothing: the request that follows is
  // still counted by the first module class.
  EXPECT_FALSE(application.RecordModuleClass([] { return std::make_unique<TWebModule>(); }));
  TFakeServer server;
  application.HttpExtensionProc(server.ECB());
  EXPECT_EQ(TCountingModule::calls, 1);
}

TEST(ErrorResponse, EscapesTheBodyAndBlanksControlBytesInTheStatus) {
  EXPECT_EQ(ErrorResponseBody("E<x>", "a&b \"c\" 'd' <e>\r\n\xE9"),
            "<html><title>Internal Server Error 500</title>\r\n"
            "<h1>Erreur serveur interne 500</h1><hr>\r\n"
            "Exception : E&lt;x&gt;<br>\r\n"
            "Message : a&amp;b &quot;c&quot; &#39;d&#39; &lt;e&gt;\r\n\xE9<br></html>\r\n");
  // The 32 bytes from 0 to 31 and 0x7F become 33 blanks, which keeps a line break in a message
  // from ending the status line early. Markup characters and bytes from 0x80 up stay as they are,
  // since the status is not HTML.
  std::string controls;
  for (int b = 0; b < 32; ++b) controls += static_cast<char>(b);
  controls += "\x7F<&>\x80\xFF";
  EXPECT_EQ(ErrorStatusText(controls), "500 " + std::string(33, ' ') + "<&>\x80\xFF");
}

TEST(ModuleForm, BindsHandlersByNameAndRefusesAnUnknownOne) {
  auto module = CreateModuleFromForm<TCountingModule>(kForm, kMethods);
  ASSERT_EQ(module->Actions().size(), 1u);
  const TWebActionItem& item = *module->Actions()[0];
  EXPECT_EQ(item.Name, "waOnly");
  EXPECT_TRUE(item.Default);
  EXPECT_TRUE(item.Enabled);
  EXPECT_TRUE(item.OnAction);

  // "Missing" has no entry in kMethods, so building the module throws and names the handler,
  // instead of leaving an item without one.
  const TActionItemForm unknown[] = {{"waOther", false, "Missing", true, TMethodType::mtGet, "/x"}};
  try {
    CreateModuleFromForm<TCountingModule>({"Module", "TCountingModule", false, unknown}, kMethods);
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Method Missing not found");
  }
}

}  // namespace
}  // namespace sitedrop
