// The REST client against the test relay over loopback TLS: every call, the reply mapping, path
// escaping, bodies, limits and time-outs.
#include "RelayTestSupport.hpp"

#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ossel {
namespace {

using namespace ossel::testing;
using namespace std::chrono_literals;
using pellmoor::test::TestRelay;
using Json = nlohmann::json;
using Server = RelayAPIError::Server;

// Drives the REST client against a test relay and checks both what the caller gets back and what
// the relay received. Each call takes a completion, which await turns into a returned result. A
// failure holds either a RelayAPIError or a transport error code, and the helper below unwraps the
// first kind and reports anything else as a test failure. Most tests use the fixture's client,
// which trusts the relay's certificate. Replies can be scripted per path, so that mapping and
// parsing are tested apart from the relay's own behaviour.
template <class T> RelayAPIError apiError(const RelayAPIResult<T>& r) {
  if (r) {
    ADD_FAILURE() << "expected a failure";
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned for the caller to compare.
    return RelayAPIError::invalidResponse();
  }
  if (const auto* e = std::get_if<RelayAPIError>(&r.error())) return *e;
  ADD_FAILURE() << "transport error: " << describe(r.error());
  return RelayAPIError::invalidResponse();
}

class RelayAPITest : public ::testing::Test {
protected:
  RelayAPIOptions options(std::chrono::milliseconds timeout = 15s) {
    RelayAPIOptions o;
    o.tls = trusting(relay);
    o.timeout = timeout;
    return o;
  }

  TestRelay relay;
  // Declared after the relay because its address and trusted certificate come from it. Destruction
  // runs the other way, so the client goes before the relay does.
  RelayAPI api{relay.baseUrl(), options()};
};

TEST_F(RelayAPITest, PairLifecycle) {
  auto created = await<CreatedPair>([&](auto done) { api.createPair("Desk", done); });
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->pairId.empty());
  EXPECT_FALSE(created->pairingCodeExpiresAt.empty());

  // The phone claims with this second code, not with the one issued when the pair was created.
  auto code = await<PairingCode>(
      [&](auto done) { api.newPairingCode(created->pairId, created->desktopToken, done); });
  ASSERT_TRUE(code);
  auto claimed = await<ClaimedDevice>(
      [&](auto done) { api.claim(created->pairId, code->pairingCode, "Phone", done); });
  ASSERT_TRUE(claimed);
  // A code serves once.
  auto again = await<ClaimedDevice>(
      [&](auto done) { api.claim(created->pairId, code->pairingCode, "Phone", done); });
  EXPECT_EQ(apiError(again).server()->status, 403);

  auto devices = await<std::vector<RelayDevice>>(
      [&](auto done) { api.devices(created->pairId, created->desktopToken, done); });
  ASSERT_TRUE(devices);
  // The phone is listed as offline because it has claimed the pair but has not opened a websocket.
  EXPECT_EQ(*devices, (std::vector<RelayDevice>{{claimed->deviceId, "Phone", false}}));

  EXPECT_TRUE(await<RelayAPIEmpty>([&](auto done) {
    api.registerPush("apns", PushEnvironment::sandbox, claimed->deviceToken, done);
  }));
  EXPECT_TRUE(await<RelayAPIEmpty>(
      [&](auto done) { api.registerActivity(std::nullopt, claimed->deviceToken, done); }));
  EXPECT_TRUE(await<RelayAPIEmpty>([&](auto done) {
    api.revoke(created->pairId, claimed->deviceId, created->desktopToken, done);
  }));
  devices = await<std::vector<RelayDevice>>(
      [&](auto done) { api.devices(created->pairId, created->desktopToken, done); });
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
  EXPECT_TRUE(await<RelayAPIEmpty>(
      [&](auto done) { api.deletePair(created->pairId, created->desktopToken, done); }));
  // Deleting the pair also ends its token, so the relay answers 401 here rather than 404.
  auto gone = await<std::vector<RelayDevice>>(
      [&](auto done) { api.devices(created->pairId, created->desktopToken, done); });
  EXPECT_EQ(apiError(gone),
            RelayAPIError(Server{401, "unauthorized", "Missing or invalid token."}));

  // What went over the wire: methods, paths, bearer only where the relay asks for it, bodies.
  auto requests = relay.restRequests();
  // Calls that failed count as well: the second claim is request 3 and the last listing is request
  // 10. The indexes below follow the order of the calls above, so a call added in between shifts
  // them.
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/pairs");
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  // Comparing parsed JSON leaves the order of the keys open but still fails on an extra or missing
  // one.
  EXPECT_EQ(Json::parse(requests[0].body), (Json{{"macName", "Desk"}}));
  EXPECT_EQ(requests[1].target, "/v1/pairs/" + created->pairId + "/codes");
  EXPECT_EQ(requests[1].headers["authorization"], "Bearer " + created->desktopToken);
  EXPECT_TRUE(requests[1].body.empty());
  EXPECT_FALSE(requests[2].headers.contains("authorization"));
  EXPECT_EQ(Json::parse(requests[2].body),
            (Json{{"pairingCode", code->pairingCode}, {"deviceName", "Phone"}}));
  EXPECT_EQ(requests[4].method, "GET");
  EXPECT_EQ(requests[5].method, "PUT");
  EXPECT_EQ(requests[5].target, "/v1/devices/me/push");
  EXPECT_EQ(requests[5].headers["authorization"], "Bearer " + claimed->deviceToken);
  EXPECT_EQ(Json::parse(requests[5].body),
            (Json{{"apnsToken", "apns"}, {"environment", "sandbox"}}));
  // Clearing the activity token sends an explicit null, not an object without the key.
  EXPECT_EQ(requests[6].body, R"({"token":null})");
  EXPECT_EQ(requests[7].method, "DELETE");
  EXPECT_EQ(requests[7].target, "/v1/pairs/" + created->pairId + "/devices/" + claimed->deviceId);
}

TEST_F(RelayAPITest, ReplyMapping) {
  const std::string path = "/v1/pairs/p";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<RelayAPIError> expected; // none: success
  };
  // A call without a result accepts any JSON, but not text that is no JSON. An error body lacking
  // a code or message is replaced whole: the code "x" is lost and the status gives "http_409" and
  // "Conflict". The last reply is valid JSON of 1,048,578 bytes, two over 1 MiB, so only its size
  // can cause the refusal.
  const Case cases[] = {
      {"200 with {}", 200, "{}", std::nullopt},
      {"204 empty", 204, "", std::nullopt},
      {"200 with other JSON", 200, "[1]", std::nullopt},
      {"200 not JSON", 200, "done", RelayAPIError::invalidResponse()},
      {"404 error object", 404, R"({"error":{"code":"not_found","message":"No pair."}})",
       Server{404, "not_found", "No pair."}},
      {"502 HTML page", 502, "<html>bad gateway</html>", Server{502, "http_502", "Bad Gateway"}},
      {"error without message", 409, R"({"error":{"code":"x"}})",
       Server{409, "http_409", "Conflict"}},
      {"redirect not followed", 307, "", Server{307, "http_307", "Temporary Redirect"}},
      {"reply over 1 MiB", 200, "[" + std::string(1 << 20, ' ') + "]",
       RelayAPIError::invalidResponse()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.setRestReply(path, c.status, c.body);
    auto r = await<RelayAPIEmpty>([&](auto done) { api.deletePair("p", "t", done); });
    if (!c.expected)
      EXPECT_TRUE(r);
    else
      EXPECT_EQ(apiError(r), *c.expected);
  }
  EXPECT_EQ(RelayAPIError::invalidResponse().description(),
            "The relay sent an unexpected response.");
  EXPECT_EQ(RelayAPIError(Server{404, "c", "Relay words."}).description(), "Relay words.");
}

TEST_F(RelayAPITest, RecordsMustBeComplete) {
  // The reply lacks the expiry time that a created pair carries, and the record is refused whole
  // instead of being returned with an empty field.
  relay.setRestReply("/v1/pairs", 200, R"({"pairId":"p","macToken":"t","pairingCode":"c"})");
  auto created = await<CreatedPair>([&](auto done) { api.createPair("Desk", done); });
  EXPECT_EQ(apiError(created), RelayAPIError::invalidResponse());
  // The string "yes" is not taken for a boolean, and one bad entry fails the entire list.
  relay.setRestReply("/v1/pairs/p/devices", 200,
                     R"({"devices":[{"deviceId":"d","deviceName":"n","online":"yes"}]})");
  auto devices = await<std::vector<RelayDevice>>([&](auto done) { api.devices("p", "t", done); });
  EXPECT_EQ(apiError(devices), RelayAPIError::invalidResponse());
  // Unknown keys are ignored, both in an entry and beside the list, so a relay may add fields
  // without breaking this client.
  relay.setRestReply(
      "/v1/pairs/p/devices", 200,
      R"({"devices":[{"deviceId":"d","deviceName":"n","online":true,"x":1}],"y":2})");
  devices = await<std::vector<RelayDevice>>([&](auto done) { api.devices("p", "t", done); });
  ASSERT_TRUE(devices);
  EXPECT_EQ(*devices, (std::vector<RelayDevice>{{"d", "n", true}}));
}

TEST(RelayAPIPathTest, EscapesSegments) {
  struct Case {
    const char* raw;
    const char* escaped;
  };
  // Characters that a path segment may hold stay as they are. The percent sign is escaped too, so
  // an id that already looks escaped is encoded again and arrives unchanged. Other characters are
  // escaped per UTF-8 byte, which gives two escapes for one accented letter.
  const Case cases[] = {
      {"pair-1", "pair-1"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"!$&'()*+,-.:;=@_~", "!$&'()*+,-.:;=@_~"},
      {"?#%[]", "%3F%23%25%5B%5D"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RelayAPI::escapePathSegment(c.raw), c.escaped) << c.raw;
}

TEST_F(RelayAPITest, PathsStayInsideTheirSegmentAndAtTheRoot) {
  RelayAPI withPath{relay.baseUrl() + "/relay/base", options()};
  auto r = await<PairingCode>([&](auto done) { withPath.newPairingCode("a/b c", "t", done); });
  // The relay knows no such pair, so the call fails. Only the target it received matters: the base
  // path is gone, and the slash in the id did not start a new segment.
  EXPECT_FALSE(r);
  auto requests = relay.restRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/pairs/a%2Fb%20c/codes");
}

TEST_F(RelayAPITest, TransportFailuresKeepTheirKind) {
  relay.setScript({.stallRest = true});
  RelayAPI impatient{relay.baseUrl(), options(300ms)};
  auto stalled = await<CreatedPair>([&](auto done) { impatient.createPair("Desk", done); });
  ASSERT_FALSE(stalled);
  ASSERT_TRUE(std::holds_alternative<std::error_code>(stalled.error()));
  // The client's own time-out, not the helper giving up on a call that never completed.
  EXPECT_EQ(std::get<std::error_code>(stalled.error()),
            std::error_code(boost::beast::error_code(boost::beast::error::timeout)));
  EXPECT_EQ(relay.restRequests().size(), 1u); // sent once, never retried

  relay.setScript({});
  RelayAPIOptions untrusted;
  // A context made without the relay's certificate, so the TLS handshake fails and the error is a
  // transport one, not a reply.
  untrusted.tls = TlsClientContext::make();
  RelayAPI stranger{relay.baseUrl(), untrusted};
  auto refused = await<CreatedPair>([&](auto done) { stranger.createPair("Desk", done); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<std::error_code>(refused.error()));

  RelayAPI nowhere{"not a url", options()};
  auto bad = await<CreatedPair>([&](auto done) { nowhere.createPair("Desk", done); });
  // An unusable base address is also reported through the completion, as an invalid response
  // rather than an error code.
  EXPECT_EQ(apiError(bad), RelayAPIError::invalidResponse());
}

TEST(RelayAPIPlainTest, WorksOverPlainHttp) {
  TestRelay relay({.tls = false});
  RelayAPI api{relay.baseUrl()};
  auto created = await<CreatedPair>([&](auto done) { api.createPair("Desk", done); });
  ASSERT_TRUE(created);
  auto activity = await<RelayAPIEmpty>([&](auto done) {
    // The device is added on the relay directly, not over REST, so the activity call is the last
    // request recorded.
    api.registerActivity("tok", relay.addDevice(created->pairId).deviceToken, done);
  });
  EXPECT_TRUE(activity);
  EXPECT_EQ(relay.restRequests().back().body, R"({"token":"tok"})");
}

} // namespace
} // namespace ossel
