// PhoneGit: git status and diffs for phones, each phone two commands at a time.
#include "Tavrin/relay/PhoneGit.hpp"

#include "Ossel/protocol/Envelope.hpp"
#include "Ossel/protocol/TextUtil.hpp"
#include "Tavrin/relay/PhoneLink.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <algorithm>

namespace tavrin {

using namespace ossel;

namespace {

ProtocolError noLongerChanged() {
  return ProtocolError{"not_found", "That file is no longer changed."};
}

} // namespace

PhoneGit::PhoneGit(PhoneLink& link, SessionManager& manager, vantrel::Executor& mainThread,
                   GitConfiguration git)
    : _link(link), _manager(manager),
      _git(std::make_unique<GitSupport>(mainThread, std::move(git))),
      _self(std::make_shared<PhoneGit*>(this)) {}

PhoneGit::~PhoneGit() {
  _self.reset();
}

void PhoneGit::handle(const Message& message, const std::optional<Uuid>& sessionId,
                      const std::string& deviceId) {
  if (!sessionId || !_manager.sessions().contains(*sessionId)) return;
  if (message.kind() == MessageKind::gitStatusRequest)
    replyStatus(*sessionId, deviceId);
  else if (const auto* request = message.get<MessageKind::gitDiffRequest>())
    replyDiff(request->path, *sessionId, deviceId);
}

void PhoneGit::finished(const std::string& deviceId) {
  if (auto count = _inFlight.find(deviceId); count != _inFlight.end())
    if (count->second > 0 && --count->second == 0) _inFlight.erase(count);
}

void PhoneGit::replyStatus(const Uuid& sessionId, const std::string& deviceId) {
  auto& inFlight = _inFlight[deviceId];
  if (inFlight >= gitCommandsPerDevice) {
    _link.send(Message::make<MessageKind::gitStatus>(
                   GitStatusReply(std::nullopt, {}, PhoneLink::busyText)),
               sessionId, deviceId);
    return;
  }
  ++inFlight;
  const std::string folder = _manager.sessions().at(sessionId).cwd();
  auto finish = [weak = Weak(_self), sessionId, deviceId](GitStatusReply reply) {
    auto self = weak.lock();
    if (!self) return;
    PhoneGit& git = **self;
    git.finished(deviceId);
    git._link.send(Message::make<MessageKind::gitStatus>(std::move(reply)), sessionId, deviceId);
  };
  _git->gitStatus(
      folder, [weak = Weak(_self), folder, finish](GitResult<std::vector<ChangedFile>> result) {
        auto self = weak.lock();
        if (!self) return;
        if (!result) {
          finish(GitStatusReply(std::nullopt, {}, result.error().description()));
          return;
        }
        std::vector<GitFileChange> files;
        files.reserve(std::min(result->size(), GitStatusReply::maxFiles));
        for (const auto& file : *result) {
          if (files.size() == GitStatusReply::maxFiles) break;
          files.emplace_back(file.path, kindLetter(file.kind)); // a rename under its new path
        }
        (*self)->_git->gitCurrentBranch(
            folder, [finish, files = std::move(files)](std::optional<std::string> branch) mutable {
              finish(GitStatusReply(branch, std::move(files), std::nullopt));
            });
      });
}

void PhoneGit::replyDiff(const std::string& path, const Uuid& sessionId,
                         const std::string& deviceId) {
  auto& inFlight = _inFlight[deviceId];
  if (inFlight >= gitCommandsPerDevice) {
    _link.send(
        Message::make<MessageKind::error>(ProtocolError{"busy", std::string(PhoneLink::busyText)}),
        std::nullopt, deviceId);
    return;
  }
  ++inFlight;
  const std::string folder = _manager.sessions().at(sessionId).cwd();
  // Runs once on the main thread with the diff, or with the refusal to send instead.
  auto finish = [weak = Weak(_self), sessionId, deviceId](std::optional<GitDiffReply> reply) {
    auto self = weak.lock();
    if (!self) return;
    PhoneGit& git = **self;
    git.finished(deviceId);
    if (reply)
      git.sendDiff(std::move(*reply), sessionId, deviceId);
    else
      git._link.send(Message::make<MessageKind::error>(noLongerChanged()), std::nullopt, deviceId);
  };
  _git->gitStatus(folder, [weak = Weak(_self), folder, path,
                           finish](GitResult<std::vector<ChangedFile>> result) {
    auto self = weak.lock();
    if (!self) return;
    if (!result) return finish(std::nullopt);
    // A renamed file matches by its new path only.
    auto file = std::find_if(result->begin(), result->end(),
                             [&](const ChangedFile& f) { return f.path == path; });
    if (file == result->end()) return finish(std::nullopt);
    (*self)->_git->gitDiff(file->path, file->kind, folder,
                           [finish, path = file->path](GitResult<std::string> diff) {
                             finish(GitDiffReply(path, diff ? *diff : "(diff unavailable)"));
                           });
  });
}

void PhoneGit::sendDiff(GitDiffReply reply, const Uuid& sessionId, const std::string& deviceId) {
  // Escaped control characters can make even a cut diff too large for the relay once sealed:
  // it is cut further rather than dropped. The envelope's JSON, base64 inside the sealed frame,
  // gives the size closely enough to cut before sealing.
  auto cut = [&](std::size_t size) {
    std::string_view kept = std::string_view(reply.text).substr(0, size);
    // Back to the start of a character.
    while (!kept.empty() && (static_cast<unsigned char>(reply.text[kept.size()]) & 0xC0) == 0x80)
      kept.remove_suffix(1);
    reply.text = std::string(kept);
    reply.isTruncated = true;
  };
  static constexpr std::size_t frameAllowance = 512;
  for (;;) {
    auto json = EnvelopeCodec::encode(
        Envelope(Uuid(), sessionId, Message::make<MessageKind::gitDiff>(reply)));
    if (!json || reply.text.empty()) break;
    // Base64 is 4/3 of its input, and about one character in 64 is a '/' written as "\/".
    const std::size_t sealed = 4 * (json->size() + 2) / 3 * 65 / 64 + frameAllowance;
    if (sealed <= PhoneLink::maxSealedBytes) break;
    // Escapes are spread over the text about evenly: scale it down, with a margin.
    cut(reply.text.size() * (PhoneLink::maxSealedBytes - frameAllowance) / sealed * 9 / 10);
  }
  for (;;) {
    const auto outcome =
        _link.send(Message::make<MessageKind::gitDiff>(reply), sessionId, deviceId);
    if (outcome != PhoneLink::SendOutcome::tooLarge || reply.text.empty()) return;
    cut(reply.text.size() * 3 / 4);
  }
}

} // namespace tavrin
