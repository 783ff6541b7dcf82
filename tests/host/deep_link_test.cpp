/*
 * Tests deep-link delivery from the host to the application: HandleDeepLink walks from the main
 * window to its view controller, its engine and a method channel, logging each step and stopping
 * at the first missing one, while always recording the link as pending. RecordingEngine and Window
 * are test doubles: the engine records channel names, registered plugins, sent invocations and the
 * installed call handler, and the window can withhold its controller or engine by flag. Later
 * tests check the getInitialLink answer, plugin registration order, and the real in-process
 * MethodChannelPair behind QtHostEngine, where the application end receives the onDeepLink calls.
 * The fixture resets the shared deep-link state around each test.
 */
#include "common/deep_link.h"
#include "core/services/method_channel.h"
#include "host_log_capture.h"
#include "qt/qt_host_engine.h"
#include "run_task.h"

#include <gtest/gtest.h>

namespace tavrello::host {
namespace {

using testing::HostLogCapture;

struct Sent {
  std::string method;
  MethodArguments arguments;
};

// Every channel it creates writes into this one engine, so a test sees the traffic of all channels
// in one place.
class RecordingEngine : public HostEngine {
 public:
  class Channel : public HostMethodChannel {
   public:
    explicit Channel(RecordingEngine* engine) : _engine(engine) {}
    void InvokeMethod(const std::string& method, const MethodArguments& arguments) override {
      _engine->sent.push_back({method, arguments});
    }
    // Installing a handler replaces any earlier one.
    void SetMethodCallHandler(MethodCallHandler handler) override { _engine->handler = std::move(handler); }

   private:
    RecordingEngine* _engine;
  };

  std::unique_ptr<HostMethodChannel> CreateChannel(const std::string& name) override {
    channelNames.push_back(name);
    return std::make_unique<Channel>(this);
  }
  void RegisterPlugin(const std::string& name) override { plugins.push_back(name); }

  std::vector<std::string> channelNames;
  std::vector<std::string> plugins;
  std::vector<Sent> sent;
  MethodCallHandler handler;
};

class Window : public HostMainWindow, public HostViewController {
 public:
  // The window serves as its own view controller, unless the flag withholds it.
  HostViewController* view_controller() override { return hasController ? this : nullptr; }
  HostEngine* engine() override { return hasEngine ? &recording : nullptr; }
  bool hasController = true;
  bool hasEngine = true;
  RecordingEngine recording;
};

class DeepLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDeepLinkStateForTesting(); }
  void TearDown() override { ResetDeepLinkStateForTesting(); }
};

TEST_F(DeepLinkTest, HandleDeepLinkStopsAtTheFirstMissingPieceButKeepsTheLink) {
  const std::vector<std::string> steps = {"HandleDeepLink called with: tavrello://ann",
                                          "Window instance found, getting controller",
                                          "Controller found, getting engine",
                                          "Engine found, creating method channel",
                                          "Invoking onDeepLink method",
                                          "onDeepLink method invoked"};
  // One window is reused for all cases, so its sent list and flags are reset at the top of each
  // loop.
  Window window;
  const struct {
    const char* name;
    bool setWindow, controller, engine;
    std::vector<std::string> lines;
  } cases[] = {
      {"no window", false, true, true, {steps[0], "Error: Window instance not found"}},
      {"no controller", true, false, true, {steps[0], steps[1], "Error: Controller not found"}},
      {"no engine", true, true, false, {steps[0], steps[1], steps[2], "Error: Engine not found"}},
      {"all there", true, true, true, steps},
  };
  for (const auto& c : cases) {
    ResetDeepLinkStateForTesting();
    window.recording.sent.clear();
    window.hasController = c.controller;
    window.hasEngine = c.engine;
    // Without this call no main window is set, since the reset above clears it.
    if (c.setWindow) SetMainWindow(&window);
    HostLogCapture log;
    HandleDeepLink("tavrello://ann");
    EXPECT_EQ(log.messages(), c.lines) << c.name;
    // The link stays pending however far delivery got.
    EXPECT_EQ(PendingDeepLink(), "tavrello://ann") << c.name;
    // Exactly one invocation is sent, and only when window, controller and engine are all present.
    EXPECT_EQ(window.recording.sent.size(), c.engine && c.controller && c.setWindow ? 1u : 0u) << c.name;
  }
}

TEST_F(DeepLinkTest, EveryLinkIsSentAndReplacesThePendingOneOnOneChannel) {
  Window window;
  SetMainWindow(&window);
  // Registering installs the getInitialLink handler on the engine.
  RegisterDeepLinkChannel(window.recording);
  HandleDeepLink("tavrello://ann");
  HandleDeepLink("tavrello://bob");
  ASSERT_EQ(window.recording.sent.size(), 2u);
  EXPECT_EQ(window.recording.sent[0].method, "onDeepLink");
  EXPECT_EQ(window.recording.sent[0].arguments, (MethodArguments{{"url", "tavrello://ann"}}));
  EXPECT_EQ(window.recording.sent[1].arguments, (MethodArguments{{"url", "tavrello://bob"}}));
  EXPECT_EQ(PendingDeepLink(), "tavrello://bob");
  // One channel for the handler, one for sending, created once.
  EXPECT_EQ(window.recording.channelNames, (std::vector<std::string>{kDeepLinkChannel, kDeepLinkChannel}));
  ASSERT_TRUE(window.recording.handler);
  // The handler answers with the latest link, not the first.
  EXPECT_EQ(window.recording.handler("getInitialLink").value, "tavrello://bob");
}

TEST_F(DeepLinkTest, AnswersGetInitialLinkAndNothingElse) {
  HostLogCapture log;
  MethodReply reply = HandleDeepLinkMethodCall("getInitialLink");
  EXPECT_EQ(reply.kind, MethodReply::Kind::success);
  // Before any link is set, the answer is a success with an empty value.
  EXPECT_EQ(reply.value, "");
  SetPendingDeepLink("tavrello://ann");
  EXPECT_EQ(HandleDeepLinkMethodCall("getInitialLink").value, "tavrello://ann");
  // Method names match case-sensitively: a lowercase name is logged as received but not
  // implemented, with no "Returning" line.
  EXPECT_EQ(HandleDeepLinkMethodCall("getinitiallink").kind, MethodReply::Kind::notImplemented);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Received method call: getInitialLink", "Returning initial link: ",
                                                      "Received method call: getInitialLink",
                                                      "Returning initial link: tavrello://ann",
                                                      "Received method call: getinitiallink"}));
}

TEST_F(DeepLinkTest, PluginsAreRegisteredInOrder) {
  RecordingEngine engine;
  RegisterAllPlugins(engine);
  EXPECT_EQ(engine.plugins, std::vector<std::string>(kPluginNames.begin(), kPluginNames.end()));
}

// The host end of the real in-process channel, as the application sees it.
TEST_F(DeepLinkTest, TheApplicationEndSeesTheHostsAnswersAndLinks) {
  MethodChannelPair pair = MethodChannelPair::create(QString::fromLatin1(kDeepLinkChannel));
  QtHostEngine engine;
  // The engine only knows the channels added to it; any other name yields no channel.
  engine.AddChannel(pair.hostEnd);
  EXPECT_EQ(engine.CreateChannel("other/channel"), nullptr);

  // Before the host registers, the application's question is not answered.
  EXPECT_EQ(tavrello::testing::runTask(pair.appEnd->invokeMethod(QStringLiteral("getInitialLink"))).kind,
            MethodResult::Kind::notImplemented);

  HostLogCapture log;
  RegisterDeepLinkChannel(engine);
  MethodResult initial = tavrello::testing::runTask(pair.appEnd->invokeMethod(QStringLiteral("getInitialLink")));
  EXPECT_EQ(initial.kind, MethodResult::Kind::success);
  // The answer is a JSON string, empty, rather than null.
  EXPECT_EQ(initial.value, nlohmann::ordered_json(""));
  EXPECT_EQ(tavrello::testing::runTask(pair.appEnd->invokeMethod(QStringLiteral("openSettings"))).kind,
            MethodResult::Kind::notImplemented);

  std::vector<MethodCall> received;
  // Records each call the host makes and answers it with success.
  pair.appEnd->setMethodCallHandler([&received](MethodCall call) -> QCoro::Task<MethodResult> {
    received.push_back(call);
    co_return MethodResult::success();
  });
  // A main window whose engine is the real QtHostEngine, so links travel over the in-process pair.
  struct Real : HostMainWindow, HostViewController {
    HostEngine* engine_;
    HostViewController* view_controller() override { return this; }
    HostEngine* engine() override { return engine_; }
  } real;
  real.engine_ = &engine;
  SetMainWindow(&real);
  HandleDeepLink("tavrello://ann");
  HandleDeepLink("tavrello://bob");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, QStringLiteral("onDeepLink"));
  // The arguments reach the application as a JSON object with a single url field.
  EXPECT_EQ(received[0].arguments.dump(), R"({"url":"tavrello://ann"})");
  EXPECT_EQ(received[1].arguments.dump(), R"({"url":"tavrello://bob"})");
  initial = tavrello::testing::runTask(pair.appEnd->invokeMethod(QStringLiteral("getInitialLink")));
  // getInitialLink now gives the last delivered link.
  EXPECT_EQ(initial.value, nlohmann::ordered_json("tavrello://bob"));

  // A failing application handler does not reach the host.
  pair.appEnd->setMethodCallHandler([](MethodCall) -> QCoro::Task<MethodResult> {
    throw std::runtime_error("boom");
    // The co_return makes the lambda a coroutine, so the exception is raised inside the returned
    // task rather than when the handler is called.
    co_return MethodResult::success();
  });
  HandleDeepLink("tavrello://carol");
  // HandleDeepLink returns normally and still records the new link as pending.
  EXPECT_EQ(PendingDeepLink(), "tavrello://carol");
}

}  // namespace
}  // namespace tavrello::host
