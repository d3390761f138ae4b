// A paired phone on the agent's conversation, from end to end through the TLS test relay: chat
// pages and live items, paging back, a sub-agent stream, media fetched in chunks only from the
// folders phones may open, an upload prepared for the agent and a prompt typed into its pane.
#include "BridgeTestSupport.hpp"

#include <QImage>
#include <fstream>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <random>
#include <sys/stat.h>

namespace tavrin {
namespace {

using namespace ossel;
using namespace tavrin::bridgetest;
namespace fs = std::filesystem;

// Gives one line-terminated record, so results can be joined or appended as they are, as the loop
// that writes 250 of them does.
std::string say(const std::string& uuid, const std::string& text) {
  nlohmann::json record{
      {"type", "assistant"},
      {"uuid", uuid},
      {"timestamp", "2025-03-01T09:30:00.250Z"},
      {"message",
       {{"role", "assistant"},
        {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}}}};
  // dump() without an indent stays on one line and escapes line feeds inside the text, so the
  // added "\n" is the record's only line end.
  return record.dump() + "\n";
}

// Hashes the whole buffer and has UploadPolicy::digestText write the digest, the same text form
// that uploadBegin carries.
std::string sha(const Bytes& data) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(data.data(), data.size(), digest.data());
  return UploadPolicy::digestText(digest);
}

// Reads in binary to the end of the file. A file that cannot be opened gives an empty buffer, not
// an error.
Bytes readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lays out a home with a project folder and a .ssh folder before a test makes its bridge. The test
// plays the agent's part by writing the transcript, and reads what the pane was typed from a log
// outside the home.
class PhoneChatTest : public BridgeFixture {
protected:
  PhoneChatTest() {
    home = (folder.path() / "home").string();
    project = fs::path(*home) / "project";
    fs::create_directories(project);
    fs::create_directories(fs::path(*home) / ".ssh");
    transcript = project / "conv.jsonl";
    input = folder.path() / "typed.log";
  }

  // A Claude pane whose stand-in agent records what it is typed.
  Uuid claudePane(AgentKind kind = AgentKind::claude) {
    const Uuid id = Uuid::random();
    // Raw mode hands typed bytes to cat at once and unchanged, where a cooked terminal would hold
    // them for a line end and turn a carriage return into a line feed. cat writes to the log, so
    // nothing typed comes back as pane output.
    manager.startPane(AgentSession(id, "agent", *home, kind, AgentStatus::idle, std::nullopt,
                                   std::nullopt, 80, 24, {}, std::nullopt, std::nullopt,
                                   std::nullopt),
                      PaneCommand{"/bin/sh",
                                  {"-c", "stty raw -echo; exec cat > '" + input.string() + "'"},
                                  std::nullopt});
    // The list is copied, extended and set whole, which keeps the panes of earlier calls; the
    // upload test opens a second pane this way.
    auto workspaces = manager.workspaces();
    workspaces.push_back(Workspace{Uuid::random(), "agent", *home, PaneNode::leaf(id), id, false,
                                   std::nullopt, false, std::nullopt, std::nullopt});
    manager.setWorkspaces(workspaces);
    manager.setTranscriptPath(id, transcript.string());
    return id;
  }
  // The temporary stream closes at the end of the statement, so the text is flushed before the
  // caller goes on to wait for it. A missing file is created, but its folder must exist.
  void append(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::app | std::ios::binary) << text;
  }
  // The pointers lead into the phone's received messages, so the waits below collect them again on
  // each check instead of holding them.
  std::vector<const ChatItems*> chats(const TestPhone& phone) {
    std::vector<const ChatItems*> out;
    for (const auto* e : phone.received<Kind::chatItems>())
      out.push_back(e->message().get<Kind::chatItems>());
    return out;
  }
  // Takes the newest error by arrival. An earlier error stays visible, so a test that expects a
  // second one must wait for a new count or a different text.
  std::optional<ProtocolError> lastError(const TestPhone& phone) {
    auto errors = phone.received<Kind::error>();
    if (errors.empty()) return std::nullopt;
    return *errors.back()->message().get<Kind::error>();
  }
  std::vector<UploadState> states(const TestPhone& phone) {
    std::vector<UploadState> out;
    for (const auto* e : phone.received<Kind::uploadState>())
      out.push_back(*e->message().get<Kind::uploadState>());
    return out;
  }
  // Reads the log afresh on each call, and gives an empty string while the pane's shell has not
  // yet created it.
  std::string typed() {
    std::ifstream in(input, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path project, transcript, input;
};

TEST_F(PhoneChatTest, FollowsTheConversationAndItsSubagents) {
  std::string lines;
  // 250 records overfill one page of 200: the newest page holds 51 to 250 and leaves 1 to 50 for
  // paging back.
  for (int i = 1; i <= 250; ++i) lines += say("u" + std::to_string(i), "line " + std::to_string(i));
  append(transcript, lines);
  const Uuid id = claudePane();
  bridge = makeBridge();
  RelayBridge::follow(manager, bridge);
  clockFollowsRealTime = true;
  auto phone = pairedPhone();

  phone->say(Message::make<Kind::chatSubscribe>(ChatSubscribe{}), id);
  ASSERT_TRUE(until([&] { return chats(*phone).size() >= 1; }, {phone.get()}));
  // Copied out of the inbox, because more messages arrive while the test goes on.
  const ChatItems newest = *chats(*phone)[0];
  ASSERT_EQ(newest.items.size(), 200u);
  EXPECT_EQ(newest.items.front().seq, 51);
  EXPECT_TRUE(newest.reset);
  EXPECT_TRUE(newest.hasMore);
  EXPECT_TRUE(bridge->chat().isPolling());

  // A line the agent appends reaches the phone from the polling loop.
  append(transcript, say("u251", "fresh"));
  // Searches every message, since the new item need not be in the last one. Asking for no reset
  // rules out a newest page sent again, which would hold item 251 too.
  ASSERT_TRUE(until(
      [&] {
        for (const auto* items : chats(*phone))
          for (const auto& item : items->items)
            if (item.seq == 251 && !items->reset) return true;
        return false;
      },
      {phone.get()}));

  // 51 is the oldest item the phone has, and the answer ends just before it: items 1 to 50.
  phone->say(Message::make<Kind::chatSubscribe>(ChatSubscribe{51, std::nullopt}), id);
  ASSERT_TRUE(until(
      [&] {
        return !chats(*phone).back()->reset && chats(*phone).back()->hasMore == false &&
               !chats(*phone).back()->items.empty() && chats(*phone).back()->items.front().seq == 1;
      },
      {phone.get()}));
  EXPECT_EQ(chats(*phone).back()->items.size(), 50u);

  // The sub-agent's folder is named after the main transcript without its extension: conv.jsonl
  // leads to conv/subagents, where agent "a1" writes agent-a1.jsonl.
  const fs::path subagents = project / "conv" / "subagents";
  fs::create_directories(subagents);
  append(subagents / "agent-a1.jsonl", say("s1", "from the sub-agent"));
  phone->say(Message::make<Kind::chatSubscribe>(ChatSubscribe{std::nullopt, std::string("a1")}),
             id);
  ASSERT_TRUE(
      until([&] { return chats(*phone).back()->agentId == std::optional<std::string>("a1"); },
            {phone.get()}));
  EXPECT_EQ(chats(*phone).back()->items.size(), 1u);

  // Refusals: no session, and an agent id that names a path (no answer at all).
  const std::size_t before = phone->inbox.size();
  // The request that gets no answer goes first, so the error for the one after it shows that the
  // bridge has already passed this one.
  phone->say(Message::make<Kind::chatSubscribe>(ChatSubscribe{std::nullopt, std::string("../x")}),
             id);
  phone->say(Message::make<Kind::chatSubscribe>(ChatSubscribe{}));
  ASSERT_TRUE(until([&] { return lastError(*phone).has_value(); }, {phone.get()}));
  EXPECT_EQ(lastError(*phone)->code, "not_found");
  EXPECT_EQ(lastError(*phone)->message, "Session not found");
  for (std::size_t i = before; i < phone->inbox.size(); ++i) {
    if (const auto* items = phone->inbox[i].message().get<Kind::chatItems>()) {
      EXPECT_NE(items->agentId, std::optional<std::string>("../x"));
    }
  }

  // Unsubscribed from the only session, the polling loop ends.
  phone->say(Message::make<Kind::chatUnsubscribe>(), id);
  EXPECT_TRUE(until([&] { return !bridge->chat().isPolling(); }, {phone.get()}));
}

TEST_F(PhoneChatTest, ServesMediaOnlyFromFoldersPhonesMayOpen) {
  // A fixed seed gives the same bytes on every run. They are no real PNG, so the type image/png
  // expected below cannot come from decoding them.
  std::mt19937 random(3);
  std::string noise(300'000, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  std::ofstream(project / "shot.png", std::ios::binary) << noise;
  std::ofstream(fs::path(*home) / ".ssh" / "key.png", std::ios::binary) << noise;
  // The link itself lies in the project folder but its target does not, so a check of the written
  // path alone would let it through.
  fs::create_symlink(fs::path(*home) / ".ssh" / "key.png", project / "link.png");
  fs::create_directories(folder.path() / "outside");
  std::ofstream(folder.path() / "outside" / "away.png", std::ios::binary) << noise;
  append(transcript, say("m1", "Saved " + (project / "shot.png").string() + " and " +
                                   (project / "link.png").string() + " and " +
                                   (folder.path() / "outside" / "away.png").string()));
  const Uuid id = claudePane();
  bridge = makeBridge();
  RelayBridge::follow(manager, bridge);
  clockFollowsRealTime = true;
  auto phone = pairedPhone();
  phone->say(Message::make<Kind::chatSubscribe>(ChatSubscribe{}), id);
  ASSERT_TRUE(until([&] { return !chats(*phone).empty(); }, {phone.get()}));
  std::vector<MediaRef> refs;
  // The range refers to the message in the inbox, not to the temporary vector of pointers, so it
  // stays valid through the loop.
  for (const auto& item : chats(*phone)[0]->items)
    if (const auto* media = std::get_if<ChatBlock::Media>(&item.block.value()))
      refs.push_back(media->ref);
  // The two other images get no reference at all: they are held back when the chat page is made,
  // not when a phone asks for them.
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].name, "shot.png");

  phone->say(Message::make<Kind::mediaRequest>(MediaRequest{refs[0].id}), id);
  ASSERT_TRUE(
      until([&] { return phone->received<Kind::mediaChunk>().size() == 3; }, {phone.get()}));
  Bytes received;
  for (const auto* e : phone->received<Kind::mediaChunk>()) {
    const auto* chunk = e->message().get<Kind::mediaChunk>();
    EXPECT_EQ(chunk->total, 3);
    EXPECT_EQ(chunk->mime, "image/png");
    // Chunks are joined in the order they arrive, so the equal digests below also prove that
    // order.
    received.insert(received.end(), chunk->data.begin(), chunk->data.end());
  }
  EXPECT_EQ(sha(received), sha(readFile(project / "shot.png")));
  EXPECT_TRUE(until([&] { return bridge->chat().mediaTransferCount() == 0; }, {phone.get()}));

  phone->say(Message::make<Kind::mediaRequest>(MediaRequest{"0123456789abcdef01234567"}), id);
  ASSERT_TRUE(until([&] { return lastError(*phone).has_value(); }, {phone.get()}));
  EXPECT_EQ(lastError(*phone)->code, "media_not_found");
  EXPECT_EQ(lastError(*phone)->message, "0123456789abcdef01234567");
}

TEST_F(PhoneChatTest, UploadsAPhotoAndSendsItWithThePrompt) {
  // A PNG that decodes, padded to two chunks (readers stop at its end).
  QImage image(160, 120, QImage::Format_RGB32);
  std::mt19937 random(5);
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) image.setPixel(x, y, random() | 0xFF000000u);
  const fs::path made = folder.path() / "photo.png";
  ASSERT_TRUE(image.save(QString::fromStdString(made.string()), "PNG"));
  Bytes data = readFile(made);
  // 160 by 120 pixels of three colour bytes are 57,600 bytes before compression, so the file is
  // expected to fit. The check makes sure that resize only adds padding and cuts nothing off.
  ASSERT_LT(data.size(), 147'457u);
  // One byte more than a full chunk of 147,456, which leaves a second chunk of a single byte.
  data.resize(147'457, 0);

  const Uuid id = claudePane();
  bridge = makeBridge();
  RelayBridge::follow(manager, bridge);
  clockFollowsRealTime = true;
  auto phone = pairedPhone();
  // Size and digest cover the padded data, not the image alone, as they must match the bytes that
  // are sent.
  const UploadBegin begin{Uuid::random(), MediaKind::image, "image/png", 147'457, sha(data)};
  phone->say(Message::make<Kind::uploadBegin>(begin), id);
  phone->say(Message::make<Kind::uploadChunk>(
                 UploadChunk{begin.uploadId, 0, Bytes(data.begin(), data.begin() + 147'456)}),
             id);
  phone->say(Message::make<Kind::uploadChunk>(
                 UploadChunk{begin.uploadId, 1, Bytes(data.end() - 1, data.end())}),
             id);
  ASSERT_TRUE(until([&] { return states(*phone).size() >= 2; }, {phone.get()}));
  EXPECT_EQ(states(*phone)[0].status, UploadStatus::accepted);
  EXPECT_EQ(states(*phone)[1].status, UploadStatus::ready) << states(*phone)[1].reason.value_or("");
  const fs::path stored =
      manager.paths().uploadsDirectory() / id.toString() / (begin.uploadId.toString() + ".png");
  struct stat info {};
  ASSERT_EQ(::stat(stored.c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(stored.parent_path() / (begin.uploadId.toString() + ".part")));

  phone->say(Message::make<Kind::chatSend>(ChatSend{"  what is this?  ", {begin.uploadId}}), id);
  // The prompt is trimmed, and the dimensions come from the image, since the phone never sent
  // them. The path is the stored file's, which the agent can open on this computer.
  const std::string expected = "what is this?\n\n[Attached from my phone \u2014 open each file "
                               "with the Read tool]\n- Image (160\u00D7120): " +
                               stored.string();
  ASSERT_TRUE(until([&] { return typed().find(expected) != std::string::npos; }, {phone.get()}));

  // Too many attachments, or one twice, is not sent; neither is an unknown one.
  for (const auto& attachments : {std::vector<Uuid>(5, Uuid::random()),
                                  std::vector<Uuid>{Uuid::random(), Uuid::random(), Uuid::random(),
                                                    Uuid::random(), Uuid::random()},
                                  std::vector<Uuid>{begin.uploadId, begin.uploadId}}) {
    // Counted before sending, because every round expects the same code and text: the previous
    // round's error would otherwise pass for the answer. The rounds are one unknown id five times,
    // five different ids, and the ready upload twice.
    const std::size_t errors = phone->received<Kind::error>().size();
    phone->say(Message::make<Kind::chatSend>(ChatSend{"x", attachments}), id);
    ASSERT_TRUE(
        until([&] { return phone->received<Kind::error>().size() > errors; }, {phone.get()}));
    EXPECT_EQ(lastError(*phone)->code, "chat_send_failed");
    EXPECT_EQ(lastError(*phone)->message, "The message could not be sent.");
  }
  // One unknown attachment is within the limit and not repeated, so it gets past those checks and
  // is refused with a text of its own.
  phone->say(Message::make<Kind::chatSend>(ChatSend{"x", {Uuid::random()}}), id);
  ASSERT_TRUE(until([&] { return lastError(*phone)->message.starts_with("An attachment"); },
                    {phone.get()}));

  // A shell is no place for uploads or chat.
  const Uuid shell = claudePane(AgentKind::shell);
  // Ten zero bytes with their true digest: the request is well formed, which leaves the kind of
  // session as the reason to refuse it.
  const UploadBegin refused{Uuid::random(), MediaKind::image, "image/png", 10, sha(Bytes(10))};
  phone->say(Message::make<Kind::uploadBegin>(refused), shell);
  ASSERT_TRUE(until([&] { return states(*phone).size() >= 3; }, {phone.get()}));
  EXPECT_EQ(states(*phone)[2].reason, "no_session");
  phone->say(Message::make<Kind::chatSend>(ChatSend{"hello", {}}), shell);
  ASSERT_TRUE(
      until([&] { return lastError(*phone)->message == "Chat works with Claude sessions only."; },
            {phone.get()}));
}

} // namespace
} // namespace tavrin
