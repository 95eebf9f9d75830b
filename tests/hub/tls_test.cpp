// wss:// against a small TLS WebSocket server with a throwaway certificate.
#include <cstdlib>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "hub/connection.h"

namespace hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Serves one connection: TLS, WebSocket accept, a greeting, then echoes one
// message back with the Authorization header it saw.
class TlsEchoServer {
 public:
  explicit TlsEchoServer(const fakes::TempDir& dir) {
    ctx_.use_certificate_chain_file((dir / "cert.pem").string());
    ctx_.use_private_key_file((dir / "key.pem").string(), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::jthread([this] {
      beast::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), ctx_);
      ws.next_layer().handshake(ssl::stream_base::server, ec);
      if (ec) return;
      beast::http::request<beast::http::string_body> req;
      beast::flat_buffer buf;
      beast::http::read(ws.next_layer(), buf, req, ec);
      if (ec) return;
      std::string auth(req[beast::http::field::authorization]);
      ws.accept(req, ec);
      if (ec) return;
      ws.text(true);
      ws.write(asio::buffer(std::string(R"({"data":{"participant_id":"tls"}})")), ec);
      beast::flat_buffer in;
      ws.read(in, ec);
      if (ec) return;
      ws.write(asio::buffer(beast::buffers_to_string(in.data()) + "|" + auth), ec);
      ws.read(in, ec);  // until the client closes
    });
  }
  ~TlsEchoServer() {
    beast::error_code ec;
    acceptor_.close(ec);
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ioc_;
  ssl::context ctx_{ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  std::jthread thread_;
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost -keyout " + (dir_ / "key.pem").string() +
                      " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  fakes::TempDir dir_;
};

TEST_F(TlsTest, WssTrustsGivenCertificateAndCarriesTheToken) {
  TlsEchoServer server(dir_);
  DialOptions o;
  o.url = "wss://localhost:" + std::to_string(server.port()) + "/ws";
  o.bearer_token = "k";
  o.ca_file = (dir_ / "cert.pem").string();
  auto conn = HubConnection::Dial(o);
  ASSERT_TRUE(conn) << conn.error().text();
  auto hello = (*conn)->Read();
  ASSERT_TRUE(hello && *hello);
  EXPECT_EQ(hello->value(), R"({"data":{"participant_id":"tls"}})");
  ASSERT_TRUE((*conn)->Send("ping"));
  auto echo = (*conn)->Read();
  ASSERT_TRUE(echo && *echo);
  EXPECT_EQ(echo->value(), "ping|Bearer k");
  (*conn)->Close(1000, "done");
}

TEST_F(TlsTest, WssRejectsAnUntrustedCertificate) {
  TlsEchoServer server(dir_);
  DialOptions o;
  o.url = "wss://localhost:" + std::to_string(server.port()) + "/ws";
  auto conn = HubConnection::Dial(o);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().text().find("tls handshake with localhost"), std::string::npos) << conn.error().text();
}

}  // namespace
}  // namespace hub
