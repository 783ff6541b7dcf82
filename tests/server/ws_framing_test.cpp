// WebSocket framing on plain connections: the parser on its own, then a raw client on 127.0.0.1
// that writes frames byte for byte as a client (or a broken one) would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/ws_protocol.h"
#include "raw_client.h"
#include "server_fixture.h"

namespace tavrello::server::test {
namespace {

using Kind = ws::FrameParser::Kind;

// A client frame: masked unless told otherwise, the length in its shortest form.
std::string clientFrame(std::uint8_t first, std::string_view payload, bool masked = true) {
  // The first byte is copied as given, so callers pick FIN, reserved bits and opcode; this is how
  // the tests build invalid frames. For example, 300 bytes take marker 126 plus 0x01 0x2C, and
  // 70000 take marker 127 plus eight big-endian bytes.
  std::string f(1, static_cast<char>(first));
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(maskBit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  // A fixed mask key; payload byte i is XORed with key[i % 4], as a client must mask.
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

// With fin false the frame opens (text) or continues (more) a fragmented message without ending
// it.
std::string text(std::string_view s, bool fin = true) { return clientFrame((fin ? 0x80 : 0) | ws::kText, s); }
std::string more(std::string_view s, bool fin) { return clientFrame((fin ? 0x80 : 0) | ws::kContinuation, s); }
std::string closePayload(std::uint16_t code, std::string_view reason = {}) {
  // The status code goes first as two big-endian bytes, then the reason text.
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return p.append(reason);
}

// Events are kept in the order the parser delivered them; failure holds the code feed returned,
// and stays 0 while the input is accepted.
struct Parsed {
  std::vector<std::pair<Kind, std::string>> events;
  std::uint16_t failure = 0;
};

Parsed parseAll(const std::string& bytes, std::size_t chunk, std::size_t maxMessage = 64 * 1024) {
  ws::FrameParser parser;
  Parsed out;
  // Bytes are fed in pieces of chunk bytes, and feeding stops at the first non-zero failure.
  for (std::size_t at = 0; at < bytes.size() && out.failure == 0; at += chunk) {
    out.failure = parser.feed(std::string_view(bytes).substr(at, chunk), maxMessage, [&](Kind k, std::string&& p) {
      out.events.emplace_back(k, std::move(p));
      return true;
    });
  }
  return out;
}

TEST(WsFrameParser, SplitsReassemblesAndRefusesWhatTheProtocolForbids) {
  // 70000 bytes need the 64-bit length form and exceed parseAll's default limit of 64 * 1024.
  const std::string big(70000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<Kind, std::string>> events;
    std::uint16_t failure;
  };
  // Control frames between fragments are delivered at once, ahead of the message they interrupt. A
  // ping without FIN, a ping over 125 bytes, close code 1005 or a one-byte close body is a
  // protocol error. UTF-8 is checked across fragments. Two 40000-byte fragments fail together at
  // 80000 bytes, though each fits alone.
  const std::vector<Case> cases = {
      {"two frames", text("one") + text("two"), {{Kind::Text, "one"}, {Kind::Text, "two"}}, 0},
      {"fragments around a ping",
       text("{\"type\":", false) + clientFrame(0x80 | ws::kPing, "p") + more("\"ping\"", false) + more("}", true),
       {{Kind::Ping, "p"}, {Kind::Text, "{\"type\":\"ping\"}"}},
       0},
      {"binary and empty", clientFrame(0x80 | ws::kBinary, std::string("\0\1", 2)) + text(""),
       {{Kind::Binary, std::string("\0\1", 2)}, {Kind::Text, ""}},
       0},
      {"16-bit length", text(std::string(300, 'y')), {{Kind::Text, std::string(300, 'y')}}, 0},
      {"64-bit length over the limit", text(big), {}, ws::kTooBig},
      {"close with reason", clientFrame(0x88, closePayload(1000, "bye")), {{Kind::Close, closePayload(1000, "bye")}}, 0},
      {"unmasked", clientFrame(0x81, "hi", false), {}, ws::kProtocolError},
      {"reserved bit", clientFrame(0xC1, "hi"), {}, ws::kProtocolError},
      {"unknown opcode", clientFrame(0x83, "hi"), {}, ws::kProtocolError},
      {"continuation first", more("x", true), {}, ws::kProtocolError},
      {"text inside a message", text("a", false) + text("b"), {}, ws::kProtocolError},
      {"fragmented ping", clientFrame(ws::kPing, "p"), {}, ws::kProtocolError},
      {"long ping", clientFrame(0x80 | ws::kPing, std::string(126, 'p')), {}, ws::kProtocolError},
      {"bad close code", clientFrame(0x88, closePayload(1005)), {}, ws::kProtocolError},
      {"one-byte close", clientFrame(0x88, "x"), {}, ws::kProtocolError},
      {"invalid UTF-8", text("caf\xC3"), {}, ws::kBadData},
      {"surrogate", text("\xED\xA0\x80"), {}, ws::kBadData},
      {"overlong", text("\xC0\xAF"), {}, ws::kBadData},
      {"invalid UTF-8 across fragments", text("\xE2\x82", false) + more("x", true), {}, ws::kBadData},
      {"fragments over the limit", text(std::string(40000, 'a'), false) + more(std::string(40000, 'b'), true), {},
       ws::kTooBig},
  };
  for (const auto& c : cases) {
    // Whole, and one byte per read: the parser must not care where reads end.
    for (std::size_t chunk : {c.bytes.size(), std::size_t{1}}) {
      auto got = parseAll(c.bytes, chunk);
      EXPECT_EQ(got.failure, c.failure) << c.name << ", chunk " << chunk;
      EXPECT_EQ(got.events, c.events) << c.name << ", chunk " << chunk;
    }
  }
  // A 64-bit length under a larger limit; and the parser holds nothing once a message is through.
  ws::FrameParser parser;
  // Under a 1 MiB limit (1 << 20) the same 70000-byte frame is accepted.
  std::string frame = text(big);
  std::size_t delivered = 0;
  auto count = [&](Kind, std::string&& p) {
    delivered += p == big;
    return true;
  };
  // The first 100 bytes hold the header and part of the payload, so nothing is delivered yet and
  // the parser is not idle.
  EXPECT_EQ(parser.feed(std::string_view(frame).substr(0, 100), 1 << 20, count), 0);
  EXPECT_FALSE(parser.idle());
  EXPECT_EQ(parser.feed(std::string_view(frame).substr(100), 1 << 20, count), 0);
  EXPECT_EQ(delivered, 1u);
  // idle() is true again once the whole message has been delivered.
  EXPECT_TRUE(parser.idle());
}

TEST(WsFrameParser, AcceptKeyAndServerHeaders) {
  // A key that does not decode to 16 bytes, or is not valid base64, gives no value.
  EXPECT_EQ(ws::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_FALSE(ws::acceptKey("c2hvcnQ="));  // not 16 bytes
  EXPECT_FALSE(ws::acceptKey("dGhlIHNhbXBsZSBub25jZQ!!"));
  std::uint8_t h[ws::kMaxHeaderBytes];
  // Server frames are final and unmasked, so the first byte is 0x80 | opcode; lengths up to 125
  // fit in the second byte, giving a 2-byte header.
  EXPECT_EQ(ws::writeHeader(h, ws::kText, 125), 2u);
  EXPECT_EQ(h[0], 0x81);
  EXPECT_EQ(h[1], 125);
  // 126 needs the 16-bit form: marker 126 plus two length bytes, 4 bytes in all.
  EXPECT_EQ(ws::writeHeader(h, ws::kText, 126), 4u);
  EXPECT_EQ(h[1], 126);
  EXPECT_EQ((h[2] << 8) | h[3], 126);
  // 70000 needs the 64-bit form, 10 bytes in all; only the low three length bytes are checked,
  // since the value fits in them.
  EXPECT_EQ(ws::writeHeader(h, ws::kPong, 70000), 10u);
  EXPECT_EQ(h[0], 0x8A);
  EXPECT_EQ(h[1], 127);
  EXPECT_EQ((h[7] << 16) | (h[8] << 8) | h[9], 70000);
}

std::string typeOf(const std::string& payload) {
  // Parsing with exceptions off yields a discarded value for bad JSON, which is not an object, so
  // any non-JSON or non-object payload gives an empty type.
  auto j = Json::parse(payload, nullptr, false);
  return j.is_object() ? j.value("type", "") : "";
}

class WsFramingTest : public ServerTest {};

TEST_F(WsFramingTest, TheUpgradeIsAnsweredOrRefused) {
  {
    RawClient c(port());
    auto head = c.request("Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
    // rfind with position 0 checks that the response starts with the status line.
    EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Server: tavrello-server\r\n"), std::string::npos) << head;
  }
  struct Case {
    const char* headers;
    const char* status;
  };
  // Version 8 gets 426, which must advertise version 13; a missing or malformed key, or a missing
  // version, gets 400. Every refusal ends the connection.
  for (const Case& c : {Case{"Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "426"},
                        Case{"Sec-WebSocket-Version: 13\r\n", "400"},
                        Case{"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: abc\r\n", "400"},
                        Case{"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "400"}}) {
    RawClient client(port());
    auto head = client.request(c.headers);
    EXPECT_EQ(head.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.headers << head;
    if (std::string(c.status) == "426") {
      EXPECT_NE(head.find("Sec-WebSocket-Version: 13"), std::string::npos);
    }
    EXPECT_TRUE(client.ended()) << c.headers;
  }
  EXPECT_EQ(get("/healthz").status, 200) << "the server keeps serving";
}

TEST_F(WsFramingTest, FramesAreReassembledAnsweredAndDeliveredInOrder) {
  RawClient c(port());
  c.open();
  // Two messages in one write: answered in the order sent.
  ASSERT_TRUE(c.write(text("not json") + text("{\"type\":\"ping\"}")));
  // Each frame() result pairs an opcode with a payload; the two answers must come back in the
  // order the messages were sent.
  auto first = c.frame();
  auto second = c.frame();
  ASSERT_TRUE(first && second);
  // Unparsable JSON gets an error message without closing the connection, since the ping after it
  // is still answered.
  EXPECT_EQ(typeOf(first->second), "error");
  EXPECT_EQ(typeOf(second->second), "pong");

  // A ping is answered with its payload, even between the fragments of a message.
  ASSERT_TRUE(c.write(text("{\"type\"", false) + clientFrame(0x80 | ws::kPing, "are you there") +
                      more(":\"pi", false) + more("ng\"}", true)));
  auto pong = c.frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, ws::kPong);
  EXPECT_EQ(pong->second, "are you there");
  auto reassembled = c.frame();
  ASSERT_TRUE(reassembled);
  EXPECT_EQ(typeOf(reassembled->second), "pong");

  // One frame written a byte at a time, with a 64-bit length (the largest message allowed).
  std::string padded = "{\"type\":\"ping\"}" + std::string(config_.limits.maxFrameBytes - 15, ' ');
  std::string frame = text(padded);
  // 0xFF means masked with marker 127, so the test holds only while maxFrameBytes is above 65535.
  ASSERT_EQ(static_cast<std::uint8_t>(frame[1]), 0xFF);
  // The 14-byte header and key, plus 50 payload bytes, arrive one per write, so the server must
  // join them across many separate reads.
  for (std::size_t i = 0; i < 64; ++i) {
    ASSERT_TRUE(c.write(frame.substr(i, 1)));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(c.write(frame.substr(64)));
  auto big = c.frame();
  ASSERT_TRUE(big);
  EXPECT_EQ(typeOf(big->second), "pong");

  // An unsolicited pong is ignored; a close is echoed and the connection ends.
  ASSERT_TRUE(c.write(clientFrame(0x80 | ws::kPong, "x") + clientFrame(0x88, closePayload(1000, "bye"))));
  EXPECT_EQ(c.closeCode(), 1000);
  EXPECT_TRUE(c.ended());
}

TEST_F(WsFramingTest, ProtocolErrorsCloseWithTheirCode) {
  struct Case {
    const char* name;
    std::string bytes;
    int code;
  };
  const std::vector<Case> cases = {
      {"unmasked", clientFrame(0x81, "{\"type\":\"ping\"}", false), 1002},
      {"reserved bit", clientFrame(0xC1, "{}"), 1002},
      {"unknown opcode", clientFrame(0x83, "{}"), 1002},
      {"oversized", text(std::string(config_.limits.maxFrameBytes + 1, ' ')), 1009},
      {"oversized in fragments", text(std::string(40000, ' '), false) + more(std::string(40000, ' '), true), 1009},
      {"bad UTF-8", text("{\"type\":\"caf\xC3\x28\"}"), 1007},
  };
  for (const auto& c : cases) {
    RawClient client(port());
    client.open();
    ASSERT_TRUE(client.write(c.bytes)) << c.name;
    EXPECT_EQ(client.closeCode(), c.code) << c.name;
    EXPECT_TRUE(client.ended()) << c.name;
  }
  RawClient after(port());
  after.open();
  ASSERT_TRUE(after.write(text("{\"type\":\"ping\"}")));
  auto pong = after.frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(typeOf(pong->second), "pong") << "other connections are not disturbed";
}

class WsQueueLimitTest : public ServerTest {
  // The queue cap is lowered to 64 KiB so the test reaches it quickly.
  void configure(Config& c) override { c.limits.maxQueuedBytes = 64 * 1024; }
};

TEST_F(WsQueueLimitTest, APeerThatStopsReadingIsDropped) {
  RawClient c(port(), 4096);
  c.open();
  // Pings whose pongs are never read: once the socket buffers are full, the answers pile up in
  // the server until the limit.
  const std::string ping = clientFrame(0x80 | ws::kPing, std::string(125, 'p'));
  std::string burst;
  for (int i = 0; i < 256; ++i) burst += ping;
  // Written on until the server cuts the connection; a send that times out (a loaded machine)
  // is simply retried, carrying on inside the frame where it stopped.
  bool cut = false;
  int error = 0;
  std::size_t at = 0, sent = 0;
  int timeouts = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; i < 1000000 && !cut && std::chrono::steady_clock::now() < deadline; ++i) {
    // MSG_NOSIGNAL turns a write to a closed socket into EPIPE instead of a SIGPIPE that would
    // kill the test process.
    ssize_t n = ::send(c.fd(), burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      // at wraps modulo the burst size, so a partial send resumes at the same offset and the
      // stream of frames stays intact.
      at = (at + static_cast<std::size_t>(n)) % burst.size();
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN) {
      ++timeouts;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      cut = true;
      error = errno;
    }
  }
  EXPECT_TRUE(cut) << "the server stopped taking pings; " << sent << " bytes sent, " << timeouts << " send timeouts";
  // The line is logged before the connection is cut.
  std::string all;
  // The log is read only after the cut, so the line must be written before the connection is
  // closed.
  for (auto& l : logLines()) all += l + "\n";
  EXPECT_NE(all.find("signaling: dropping a connection that does not read"), std::string::npos)
      << "write error: " << std::strerror(error) << "\n" << all;
}

// TLS connections keep the library's WebSocket stream behind the same hub glue.
class WsTlsTest : public ServerTest {
 protected:
  void configure(Config& c) override {
    // The directory must exist before openssl writes the key and certificate into it.
    std::filesystem::create_directories(c.dataDir);
    const std::string cert = (c.dataDir / "cert.pem").string(), key = (c.dataDir / "key.pem").string();
    // A self-signed certificate is generated for the test. If openssl fails or is missing,
    // haveCert_ stays false and the test is skipped rather than failed.
    haveCert_ = std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
                             " -out " + cert + " >/dev/null 2>&1")
                                .c_str()) == 0;
    if (haveCert_) {
      c.tlsCertFile = cert;
      c.tlsKeyFile = key;
    }
  }
  bool haveCert_ = false;
};

TEST_F(WsTlsTest, TlsConnectionsAreServedAndClosedAsBefore) {
  if (!haveCert_) GTEST_SKIP() << "needs openssl";
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context ioc;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // Verification is off because the certificate is self-signed.
  tls.set_verify_mode(asio::ssl::verify_none);
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, tls);
  beast::error_code ec;
  bool done = false;
  // Runs one asynchronous operation to completion. start receives a handler that records the
  // error, then the context runs in 10 ms slices, at most 500, about 5 seconds. restart is needed
  // because the context stops whenever it runs out of work.
  auto step = [&](auto&& start) {
    done = false;
    ec = {};
    start([&](beast::error_code e, auto&&...) {
      ec = e;
      done = true;
    });
    ioc.restart();
    for (int i = 0; i < 500 && !done; ++i) ioc.run_for(10ms);
    return done && !ec;
  };
  beast::flat_buffer buffer;
  auto read = [&] {
    buffer.clear();
    return step([&](auto h) { ws.async_read(buffer, h); }) ? beast::buffers_to_string(buffer.data()) : std::string();
  };
  // The order is fixed: TCP connect, then the TLS handshake, then the WebSocket upgrade over it.
  ASSERT_TRUE(step([&](auto h) {
    beast::get_lowest_layer(ws).async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), h);
  }));
  ASSERT_TRUE(step([&](auto h) { ws.next_layer().async_handshake(asio::ssl::stream_base::client, h); }));
  ASSERT_TRUE(step([&](auto h) { ws.async_handshake("127.0.0.1", "/", h); })) << ec.message();
  // The server sends a "connected" message before anything else.
  EXPECT_EQ(typeOf(read()), "connected");
  const std::string ping = "{\"type\":\"ping\"}";
  ASSERT_TRUE(step([&](auto h) { ws.async_write(asio::buffer(ping), h); }));
  EXPECT_EQ(typeOf(read()), "pong");
  ASSERT_TRUE(step([&](auto h) { ws.async_close(beast::websocket::close_code::normal, h); })) << ec.message();
  // After the close handshake, reason() holds the code the server echoed, which must be a normal
  // close.
  EXPECT_EQ(ws.reason().code, beast::websocket::close_code::normal);
}

}  // namespace
}  // namespace tavrello::server::test
