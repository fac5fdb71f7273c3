// The HTTP client on Linux beside http_client_test.cpp.
#include <gtest/gtest.h>

#include "loopback_http_server.h"
#include "platform/http_client.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::LoopbackHttpServer;

// libcurl sends a repeated field once per value, in order; the Windows part hands WinHTTP
// the fields with WINHTTP_ADDREQ_FLAG_REPLACE, which keeps only the last of a name.
TEST(HttpClientLinux, ARepeatedFieldIsSentOncePerValueInOrder) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    server.route("/echo", [](LoopbackHttpServer::Exchange& x) { x.send(LoopbackHttpServer::answer(200, "OK", "")); });
    HttpRequest request;
    request.url = server.url("/echo");
    request.headers = {{"X-Rep", "1"}, {"X-Rep", "2"}};
    auto reply = http_request(request);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(server.last_request()->values("X-Rep"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace kestrun::platform
