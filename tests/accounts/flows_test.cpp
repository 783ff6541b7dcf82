/*
 * Drives the login, validation and registration flows against a scripted backend and a view that
 * records every dialog, with a virtual clock deciding when coroutines advance. FakeAccounts gives
 * each flow an AccountServices whose lambdas log a tagged string per call and return replies that
 * each test can swap in. FakeView implements every view interface at once, and its openValidation
 * suspends until closeValidation or the test completes the pending completion. Tests start a
 * flow's submit() task, use clock.advance to let it reach a suspension point, and answer through
 * the recorded validation callback. They then clock.run the task to its end and compare the call
 * and event lists in order.
 */
#include "core/accounts/login_flow.h"
#include "core/accounts/registration_flow.h"
#include "core/accounts/validation_flow.h"
#include "core/util/async.h"
#include "log_capture.h"
#include "platform/file_picker.h"
#include "virtual_clock.h"

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavrello {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Backend replies and failures each test chooses; every call is recorded.
struct FakeAccounts {
  // Each reply lambda receives an argument the matching service saw: connect and register pass the
  // name, validate passes the code. A test can therefore answer per name or code. The defaults all
  // report status 200, and the validate and register replies carry the user id and avatar path
  // that are saved later.
  std::function<Json(QString)> connectReply = [](QString) { return Json{{"status", 200}}; };
  std::function<Json(QString)> validateReply = [](QString) {
    return Json{{"status", 200}, {"data", {{"deviceUuid", "dev-1"}, {"userId", 7}, {"avatar", "/a.jpg"}}}};
  };
  std::function<Json(QString)> registerReply = [](QString) {
    return Json{{"status", 200}, {"data", {{"userId", 9}, {"avatar", "/b.jpg"}}}};
  };
  // Every service appends a tag with its arguments here, in call order; tests compare whole lists,
  // so order and duplicates matter.
  QStringList calls;
  // Last avatar handed to registerUser, kept so the picture test can decode what was actually
  // sent.
  std::optional<QByteArray> sentAvatar;
  // When set, the signaling registration lasts until it completes.
  std::optional<Completion<>> signalingHeld;

  // The lambdas capture this, so the FakeAccounts must outlive every flow built from the returned
  // services.
  AccountServices services() {
    AccountServices s;
    s.connectUser = [this](QString name) -> QCoro::Task<Json> {
      calls << "connect:" + name;
      co_return connectReply(name);
    };
    s.validateUser = [this](QString name, QString code) -> QCoro::Task<Json> {
      calls << "validate:" + name + "," + code;
      co_return validateReply(code);
    };
    s.registerUser = [this](std::optional<QByteArray> avatar, QString email, QString name) -> QCoro::Task<Json> {
      calls << "register:" + name + "," + email;
      sentAvatar = avatar;
      co_return registerReply(name);
    };
    // With signalingHeld set, the registration awaits that completion, so the flow stays inside
    // the signaling step until the test calls complete() on it; otherwise it finishes at once.
    s.registerOnSignaling = [this](QString name) -> QCoro::Task<void> {
      calls << "signaling:" + name;
      if (signalingHeld) {
        const Completion<> held = *signalingHeld;
        co_await held;
      }
    };
    s.closeSignaling = [this] { calls << "closeSignaling"; };
    s.syncHistory = [this]() -> QCoro::Task<void> {
      calls << "sync";
      co_return;
    };
    s.saveUserId = [this](QString id) { calls << "saveUserId:" + id; };
    s.saveUsername = [this](QString name) { calls << "saveUsername:" + name; };
    s.saveAvatarUrl = [this](QString url) { calls << "saveAvatar:" + url; };
    // Fixed at 200, which is why a picked picture is expected to come out 200 by 200.
    s.avatarSize = [] { return 200; };
    s.createPushHolder = [this] { calls << "pushHolder"; };
    return s;
  }
};

// Always throws; the Json return type only lets it stand as a reply lambda's result, so a test can
// simulate an unreachable backend.
Json failWith(const char* text) { throw std::runtime_error(text); }

// One view for every flow: answers dialogs as told and records what it was asked to do.
struct FakeView : LoginFormView, ValidationView, RegistrationView {
  // Answer given to every confirm() dialog; false models the user dismissing the confirmation.
  bool confirmAnswer = true;
  // Returned by the next chooseSuggestion() only and then reset to nullopt, so a later taken-name
  // reply gets no choice.
  std::optional<QString> suggestionAnswer;
  QStringList events;
  // Created anew by each openValidation(); the test or closeValidation() completes it to end the
  // validation screen, and its value becomes openValidation's result.
  std::optional<Completion<std::optional<QString>>> validation;
  // Callback the flow hands to openValidation; tests invoke it to simulate a code accepted on the
  // validation screen.
  ValidationCallback onValidated;

  void render() override {}
  QCoro::Task<bool> confirm(QString title, QString, QString, QString) override {
    events << "confirm:" + title;
    co_return confirmAnswer;
  }
  // Suspends the caller until validation is completed, so the flow stays busy on the validation
  // screen while the test acts.
  QCoro::Task<std::optional<QString>> openValidation(QString username, ValidationCallback callback) override {
    events << "validation:" + username;
    onValidated = std::move(callback);
    validation.emplace();
    Completion<std::optional<QString>> done = *validation;
    co_return co_await done;
  }
  // Needs an open validation, since it dereferences validation; completing it with the result ends
  // the pending openValidation.
  void closeValidation(std::optional<QString> result) override {
    events << "closeValidation:" + result.value_or("none");
    validation->complete(result);
  }
  void close(std::optional<QString> result) override { events << "close:" + result.value_or("none"); }
  void closeSheet() override { events << "closeSheet"; }
  void closeScreen() override { events << "closeScreen"; }
  QCoro::Task<std::optional<QString>> chooseSuggestion(QStringList suggestions) override {
    events << "suggestions:" + suggestions.join(",");
    co_return std::exchange(suggestionAnswer, std::nullopt);
  }
  void showSnack(QString text) override { events << "snack:" + text; }
  void setUsernameField(QString text) override { events << "field:" + text; }
};

// Returns the path the test last set, each time it is asked.
struct PickerStub : FilePicker {
  std::optional<QString> path;
  QCoro::Task<std::optional<QString>> pickImage() override { co_return path; }
};

class FlowsTest : public ::testing::Test {
 protected:
  testing::VirtualClock clock;
  testing::LogCapture log;
  FakeAccounts backend;
  FakeView view;
  QStringList logins;
  bool loginFails = false;
  // Stands in for the shell's login: it records the name before throwing when loginFails is set,
  // so tests can see that a login was attempted even when it failed.
  LoginCallback onLogin = [this](QString name) -> QCoro::Task<void> {
    logins << name;
    if (loginFails) throw std::runtime_error("Connection refused");
    co_return;
  };
};

}  // namespace

// Each case uses its own backend and view so recorded calls do not carry over; only onLogin and
// the clock come from the fixture.
TEST_F(FlowsTest, LoginSubmissionOutcomes) {
  struct Case {
    const char* name;
    QString typed;
    std::function<Json(QString)> reply;
    bool confirm = true;
    QStringList calls;
    std::optional<QString> error;
  };
  const std::vector<Case> cases = {
      {"spaces only", "   ", nullptr, true, {}, std::nullopt},
      {"dismissed confirmation", "ann", nullptr, false, {}, std::nullopt},
      {"unknown user", " ab ", [](QString) { return Json{{"status", 404}, {"message", "User not found"}}; }, true,
       {"connect:ab"}, QString("User not found")},
      {"reply without message", "ann", [](QString) { return Json{{"status", 500}}; }, true, {"connect:ann"},
       QString("Failed to connect. Please try again.")},
      {"backend unreachable", "ann", [](QString) { return failWith("Connection refused"); }, true, {"connect:ann"},
       QString("Failed to connect. Please try again.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAccounts backend;
    if (c.reply) backend.connectReply = c.reply;
    FakeView view;
    view.confirmAnswer = c.confirm;
    // Passing a start-up error lets every case check that the form shows it before any edit.
    LoginFlow flow(backend.services(), onLogin, QString("Old error"), view);
    EXPECT_EQ(flow.errorText(), QString("Old error"));
    flow.setUsername(c.typed);  // an edit clears the start-up error
    EXPECT_FALSE(flow.errorText());
    // Trimming happens before any request. The spaces-only case sends nothing and shows no error,
    // and " ab " reaches connectUser as "ab". A dismissed confirmation also sends nothing, so the
    // confirm dialog comes before connectUser. A 404 shows the server's message, while a reply
    // without one and a thrown error both give the same generic text.
    clock.run(flow.submit());
    EXPECT_EQ(backend.calls, c.calls);
    EXPECT_EQ(flow.errorText(), c.error);
    // Every outcome ends with the form usable again and no validation screen opened.
    EXPECT_FALSE(flow.busy());
    EXPECT_FALSE(view.events.contains("validation:ann"));
  }
}

TEST_F(FlowsTest, LoginThroughValidation_AndLeavingValidationMakesTheFormUsableAgain) {
  LoginFlow flow(backend.services(), onLogin, std::nullopt, view);
  flow.setUsername(" ann ");
  // The attempt is kept and advanced only 1 ms, enough for the flow to connect and suspend in
  // openValidation.
  auto attempt = flow.submit();
  clock.advance(1ms);
  EXPECT_TRUE(flow.busy());
  ASSERT_TRUE(view.validation);
  // Closing the screen and completing validation with nullopt models leaving validation; the flow
  // must drop busy without an error or a login.
  view.close(std::nullopt);
  view.validation->complete(std::nullopt);  // the user asked for another code
  clock.run(std::move(attempt));
  EXPECT_FALSE(flow.busy());
  EXPECT_FALSE(flow.errorText());
  EXPECT_TRUE(logins.isEmpty());

  // A second submit connects again, which is why connect appears twice in the expected calls.
  auto second = flow.submit();
  clock.advance(1ms);
  // The flow's callback closes validation with the device id. It then saves the user id and
  // trimmed name, registers on signaling and syncs history, in that order, and the sheet closes as
  // the last view event.
  view.onValidated("dev-1", "7");
  clock.run(std::move(second));
  EXPECT_EQ(backend.calls, (QStringList{"connect:ann", "connect:ann", "saveUserId:7", "saveUsername:ann",
                                        "signaling:ann", "sync"}));
  EXPECT_EQ(logins, QStringList{"ann"});
  EXPECT_TRUE(view.events.contains("closeValidation:dev-1"));
  EXPECT_EQ(view.events.last(), "closeSheet");
  EXPECT_TRUE(log.contains("Returned from validation screen with deviceUuid: dev-1"));
  EXPECT_TRUE(log.contains("🔄 Completed sync call history with server (login screen)"));
}

TEST_F(FlowsTest, AFailingShellLoginShowsTheErrorInTheForm) {
  loginFails = true;
  LoginFlow flow(backend.services(), onLogin, std::nullopt, view);
  flow.setUsername("ann");
  auto attempt = flow.submit();
  clock.advance(1ms);
  view.onValidated("dev-1", "7");
  clock.run(std::move(attempt));
  // The shell's thrown text is not shown: the form gets the generic connect error and the sheet
  // stays open.
  EXPECT_EQ(flow.errorText(), QString("Failed to connect. Please try again."));
  EXPECT_FALSE(flow.busy());
  EXPECT_FALSE(view.events.contains("closeSheet"));
}

// Once registered on signaling the user is online to others: the login either finishes (the home
// screen answers calls) or the registration is undone, whatever became of the login sheet.
TEST_F(FlowsTest, ARegisteredUserIsNeverLeftOnlineWithoutAHomeScreen) {
  // Each case stops the login inside the signaling registration, optionally destroys the flow
  // there, and then lets it go on. The login callback is expected to run in every case, and
  // closeSignaling only when that callback throws.
  const struct {
    const char* name;
    bool sheetClosed;  // during the registration
    bool loginFails;
    QStringList logins;
    bool signalingClosed;
  } cases[] = {
      {"sheet closed: the login finishes", true, false, {"ann"}, false},
      {"sheet closed and the shell fails: registration undone", true, true, {"ann"}, true},
      {"shell fails with the sheet open: registration undone", false, true, {"ann"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAccounts backend;
    // Holding the signaling registration gives the test a point, after the user is online, at
    // which to close the sheet.
    backend.signalingHeld.emplace();
    FakeView view;
    // logins and loginFails belong to the fixture, so they are reset for each case; backend and
    // view are fresh locals.
    logins.clear();
    loginFails = c.loginFails;
    auto flow = std::make_unique<LoginFlow>(backend.services(), onLogin, std::nullopt, view);
    flow->setUsername("ann");
    auto attempt = flow->submit();
    clock.advance(1ms);
    view.onValidated("dev-1", "7");
    // A second 1 ms step carries the flow from the validation callback into registerOnSignaling,
    // which then waits on the held completion.
    clock.advance(1ms);
    ASSERT_TRUE(backend.calls.contains("signaling:ann"));
    // Destroying the flow models the sheet being closed while the attempt task is still suspended;
    // the task is still run to its end below.
    if (c.sheetClosed) flow.reset();
    backend.signalingHeld->complete();
    clock.run(std::move(attempt));
    EXPECT_EQ(logins, c.logins);
    EXPECT_EQ(backend.calls.contains("closeSignaling"), c.signalingClosed);
    // Only a surviving flow can be asked about its form error, which must exist exactly when the
    // login failed.
    if (flow) EXPECT_EQ(flow->errorText().has_value(), c.loginFails);
  }
  {
    SCOPED_TRACE("registration: the shell fails after the signaling registration");
    FakeAccounts backend;
    FakeView view;
    PickerStub picker;
    loginFails = true;
    // The registration flow reaches signaling with default replies and no held completion, so only
    // the failing shell login is under test here.
    RegistrationFlow flow(backend.services(), onLogin, picker, view, clock);
    flow.setUsername("ann");
    flow.setEmail("ann@example.com");
    auto attempt = flow.submit();
    clock.advance(1ms);
    ASSERT_TRUE(view.validation);
    // Registration takes the user id from the register reply (saveUserId:9 in the submission
    // test), so the id passed here is not expected to be used.
    view.onValidated("dev-1", "ignored");
    clock.run(std::move(attempt));
    EXPECT_TRUE(backend.calls.contains("signaling:ann"));
    EXPECT_TRUE(backend.calls.contains("closeSignaling"));
  }
}

TEST_F(FlowsTest, ValidationCountdownAndCodes) {
  // The validated callback records the device id and user id joined by a slash, so the success
  // case can check both.
  ValidationFlow flow(backend.services(), "ann", [this](QString uuid, QString id) { logins << uuid + "/" + id; }, view,
                      clock);
  // Constructing the flow creates the push holder and calls nothing else.
  EXPECT_EQ(backend.calls, QStringList{"pushHolder"});
  EXPECT_EQ(flow.askAgainText(), "No code? Try again in 30 s");
  // The countdown starts at 30 s. At 30 s it reads 0 s but stays disabled, and only a further full
  // second enables asking again: 999 ms is not enough, 1000 ms is.
  clock.advance(30s);
  EXPECT_EQ(flow.askAgainText(), "No code? Try again in 0 s");
  EXPECT_FALSE(flow.askAgainEnabled());
  clock.advance(999ms);
  EXPECT_FALSE(flow.askAgainEnabled());
  clock.advance(1ms);
  EXPECT_EQ(flow.askAgainText(), "No code? Try again");
  EXPECT_TRUE(flow.askAgainEnabled());

  // A code of only spaces is trimmed to empty and sends no request.
  clock.run(flow.submit("   "));
  EXPECT_EQ(backend.calls, QStringList{"pushHolder"});

  struct Case {
    const char* name;
    std::function<Json(QString)> reply;
    std::optional<QString> error;
  };
  // A server message wins over the generic validation text, and a thrown error gets its own text,
  // distinct from that of a failed reply.
  const std::vector<Case> failures = {
      {"wrong code", [](QString) { return Json{{"status", 400}, {"message", "Invalid code"}}; }, QString("Invalid code")},
      {"no message", [](QString) { return Json{{"status", 400}}; }, QString("Validation failed. Please try again.")},
      {"transport", [](QString) { return failWith("Connection refused"); },
       QString("Failed to validate code. Please try again.")},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    backend.validateReply = c.reply;
    clock.run(flow.submit("111"));
    EXPECT_EQ(flow.errorText(), c.error);
    EXPECT_FALSE(flow.busy());
  }
  EXPECT_TRUE(logins.isEmpty());

  // Restores the default successful reply by copying it from a fresh FakeAccounts.
  backend.validateReply = FakeAccounts().validateReply;
  // The code is trimmed before sending. On success the avatar path from the reply is saved as the
  // last backend call, and the callback gets dev-1 and 7.
  clock.run(flow.submit(" 123456 "));
  EXPECT_EQ(backend.calls.last(), "saveAvatar:/a.jpg");
  EXPECT_TRUE(backend.calls.contains("validate:ann,123456"));
  EXPECT_EQ(logins, QStringList{"dev-1/7"});
  EXPECT_TRUE(log.contains("Device UUID: dev-1 and User ID: 7"));

  // Asking again closes the view with no result.
  flow.askAgain();
  EXPECT_EQ(view.events.last(), "close:none");
}

TEST_F(FlowsTest, RegistrationFieldRules) {
  struct Case {
    QString text;
    std::optional<QString> usernameError;
  };
  // Names are trimmed first and then must be 3 to 16 letters, digits or underscores in either
  // case. The 2-character, hyphenated and 17-character names fail, and an empty name gets its own
  // message.
  const QString rule = "Username must be 3-16 characters long and contain only letters, numbers, and underscores";
  for (const Case& c : std::vector<Case>{{"", QString("Username is required")},
                                          {"ab", rule},
                                          {"a-b-c", rule},
                                          {"abcdefghijklmnopq", rule},
                                          {"  ann_1 ", std::nullopt},
                                          {"ABC", std::nullopt}}) {
    EXPECT_EQ(RegistrationFlow::usernameError(c.text), c.usernameError) << c.text.toStdString();
  }
  // A valid email needs a dot after the @ and no spaces; plus signs, dots and capitals are
  // accepted.
  for (const auto& [text, error] : std::vector<std::pair<QString, std::optional<QString>>>{
           {"", QString("Email is required")},
           {"ann@example", QString("Please enter a valid email address")},
           {"ann example.com", QString("Please enter a valid email address")},
           {"Ann.B+x@Mail.Example.COM", std::nullopt}}) {
    EXPECT_EQ(RegistrationFlow::emailError(text), error) << text.toStdString();
  }
}

TEST_F(FlowsTest, RegistrationSubmissionOutcomes) {
  PickerStub picker;
  {
    SCOPED_TRACE("invalid fields send nothing");
    RegistrationFlow flow(backend.services(), onLogin, picker, view, clock);
    // Both fields are checked at once: the short name and the missing email each get a message,
    // and nothing is sent.
    flow.setUsername("ab");
    clock.run(flow.submit());
    EXPECT_TRUE(flow.usernameMessage());
    EXPECT_EQ(flow.emailMessage(), QString("Email is required"));
    EXPECT_TRUE(backend.calls.isEmpty());
  }
  {
    SCOPED_TRACE("400 without suggestions shows its message; thrown errors show their text");
    RegistrationFlow flow(backend.services(), onLogin, picker, view, clock);
    flow.setUsername("ann");
    flow.setEmail("ann@example.com");
    // A 400 without suggestions shows the server's message, and a thrown error shows its own text
    // rather than a generic one. The same flow is reused for both submissions.
    backend.registerReply = [](QString) { return Json{{"status", 400}, {"message", "Email already used"}}; };
    clock.run(flow.submit());
    EXPECT_EQ(flow.errorText(), QString("Email already used"));
    backend.registerReply = [](QString) { return failWith("Registration failed"); };
    clock.run(flow.submit());
    EXPECT_EQ(flow.errorText(), QString("Registration failed"));
    EXPECT_FALSE(flow.busy());
  }
  {
    SCOPED_TRACE("taken name: a suggestion restarts the submission and validation logs in");
    FakeAccounts backend;
    // The reply depends on the name, so the first attempt is taken and the suggested name
    // succeeds.
    backend.registerReply = [](QString name) {
      if (name == "ann") return Json{{"status", 400}, {"message", "taken"}, {"suggestions", {"ann1", "ann_2"}}};
      return Json{{"status", 200}, {"data", {{"userId", 9}, {"avatar", "/b.jpg"}}}};
    };
    FakeView view;
    // The user picks the second suggestion, which must be written back into the username field.
    view.suggestionAnswer = QString("ann_2");
    RegistrationFlow flow(backend.services(), onLogin, picker, view, clock);
    flow.setUsername(" ann ");
    flow.setEmail("ann@example.com");
    clock.run(flow.submit());
    clock.advance(1ms);
    ASSERT_TRUE(view.validation);
    view.onValidated("dev-1", "ignored");
    clock.advance(1ms);
    // The choice restarts the whole submission, confirmation included; validation opens for the
    // new name, and the screen closes after it.
    EXPECT_EQ(view.events, (QStringList{"confirm:Confirm Registration", "suggestions:ann1,ann_2", "field:ann_2",
                                        "confirm:Confirm Registration", "validation:ann_2", "closeValidation:dev-1",
                                        "closeScreen"}));
    // After validation the registration saves avatar, user id and name from the register reply and
    // then registers on signaling; unlike login it does not sync history.
    EXPECT_EQ(backend.calls, (QStringList{"register:ann,ann@example.com", "register:ann_2,ann@example.com",
                                          "saveAvatar:/b.jpg", "saveUserId:9", "saveUsername:ann_2",
                                          "signaling:ann_2"}));
    EXPECT_EQ(logins, QStringList{"ann_2"});
  }
}

TEST_F(FlowsTest, PickedPictureIsProcessedAndSentOrExplained) {
  QTemporaryDir dir;
  // A 100 by 400 picture checks that a non-square image comes out at the 200 by 200 size the fake
  // reports.
  QImage tall(100, 400, QImage::Format_RGB32);
  tall.fill(Qt::blue);
  ASSERT_TRUE(tall.save(dir.filePath("tall.png")));
  PickerStub picker;
  RegistrationFlow flow(backend.services(), onLogin, picker, view, clock);

  // A missing path fails with a snack and a log line and leaves no avatar.
  picker.path = dir.filePath("missing.png");
  clock.run(flow.pickImage());
  EXPECT_EQ(view.events.last(), "snack:Failed to process image: Selected file does not exist");
  EXPECT_TRUE(log.contains("Error in _pickImage: Selected file does not exist"));
  EXPECT_FALSE(flow.avatar());

  picker.path = dir.filePath("tall.png");
  clock.run(flow.pickImage());
  ASSERT_TRUE(flow.avatar());
  EXPECT_EQ(QImage(flow.avatar()->path).size(), QSize(200, 200));

  flow.setUsername("ann");
  flow.setEmail("ann@example.com");
  view.confirmAnswer = true;
  // A 500 without a message lets the test check both that the avatar was sent as 200 by 200 JPEG
  // data and that the generic registration error appears, unlike a thrown error, which shows its
  // own text.
  backend.registerReply = [](QString) { return Json{{"status", 500}}; };
  clock.run(flow.submit());
  ASSERT_TRUE(backend.sentAvatar);
  EXPECT_TRUE(QImage::fromData(*backend.sentAvatar, "JPEG").size() == QSize(200, 200));
  EXPECT_EQ(flow.errorText(), QString("Registration failed. Please try again."));
}

}  // namespace tavrello
