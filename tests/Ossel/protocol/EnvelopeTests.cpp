// The envelope and the message catalogue: a round trip over every kind, golden envelopes, the
// reading rules, the two protocol errors and the version rule.
#include "MessageTestSupport.hpp"
#include "Ossel/protocol/Envelope.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <set>

namespace ossel {
namespace {

using namespace ossel::testing;
using K = MessageKind;

// Drives one sample message of each kind through the envelope codec and compares both the value
// and the text that come back. sample() supplies the messages, and encoded() and decoded() wrap
// the codec so that a failure shows up as an empty string or an empty optional. The catalogue
// decides which kinds are visited, so a new row is tested as soon as it exists and needs a
// matching sample. Separate tables then fix the exact text, the inputs that must read, fail or
// become unknown, and the version limit.
const Uuid kEnvelopeId = uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
// Parsed from lower case on purpose: the golden texts show the same id in upper case, the one form
// the writer produces.
const Uuid kSessionId = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
const Uuid kOtherId = uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
// The id as the writer prints it, kept as text so that the golden envelopes can be pieced together
// without calling the code under test.
constexpr const char* kEnvelopeIdText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// Leaves the account, the launch and the permission mode absent; what those members do is covered
// in the session's own tests.
AgentSession sampleSession() {
  return AgentSession(kSessionId, "api", "/work/api", AgentKind::claude, AgentStatus::running,
                      "Working", "main", 120, 40, dateAt(1740821400), std::nullopt, std::nullopt,
                      std::nullopt);
}

// One message of every kind, with values that exercise each payload's optional fields.
Message sample(MessageKind kind) {
  MediaRef ref("m1", MediaKind::image, "image/png", "shot.png", 3, 2, 1);
  // Carries a media block, so the chat sample also takes a nested record with its own optional
  // sizes through the round trip.
  ChatItem item{"i1", 7, ChatRole::assistant, dateAt(1740821400), ChatBlock::media(ref)};
  // One case per kind and no default label, which lets a compiler that checks enumeration switches
  // warn about a kind without a sample.
  switch (kind) {
  case K::hello:
    return Message::make<K::hello>(Hello{"Phone", "1.2"});
  case K::sessionList:
    // Two equal entries show that a list payload keeps its length and does not merge duplicates.
    return Message::make<K::sessionList>({sampleSession(), sampleSession()});
  case K::sessionUpdated:
    return Message::make<K::sessionUpdated>(sampleSession());
  case K::sessionCreate:
    return Message::make<K::sessionCreate>(
        SessionCreate{"/work/api", AgentKind::claude, "API", kOtherId, std::nullopt});
  case K::sessionRename:
    return Message::make<K::sessionRename>(SessionRename{"new title"});
  case K::sessionSplit:
    return Message::make<K::sessionSplit>(SessionSplit{AgentKind::shell});
  case K::gitStatus:
    return Message::make<K::gitStatus>(
        GitStatusReply("main", {GitFileChange("a.c", "M")}, std::nullopt));
  case K::gitDiffRequest:
    return Message::make<K::gitDiffRequest>(GitDiffRequest{"a.c"});
  case K::gitDiff:
    return Message::make<K::gitDiff>(GitDiffReply("a.c", "+x\n"));
  case K::accountList:
    return Message::make<K::accountList>(
        {ClaudeAccountSummary(kOtherId, "Work", "me@example.com")});
  case K::termSnapshot:
    // Terminal payloads are raw bytes rather than text. The samples below include an escape and a
    // carriage return, which must come back unchanged.
    return Message::make<K::termSnapshot>(TermSnapshot{80, 24, Bytes{'$', ' '}});
  case K::termData:
    return Message::make<K::termData>(Bytes{0x1B, '[', 'm'});
  case K::termInput:
    return Message::make<K::termInput>(Bytes{'l', 's', '\r'});
  case K::termResize:
    return Message::make<K::termResize>(TermSize{100, 30});
  case K::permissionRequest:
    return Message::make<K::permissionRequest>(
        PermissionRequest("r1", "Bash", "rm -rf build",
                          PermissionDetail(std::nullopt, "rm -rf build", {}, std::nullopt),
                          std::nullopt, std::nullopt));
  case K::permissionRespond:
    return Message::make<K::permissionRespond>(PermissionResponse(
        "r1", PermissionDecision::allow, std::nullopt, std::nullopt, std::nullopt));
  case K::error:
    return Message::make<K::error>(ProtocolError{"not_found", "No such session."});
  case K::desktopState:
    return Message::make<K::desktopState>(
        DesktopState{true, true, false, false, {DesktopDisplay{1, 2, 3}}});
  case K::desktopStreamStart:
    return Message::make<K::desktopStreamStart>(StreamRequest{StreamTarget::unity(), 30, 1200});
  case K::desktopStreamAck:
    return Message::make<K::desktopStreamAck>(StreamAck{"s1", 0.5});
  case K::desktopStreamConfig:
    return Message::make<K::desktopStreamConfig>(StreamConfig{"s1", 1280, 720, {0x67}, {0x68}});
  case K::desktopStreamFrame:
    return Message::make<K::desktopStreamFrame>(StreamFrame{"s1", 0.5, true, {0, 0, 0, 1, 0x65}});
  case K::desktopSession:
    return Message::make<K::desktopSession>(DesktopSessionInfo{false, "Idle for too long."});
  case K::unityState:
    return Message::make<K::unityState>(
        UnityState{true, "Game", std::nullopt, true, false, false, 1, 2, 1920, 1080});
  case K::unityCommand:
    return Message::make<K::unityCommand>(UnityCommand{UnityAction::pause});
  case K::unityViewport:
    return Message::make<K::unityViewport>(UnityViewport{390, 844});
  case K::unityTouch:
    return Message::make<K::unityTouch>(
        UnityTouch{"s1", {TouchPoint{1, TouchPhaseKind::began, 0.25, 0.75}}});
  case K::unityLogs:
    return Message::make<K::unityLogs>(
        {UnityLogEntry(UnityLogLevel::warning, "careful", "at Foo", dateAt(1740821400))});
  case K::chatSubscribe:
    return Message::make<K::chatSubscribe>(ChatSubscribe{10, "agent-1"});
  case K::chatItems:
    return Message::make<K::chatItems>(ChatItems{
        {item},
        true,
        true,
        std::nullopt,
        std::vector<AgentRun>{AgentRun("a1", "t1", "Explore", "d", AgentRun::Status::done, true,
                                       dateAt(1740821400), std::nullopt, 4, std::nullopt)}});
  case K::chatSend:
    return Message::make<K::chatSend>(ChatSend{"hello", {kOtherId}});
  case K::mediaRequest:
    return Message::make<K::mediaRequest>(MediaRequest{"m1"});
  case K::mediaChunk:
    return Message::make<K::mediaChunk>(MediaChunk{"m1", 0, 1, "image/png", {1, 2, 3}});
  case K::uploadBegin:
    return Message::make<K::uploadBegin>(
        UploadBegin{kOtherId, MediaKind::video, "video/mp4", 10, "ab"});
  case K::uploadChunk:
    return Message::make<K::uploadChunk>(UploadChunk{kOtherId, 0, {9}});
  case K::uploadCancel:
    return Message::make<K::uploadCancel>(UploadCancel{kOtherId});
  case K::uploadState:
    return Message::make<K::uploadState>(
        UploadState{kOtherId, UploadStatus::failed, 0, "bad_type"});
  case K::workspaceList:
    return Message::make<K::workspaceList>({WorkspaceInfo(
        kOtherId, "web", true, WorkspaceColor::teal, false, {kSessionId}, std::nullopt)});
  case K::workspaceAction:
    // The command is wrapped in a record of its own and holds one alternative; on the wire that
    // alternative becomes a single key such as "moveToFolder".
    return Message::make<K::workspaceAction>(
        WorkspaceAction{kOtherId, {WorkspaceCommand::MoveToFolder{kSessionId}}});
  case K::folderList:
    return Message::make<K::folderList>(
        {WorkspaceFolder(kOtherId, "Clients", WorkspaceColor::red)});
  case K::folderAction:
    return Message::make<K::folderAction>(FolderAction{kOtherId, {FolderCommand::Delete{true}}});
  case K::dirList:
    return Message::make<K::dirList>(DirectoryListRequest{"/work"});
  case K::dirListing:
    return Message::make<K::dirListing>(DirectoryListing("/work", "/work", "~/work", std::nullopt,
                                                         {DirectoryEntry("api", "/work/api", true)},
                                                         false, std::nullopt));
  case K::unknown:
    // An unknown message has no payload to sample, only the type string it was built with.
    return Message::unknown("future.thing");
  case K::sessionRemoved:
    // From here on the kinds have no payload, so the kind alone is the whole message.
    return Message::make<K::sessionRemoved>();
  case K::sessionKill:
    return Message::make<K::sessionKill>();
  case K::deviceUnpair:
    return Message::make<K::deviceUnpair>();
  case K::gitStatusRequest:
    return Message::make<K::gitStatusRequest>();
  case K::termSubscribe:
    return Message::make<K::termSubscribe>();
  case K::termUnsubscribe:
    return Message::make<K::termUnsubscribe>();
  case K::desktopStreamStop:
    return Message::make<K::desktopStreamStop>();
  case K::desktopStreamKeyframe:
    return Message::make<K::desktopStreamKeyframe>();
  case K::unityLogsRequest:
    return Message::make<K::unityLogsRequest>();
  case K::chatUnsubscribe:
    return Message::make<K::chatUnsubscribe>();
  }
  // Reached only by a kind without a case above. The kind check in EveryKindRoundTrips then
  // compares this default message with the row it was meant for.
  return Message();
}

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns a
// string. After a failure the empty string makes the caller's comparison fail too.
std::string encoded(const Envelope& e) {
  auto text = EnvelopeCodec::encode(e);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// Drops the error and keeps only success or failure, so that a test can compare the result
// directly with an envelope. Tests that need the error call the codec themselves.
std::optional<Envelope> decoded(std::string_view text) {
  auto e = EnvelopeCodec::decode(text);
  if (!e) return std::nullopt;
  return *e;
}

TEST(MessageCatalogue, Shape) {
  auto rows = messageCatalogue();
  // 43 kinds with a payload, 10 without and the unknown row make 54. Adding a kind means changing
  // this total and one of the two counts below.
  ASSERT_EQ(rows.size(), 54u);
  std::size_t withPayload = 0;
  std::size_t without = 0;
  std::set<std::string_view> types;
  for (const auto& row : rows) {
    // The unknown row is left out of the counts and of the type lookup, since an unknown message
    // takes its type from its own text and not from the catalogue.
    if (row.kind == K::unknown) continue;
    (row.hasPayload ? withPayload : without) += 1;
    // Two rows with the same type string would make reading ambiguous, so each insertion has to be
    // new. The next check then confirms that looking the type up leads back to the same row.
    EXPECT_TRUE(types.insert(row.type).second) << row.type;
    EXPECT_EQ(messageKindForType(row.type), row.kind) << row.type;
  }
  EXPECT_EQ(withPayload, 43u);
  EXPECT_EQ(without, 10u);
  // One example for each direction, so that swapped directions are noticed.
  EXPECT_EQ(catalogueEntry(K::permissionRespond).direction, MessageDirection::both);
  EXPECT_EQ(catalogueEntry(K::termData).direction, MessageDirection::desktopToPhone);
  EXPECT_EQ(catalogueEntry(K::termInput).direction, MessageDirection::phoneToDesktop);
  EXPECT_EQ(catalogueEntry(K::uploadBegin).type, "media.upload.begin");
}

// Every kind written and read back gives the same kind with an equal value.
TEST(MessageCatalogue, EveryKindRoundTrips) {
  for (const auto& row : messageCatalogue()) {
    Message message = sample(row.kind);
    SCOPED_TRACE(std::string(message.type()));
    // Stops here if sample() gave another kind, because the round trip would then pass without
    // having tested this row.
    ASSERT_EQ(message.kind(), row.kind);
    // Each message is tried without and with a session id. The codec treats the id as independent
    // of the kind, so neither form may fail.
    for (auto sessionId : {std::optional<Uuid>(), std::optional<Uuid>(kSessionId)}) {
      Envelope envelope(kEnvelopeId, sessionId, message);
      std::string text = encoded(envelope);
      auto back = decoded(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, envelope) << text;
      EXPECT_EQ(back->message().type(), message.type());
      // Writing the result again must give identical text. This also notices a member that
      // operator== might overlook, as long as it is written.
      EXPECT_EQ(encoded(*back), text);
    }
  }
}

TEST(Envelope, GoldenTexts) {
  struct Case {
    const char* name;
    Envelope envelope;
    std::string text;
  };
  const std::string id = kEnvelopeIdText;
  // Keys are in alphabetical order at each level, and an absent session id has no key. Messages
  // without a payload, and unknown ones, still write an empty payload object. The terminal bytes
  // 1B 5B 6D become "G1tt" in base64, and the stream target writes its id of 0 instead of leaving
  // it out.
  const Case cases[] = {
      {"hello", Envelope(kEnvelopeId, std::nullopt, sample(K::hello)),
       R"({"id":")" + id +
           R"(","payload":{"appVersion":"1.2","deviceName":"Phone"},"type":"hello","v":1})"},
      {"session kill with session", Envelope(kEnvelopeId, kSessionId, sample(K::sessionKill)),
       R"({"id":")" + id +
           R"(","payload":{},"sessionId":"0F8FAD5B-D9CB-469F-A165-70867728950E","type":"session.kill","v":1})"},
      {"empty session list", Envelope(kEnvelopeId, std::nullopt, Message::make<K::sessionList>({})),
       R"({"id":")" + id + R"(","payload":{"sessions":[]},"type":"session.list","v":1})"},
      {"terminal data", Envelope(kEnvelopeId, kSessionId, sample(K::termData)),
       R"({"id":")" + id +
           R"(","payload":{"data":"G1tt"},"sessionId":"0F8FAD5B-D9CB-469F-A165-70867728950E","type":"term.data","v":1})"},
      {"unsupported error",
       Envelope(kEnvelopeId, std::nullopt,
                Message::make<K::error>(ProtocolError::unsupported("x.y"))),
       R"({"id":")" + id +
           R"(","payload":{"code":"unsupported","message":"This computer doesn't support “x.y”. Update Pellmoor on your computer."},"type":"error","v":1})"},
      {"unknown", Envelope(kEnvelopeId, std::nullopt, Message::unknown("future.thing")),
       R"({"id":")" + id + R"(","payload":{},"type":"future.thing","v":1})"},
      {"workspace action", Envelope(kEnvelopeId, std::nullopt, sample(K::workspaceAction)),
       R"({"id":")" + id +
           R"(","payload":{"command":{"moveToFolder":{"_0":"0F8FAD5B-D9CB-469F-A165-70867728950E"}},"workspaceId":"7C9E6679-7425-40DE-944B-E07FC1F90AE7"},"type":"workspace.action","v":1})"},
      {"chat send", Envelope(kEnvelopeId, kSessionId, sample(K::chatSend)),
       R"({"id":")" + id +
           R"(","payload":{"attachments":["7C9E6679-7425-40DE-944B-E07FC1F90AE7"],"text":"hello"},"sessionId":"0F8FAD5B-D9CB-469F-A165-70867728950E","type":"chat.send","v":1})"},
      {"stream start", Envelope(kEnvelopeId, std::nullopt, sample(K::desktopStreamStart)),
       R"({"id":")" + id +
           R"(","payload":{"maxEdge":1200,"maxFPS":30,"target":{"id":0,"kind":"unity"}},"type":"desktop.stream.start","v":1})"},
      {"unity logs", Envelope(kEnvelopeId, std::nullopt, sample(K::unityLogs)),
       R"({"id":")" + id +
           R"(","payload":{"entries":[{"level":"warning","message":"careful","stack":"at Foo","time":"2025-03-01T09:30:00Z"}]},"type":"unity.logs","v":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.envelope), c.text);
    // The same text is also read back, so the table fixes the reader and the writer together and
    // not just their agreement with each other.
    EXPECT_EQ(decoded(c.text), c.envelope);
  }
}

TEST(Envelope, ProtocolErrorTexts) {
  auto unsupported = ProtocolError::unsupported("Hello");
  EXPECT_EQ(unsupported.code, "unsupported");
  // The curly quotes are spelled as UTF-8 bytes here, so the expectation does not depend on how
  // this source file is encoded.
  EXPECT_EQ(unsupported.message, "This computer doesn\x27t support \xE2\x80\x9CHello\xE2\x80\x9D. "
                                 "Update Pellmoor on your computer.");
  auto version = ProtocolError::newerVersion(2);
  EXPECT_EQ(version.code, "version");
  EXPECT_EQ(version.message, "Protocol v2 is newer than this app (v1). Update Pellmoor.");
  // The function only formats the number it is given and does not check that it is newer; that
  // decision belongs to the caller.
  EXPECT_EQ(ProtocolError::newerVersion(-7).message,
            "Protocol v-7 is newer than this app (v1). Update Pellmoor.");
  // Both members of an error are required: a code without its message fails the whole envelope.
  EXPECT_FALSE(decoded(
      R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","type":"error","v":1,"payload":{"code":"x"}})"));
}

// The reading rules: what reads, what reads as `unknown`, what fails.
TEST(Envelope, Reading) {
  // Left open after a comma, so each case adds its own type and payload and closes the object.
  // Cases about the id or the version write out the full text instead.
  const std::string head = R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","v":1,)";
  struct Case {
    const char* name;
    std::string text;
    std::optional<MessageKind> kind; // none: the envelope fails
  };
  // Kinds without a payload ignore whatever stands there, even a string, while the others must
  // find an object that suits them. dir.list accepts {} because its path is optional, but hello
  // does not. Types are matched exactly, so a capital or a stray space makes the message unknown
  // and its payload is not looked at. A type that is missing or not a string is a failure and not
  // an unknown message.
  const Case cases[] = {
      {"kill with empty payload", head + R"("type":"session.kill","payload":{}})", K::sessionKill},
      {"kill without payload", head + R"("type":"session.kill"})", K::sessionKill},
      {"kill with null payload", head + R"("type":"session.kill","payload":null})", K::sessionKill},
      {"kill with string payload", head + R"("type":"session.kill","payload":"x"})",
       K::sessionKill},
      {"hello without payload", head + R"("type":"hello"})", std::nullopt},
      {"hello with null payload", head + R"("type":"hello","payload":null})", std::nullopt},
      {"hello with array payload", head + R"("type":"hello","payload":[]})", std::nullopt},
      {"dir list with string payload", head + R"("type":"dir.list","payload":"x"})", std::nullopt},
      {"dir list with empty payload", head + R"("type":"dir.list","payload":{}})", K::dirList},
      {"term data without data", head + R"("type":"term.data","payload":{}})", std::nullopt},
      {"term data with bad base64", head + R"("type":"term.data","payload":{"data":"a"}})",
       std::nullopt},
      {"capital type", head + R"("type":"Hello","payload":5})", K::unknown},
      {"leading space", head + R"("type":" hello","payload":{}})", K::unknown},
      {"trailing space", head + R"("type":"session.kill "})", K::unknown},
      {"empty type", head + R"("type":""})", K::unknown},
      {"type not a string", head + R"("type":5})", std::nullopt},
      {"missing type", head + R"("payload":{}})", std::nullopt},
      {"unknown keys ignored", head + R"("type":"term.subscribe","extra":[1,2]})",
       K::termSubscribe},
      {"version zero",
       R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","v":0,"type":"session.kill"})",
       K::sessionKill},
      {"version negative",
       R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","v":-1,"type":"session.kill"})",
       K::sessionKill},
      {"version missing", R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","type":"session.kill"})",
       std::nullopt},
      {"version a string",
       R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","v":"1","type":"session.kill"})",
       std::nullopt},
      {"version with a fraction",
       R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","v":1.5,"type":"session.kill"})",
       std::nullopt},
      {"id not a uuid", R"({"id":"e621e1f8","v":1,"type":"session.kill"})", std::nullopt},
      {"session id not a uuid", head + R"("sessionId":"x","type":"session.kill"})", std::nullopt},
      {"not an object", R"(["hello"])", std::nullopt},
      {"not json", "{\"id\":", std::nullopt},
      {"fractional date in payload",
       head +
           R"("type":"unity.logs","payload":{"entries":[{"level":"log","message":"m","time":"2025-03-01T09:30:00.250Z"}]}})",
       std::nullopt},
      {"spaced layout and escaped slash",
       "{ \"v\" : 1 , \"type\" : \"dir.list\" , \"payload\" : {\"path\":\"\\/a\"},"
       " \"id\" : \"e621e1f8-c36c-495a-93fc-0c247a3e6e5f\" }",
       K::dirList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = decoded(c.text);
    // The ASSERT leaves the test on a mismatch, so the kind below is read only when the envelope
    // and the expected kind both exist.
    ASSERT_EQ(e.has_value(), c.kind.has_value());
    if (e) {
      EXPECT_EQ(e->message().kind(), *c.kind);
    }
  }
  auto capital = decoded(head + R"("type":"Hello"})");
  ASSERT_TRUE(capital);
  EXPECT_EQ(capital->message().type(), "Hello");
  // An unknown message keeps the type exactly as it was received, capital included, and its stored
  // value is that string.
  EXPECT_EQ(*capital->message().get<K::unknown>(), "Hello");
  // A null session id counts as absent, whereas a malformed one in the table above fails the
  // envelope.
  auto nullSession = decoded(head + R"("sessionId":null,"type":"session.kill"})");
  ASSERT_TRUE(nullSession);
  EXPECT_FALSE(nullSession->sessionId());
}

TEST(Envelope, VersionRule) {
  // A version above the current one does not fail by itself. The envelope reads if its payload
  // does, and the caller has to ask isSupportedVersion() before acting on it.
  auto newer = decoded(
      R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","v":2,"type":"hello","payload":{"deviceName":"p","appVersion":"9"}})");
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->v(), 2);
  EXPECT_FALSE(newer->isSupportedVersion());
  // A newer envelope whose payload does not read under this catalogue is dropped.
  EXPECT_FALSE(decoded(
      R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","v":2,"type":"hello","payload":{}})"));
  // Anything up to the current version 1 is supported, including 0 and negative numbers; only a
  // larger number is refused.
  for (std::int64_t v : {1, 0, -1}) {
    auto e =
        decoded(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","type":"term.subscribe","v":)" +
                std::to_string(v) + "}");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->isSupportedVersion()) << v;
  }
  Envelope built(kEnvelopeId, std::nullopt, sample(K::hello));
  EXPECT_EQ(built.v(), Envelope::currentVersion);
}

TEST(Envelope, WritingRules) {
  // unknown keeps only its type string; one that names a kind reads back as that kind.
  auto written = encoded(Envelope(kEnvelopeId, std::nullopt, Message::unknown("session.kill")));
  // The written text holds the type and an empty payload, which is just what a real session.kill
  // looks like, so the reader cannot tell the two apart.
  auto back = decoded(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message().kind(), K::sessionKill);

  // term.input and term.data with the same bytes differ only in "type".
  auto data = encoded(Envelope(kEnvelopeId, std::nullopt, Message::make<K::termData>(Bytes{1, 2})));
  auto input =
      encoded(Envelope(kEnvelopeId, std::nullopt, Message::make<K::termInput>(Bytes{1, 2})));
  // The type comes after the id and the payload in the sorted keys, so the part before it contains
  // the encoded bytes and must be the same for both.
  EXPECT_EQ(data.substr(0, data.find("\"type\"")), input.substr(0, input.find("\"type\"")));
  EXPECT_NE(data, input);

  // Terminal output takes its own writer; its text is the general writer's, "\/" and all, and a
  // shorter one after a longer one leaves nothing of the first behind.
  for (std::size_t size : {100'000, 0, 1, 2, 3, 4, 95, 3000}) {
    Bytes bytes(size);
    // The bytes start FC, 03, 0A. Since the first six bits are all ones, the base64 text begins
    // with a slash in each case that is not empty, and the escaping is tested even for one byte.
    // Steps of 7 run through all 256 byte values before repeating, so the longer sizes contain
    // each of them. Sizes 1, 2 and 3 cover both lengths of padding and none.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 0xfc);
    const Envelope envelope(kEnvelopeId, kSessionId, Message::make<K::termData>(bytes));
    // The general writer serves as the reference. The special one must match it byte for byte, so
    // a change to the format has to reach both.
    const auto general = wire::encode(envelope);
    ASSERT_TRUE(general);
    EXPECT_EQ(encoded(envelope), *general) << size;
    // The reusing form is called right after the plain one with the same envelope, and the sizes
    // fall from 100,000 to 0 at the start, the step at which leftovers would show.
    EXPECT_EQ(*EnvelopeCodec::encodeReused(envelope), *general) << size;
  }

  // A date with a fraction of a second is written in whole seconds.
  WireDate fractional = dateAt(1740821400) + std::chrono::milliseconds(250);
  auto logs = Message::make<K::unityLogs>(
      {UnityLogEntry(UnityLogLevel::log, "m", std::nullopt, fractional)});
  auto logsBack = decoded(encoded(Envelope(kEnvelopeId, std::nullopt, logs)));
  ASSERT_TRUE(logsBack);
  EXPECT_EQ(logsBack->message().get<K::unityLogs>()->front().time, dateAt(1740821400));

  // A non-finite number anywhere fails the whole encoding.
  Envelope bad(kEnvelopeId, std::nullopt,
               Message::make<K::desktopStreamFrame>(
                   StreamFrame{"s", std::numeric_limits<double>::quiet_NaN(), false, {}}));
  // JSON has no way to write NaN, so the encoder returns an error instead of putting null or a
  // made-up number in its place.
  EXPECT_FALSE(EnvelopeCodec::encode(bad));
  auto failure = EnvelopeCodec::encode(bad);
  EXPECT_EQ(failure.error().code, WireErrorCode::nonFiniteNumber);
}

TEST(Envelope, DecodeFailureNamesRecordAndPathOnly) {
  // Static so that the lambda below can write to it without a capture, which keeps the lambda
  // convertible to a plain function pointer.
  static std::string logged;
  // Copies the line into a string, because a string_view does not own its characters and the text
  // is examined after the call has ended.
  setWireLogSink([](std::string_view line) { logged = std::string(line); });
  auto e = EnvelopeCodec::decode(
      R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","v":1,"type":"chat.send","payload":{"text":"secret-password","attachments":["nope"]}})");
  // Restored before the first assertion: a failing ASSERT leaves the test at once and would
  // otherwise keep this lambda installed for the tests that follow.
  setWireLogSink(nullptr);
  ASSERT_FALSE(e);
  // The path starts at the envelope and gives the index of the bad list element, while the record
  // is the innermost one being read, ChatSend and not the envelope.
  EXPECT_EQ(e.error().path, "payload.attachments[0]");
  EXPECT_EQ(e.error().record, "ChatSend");
  EXPECT_NE(logged.find("ChatSend"), std::string::npos);
  // The message text and the rejected value come from the user, so neither may appear in the log.
  // Anyone adding detail to the log line has to keep to names and positions.
  EXPECT_EQ(logged.find("secret"), std::string::npos);
  EXPECT_EQ(logged.find("nope"), std::string::npos);
}

} // namespace
} // namespace ossel
