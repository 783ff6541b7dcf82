/*
 * Helpers for the in-process server fixture: a Base64 encoder, a generated JPEG test image, and
 * ServerTest, which starts a fresh Server per test and tears it down afterwards. ServerTest's HTTP
 * helpers go to the port the server picked, and createAccount reads the confirmation code that
 * RecordingMailer captured. online and history build on those accounts, so a test usually calls
 * createAccount first.
 */
#include "server_fixture.h"

#include <stdio.h>
#include <jpeglib.h>

#include "util/crypto.h"

namespace tavrello::server::test {

const char* const kTinyPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Standard Base64 with '=' padding: each 3 bytes become 4 characters and an empty input gives an
// empty string. With two leftover bytes 0x4D 0x61, v is 0x4D6100, which gives indices 19, 22 and
// 4, so the output is "TWE=". With one leftover byte, two characters are followed by "==".
std::string base64(const std::string& bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(table[(v >> k) & 63]);
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Every pixel is the same dark grey (0x40 in each channel) at quality 70, so the size depends only
// on width and height.
std::string jpegBase64(int width, int height) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // jpeg_mem_dest allocates the output buffer itself. The bytes are copied out before the
  // compressor is destroyed, and the buffer is then released with free.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so the colour space must be set first.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 70, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3, 0x40);
  // The one row is written again and again until the compressor has counted height scanlines.
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  std::string bytes(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&info);
  free(buffer);
  return base64(bytes);
}

void ServerTest::SetUp() {
  // The random suffix keeps tests that run at the same time out of each other's data.
  dataDir_ = std::filesystem::temp_directory_path() / ("tavrello-server-test-" + crypto::toHex(crypto::randomBytes(6)));
  config_.listenHost = "127.0.0.1";
  // Port 0 lets the system pick a free port; port() asks the server which one it got.
  config_.listenPort = 0;
  config_.dataDir = dataDir_;
  config_.publicUrl = "https://tavrello.test";
  config_.sweepInterval = 50ms;
  config_.cleanupInterval = 50ms;
  // Called after the defaults are set, so a subclass can change any of them.
  configure(config_);
  Server::Options options;
  options.mailer = mail_;
  options.clock = clock_.clock();
  // Server threads call the logger, so appends go under logMutex_.
  options.log = [this](std::string_view line) {
    std::lock_guard lock(logMutex_);
    log_.emplace_back(line);
  };
  server_ = std::make_unique<Server>(config_, options);
  server_->start();
}

void ServerTest::TearDown() {
  // The server is destroyed first, so nothing writes into the directory while it is being removed;
  // the error_code overload keeps the removal from throwing.
  server_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dataDir_, ec);
}

std::vector<std::string> ServerTest::logLines() {
  // Returns a copy taken under the lock, so the caller can read it while the server keeps logging.
  std::lock_guard lock(logMutex_);
  return log_;
}

HttpResult ServerTest::post(const std::string& path, const Json& body, const std::string& bearer) {
  // A null body sends an empty request body instead of the text "null".
  return testkit::httpRequest(port(), "POST", path, body.is_null() ? std::string() : body.dump(), bearer);
}

HttpResult ServerTest::get(const std::string& path, const std::string& bearer) {
  return testkit::httpRequest(port(), "GET", path, {}, bearer);
}

Account ServerTest::createAccount(const std::string& name, const std::string& avatarBase64) {
  Json body{{"username", name}, {"email", name + "@example.com"}, {"platform", "windows"}, {"appVersion", "121"}};
  if (!avatarBase64.empty()) body["avatar"] = avatarBase64;
  auto reg = post("/api/users/register", body);
  EXPECT_EQ(reg.status, 200) << reg.body;
  // Uses the newest code mailed to this name.
  auto code = mail_->lastCodeFor(name);
  EXPECT_TRUE(code.has_value());
  // Failures are EXPECTs, so the test goes on; if validation fails, the account keeps an empty
  // token and id 0.
  auto val = post("/api/users/validate", {{"username", name}, {"code", code.value_or("")}, {"appVersion", "121"}});
  EXPECT_EQ(val.status, 200) << val.body;
  Json j = val.json();
  Account a;
  a.name = name;
  if (j.is_object() && j.contains("token")) {
    a.token = j["token"].get<std::string>();
    a.id = j["data"]["userId"].get<std::int64_t>();
  }
  return a;
}

std::unique_ptr<WsClient> ServerTest::online(const Account& account) {
  auto ws = std::make_unique<WsClient>(port());
  auto hello = ws->receiveJson();
  // The server sends "connected" before anything else, so it is read before registering.
  EXPECT_TRUE(hello && (*hello)["type"] == "connected");
  ws->send(Json{{"type", "register"}, {"username", account.name}, {"token", account.token}, {"platform", "windows"}, {"uuid", "1"}});
  auto reg = ws->waitFor("registered");
  EXPECT_TRUE(reg.has_value()) << "registration of " << account.name;
  return ws;
}

Json ServerTest::history(const Account& account) {
  auto r = get("/api/call-history/history?limit=50&offset=0", account.token);
  EXPECT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  // An unparseable response gives an empty array.
  return j.is_object() ? j["data"]["history"] : Json::array();
}

}  // namespace tavrello::server::test
