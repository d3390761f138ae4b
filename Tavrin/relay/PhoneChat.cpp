// PhoneChat: chat streams, media transfers and uploads for phones.
#include "Tavrin/relay/PhoneChat.hpp"

#include "Log/Log.hpp"
#include "Ossel/protocol/AgentRun.hpp"
#include "Tavrin/media/FileMediaStore.hpp"
#include "Tavrin/relay/PhoneLink.hpp"
#include "Tavrin/relay/RemoteFolderStore.hpp"
#include "Tavrin/relay/TrimmedText.hpp"
#include "Tavrin/relay/WorkerThreads.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <climits>
#include <cstdlib>
#include <mutex>

namespace tavrin {

using namespace ossel;

namespace {

// Every refusal of a chat message carries this one code; the text alone tells the cases apart.
constexpr std::string_view sendFailedCode = "chat_send_failed";
constexpr std::string_view sendFailedText = "The message could not be sent.";
constexpr std::string_view claudeOnlyText = "Chat works with Claude sessions only.";
constexpr std::string_view notReadyText =
    "An attachment is not on this computer yet. Wait for the upload to finish, then send again.";
constexpr std::string_view notRunningText = "That session is no longer running on this computer.";

std::string clockText(double seconds) {
  return UploadPolicy::durationText(seconds);
}

} // namespace

// The rules of which named files may be served, readable from the threads that open them.
struct PhoneChat::MediaScope {
  // Guards both fields below: the main thread rewrites them in refreshMediaScope while admits
  // reads them from a worker opening a file.
  std::mutex mutex;
  FolderScope folders;
  // While this is empty, admits skips the upload folder check and goes by the folder rules alone.
  std::string uploads;

  bool admits(const std::string& realPath) {
    std::lock_guard lock(mutex);
    return RemoteFolderStore::isAllowed(realPath, folders) ||
           (!uploads.empty() && RemoteFolderStore::isWithin(realPath, uploads));
  }
};

// One file on its way to one phone. The map and the queued closures share it, so a closure that
// runs after the map entry is gone can still read the cancelled flag.
struct PhoneChat::MediaTransfer {
  // The same text as the key in _mediaTransfers, kept here so endTransfer can find the entry.
  std::string key;
  std::string deviceId;
  std::string mediaId;
  std::optional<Uuid> sessionId;
  std::shared_ptr<const FileMediaStore::Served> file;
  // Index of the next chunk to send. It moves on only after a chunk was handed to the link, and
  // the transfer is done once it reaches the file's total.
  std::int64_t next = 0;
  // Set and read on the main thread only; each step coming back from a worker checks it before it
  // touches the transfer.
  bool cancelled = false;
  bool paused = false; // held back by congestion
  vantrel::DelayedWork pause;
};

PhoneChat::PhoneChat(PhoneLink& link, SessionManager& manager, vantrel::Executor& mainThread,
                     WorkerThreads& workers, RemoteFolderStore& folders, Options options)
    : _link(link), _manager(manager), _mainThread(mainThread), _workers(workers), _folders(folders),
      _options(std::move(options)), _self(std::make_shared<PhoneChat*>(this)) {}

// Expires the weak handles held by queued closures before the other members go. Those closures run
// on the main thread, as this does, so they find the handle either alive or gone.
PhoneChat::~PhoneChat() {
  _self.reset();
}

const MediaDigest& PhoneChat::mediaDigest() {
  if (!_digest) _digest.emplace(_options.mediaHelper.value_or(MediaDigest::installedHelper()));
  return *_digest;
}

// Updates the shared scope in place. The media store's check holds a pointer to that same object,
// so replacing the object would leave the store with old rules.
void PhoneChat::refreshMediaScope() {
  if (!_mediaScope) _mediaScope = std::make_shared<MediaScope>();
  FolderScope folders = _folders.scope();
  const auto& uploads = _manager.paths().uploadsDirectory();
  char resolved[PATH_MAX];
  // realpath fails when the folder does not exist, for one; the path is then only tidied as text,
  // with symbolic links left unresolved.
  std::string uploadsPath = ::realpath(uploads.c_str(), resolved)
                                ? std::string(resolved)
                                : uploads.lexically_normal().string();
  // Locked only once the new values are ready, so a worker in admits waits for two moves and not
  // for file system calls.
  std::lock_guard lock(_mediaScope->mutex);
  _mediaScope->folders = std::move(folders);
  _mediaScope->uploads = std::move(uploadsPath);
}

ChatHub& PhoneChat::hub() {
  if (!_hub) {
    // Must come first: the check given to the store copies the _mediaScope pointer, which is null
    // until the first refresh. It captures the scope and not this object, because it is called
    // from worker threads.
    refreshMediaScope();
    _media = std::make_shared<FileMediaStore>(
        _manager.paths().cachesDirectory() / "media", mediaDigest(),
        [scope = _mediaScope](const std::string& path) { return scope->admits(path); });
    _hub = std::make_unique<ChatHub>(
        _media, [weak = Weak(_self)](const Uuid& session) -> std::optional<std::string> {
          auto self = weak.lock();
          if (!self) return std::nullopt;
          return (*self)->_manager.transcriptPath(session);
        });
  }
  return *_hub;
}

UploadStore& PhoneChat::uploads() {
  if (!_uploads) {
    // Capturing this directly is enough here: the store is a member declared after _options, so it
    // is destroyed before the options its clock reads.
    auto clock = [this] {
      return _options.clock ? _options.clock() : std::chrono::system_clock::now();
    };
    _uploads = _options.uploadFreeSpace
                   ? std::make_unique<UploadStore>(_manager.paths().uploadsDirectory(), clock,
                                                   _options.uploadFreeSpace)
                   : std::make_unique<UploadStore>(_manager.paths().uploadsDirectory(), clock);
    _uploads->sweepFolders();
    scheduleUploadSweep();
  }
  return *_uploads;
}

// A one-shot timer that arms itself again after each sweep. It is first armed by uploads(), so
// _uploads is set whenever it fires.
void PhoneChat::scheduleUploadSweep() {
  // Leftovers of a long-running program age out too, not only at start.
  _uploadSweep = _mainThread.asyncAfter(uploadSweepInterval, [weak = Weak(_self)] {
    if (auto self = weak.lock()) {
      (*self)->_uploads->sweepFolders();
      (*self)->scheduleUploadSweep();
    }
  });
}

void PhoneChat::sendItems(const ChatItems& items, const Uuid& sessionId,
                          const std::string& deviceId) {
  _link.send(Message::make<MessageKind::chatItems>(items), sessionId, deviceId);
}

void PhoneChat::handle(const Message& message, const std::optional<Uuid>& sessionId,
                       const std::string& deviceId) {
  const auto session = sessionId ? _manager.session(*sessionId) : std::nullopt;
  if (const auto* subscribe = message.get<MessageKind::chatSubscribe>()) {
    if (!session) {
      _link.send(Message::make<MessageKind::error>(ProtocolError{"not_found", "Session not found"}),
                 std::nullopt, deviceId);
      return;
    }
    // A malformed agent id is dropped without a reply, before any stream is created for it.
    if (subscribe->agentId && !AgentRun::isValidId(*subscribe->agentId)) return;
    refreshMediaScope();
    const ChatHub::Key key{*sessionId, subscribe->agentId};
    hub().addSubscriber(deviceId, key);
    // May run much later than the request, after a worker's first read, so it looks up this
    // object, the hub and the session again. Polling starts only after the answer was sent.
    auto reply = [weak = Weak(_self), key, beforeSeq = subscribe->beforeSeq, deviceId] {
      auto self = weak.lock();
      if (!self || !(*self)->_hub) return;
      PhoneChat& chat = **self;
      if (!chat._manager.session(key.session)) return; // closed while its stream was read
      chat.sendItems(chat._hub->answer(key, beforeSeq), key.session, deviceId);
      chat.startPolling();
    };
    // Another subscriber already set off the first read of this stream: this answer joins the
    // queue instead of starting a second read.
    if (_hub->isReading(key)) {
      _waiting[key].push_back(std::move(reply));
      return;
    }
    // Null means there is no first read to do, so the answer can go out at once.
    auto first = _hub->startFirstRead(key);
    if (!first) return reply();
    // The first read of a stream may be 8 MiB of transcript with media to register.
    _waiting[key].push_back(std::move(reply));
    _workers.run([weak = Weak(_self), executor = &_mainThread, first, key] {
      (void)first->poll();
      // Back to the main thread, where the read is marked finished before any answer runs, since
      // the answers take their items from the hub.
      executor->async([weak, key] {
        auto self = weak.lock();
        if (!self) return;
        PhoneChat& chat = **self;
        if (chat._hub) chat._hub->finishFirstRead(key);
        // The list is taken out of the map before the answers run, so the loop does not walk a map
        // entry that an answer could change.
        auto waiting = std::move(chat._waiting[key]);
        chat._waiting.erase(key);
        for (auto& answer : waiting) answer();
      });
    });
  } else if (message.kind() == MessageKind::chatUnsubscribe) {
    if (sessionId) hub().unsubscribe(deviceId, *sessionId);
  } else if (const auto* send = message.get<MessageKind::chatSend>()) {
    this->send(*send, sessionId, deviceId);
  } else if (const auto* request = message.get<MessageKind::mediaRequest>()) {
    handleMediaRequest(request->mediaId, sessionId, deviceId);
  } else if (const auto* begin = message.get<MessageKind::uploadBegin>()) {
    // Uploads are taken for running Claude sessions only, as chat messages are; the phone gets a
    // failed state with zero bytes received.
    if (!session || session->agent() != AgentKind::claude) {
      _link.send(Message::make<MessageKind::uploadState>(
                     UploadState{begin->uploadId, UploadStatus::failed, 0, "no_session"}),
                 sessionId, deviceId);
      return;
    }
    auto state = uploads().begin(*begin, *sessionId, deviceId);
    _link.send(Message::make<MessageKind::uploadState>(state), sessionId, deviceId);
  } else if (const auto* chunk = message.get<MessageKind::uploadChunk>()) {
    handleUploadChunk(*chunk, sessionId, deviceId);
  } else if (const auto* cancel = message.get<MessageKind::uploadCancel>()) {
    uploads().cancel(cancel->uploadId, deviceId);
  }
}

// Checks go from cheap to costly: the request itself, the session, then its attachments. The first
// that fails sends one error, and nothing is typed into the pane.
void PhoneChat::send(const ChatSend& request, const std::optional<Uuid>& sessionId,
                     const std::string& deviceId) {
  auto refuse = [&](std::string_view text) {
    _link.send(Message::make<MessageKind::error>(
                   ProtocolError{std::string(sendFailedCode), std::string(text)}),
               std::nullopt, deviceId);
  };
  if (!sessionId || !request.isValid() || request.text.size() > ChatSend::maxBytes)
    return refuse(sendFailedText);
  const auto session = _manager.session(*sessionId);
  if (!session || session->agent() != AgentKind::claude) return refuse(claudeOnlyText);
  auto ready = uploads().readyUploads(request.attachments, deviceId, *sessionId);
  if (!ready) return refuse(notReadyText);
  // A result that tests true is a failure here, so the phone is told the session is not running;
  // success sends no reply from this method.
  if (_manager.sendText(attachmentPrompt(request.text, *ready), *sessionId)) refuse(notRunningText);
}

// Without attachments the text passes through untouched, not even trimmed. With them, "Look" and
// one 800 by 600 image give four lines: "Look", a blank one, the bracketed note, and the image's
// size and path.
std::string PhoneChat::attachmentPrompt(std::string_view text,
                                        const std::vector<ReadyUpload>& ready) {
  if (ready.empty()) return std::string(text);
  std::vector<std::string> lines;
  std::string first = trimmed(text);
  lines.push_back(
      first.empty() ? "Please look at the attached file(s) from my phone and tell me what you see."
                    : first);
  lines.emplace_back();
  lines.emplace_back("[Attached from my phone \u2014 open each file with the Read tool]");
  for (const auto& upload : ready) {
    if (const auto* image = std::get_if<MediaDigest::Image>(&upload.content)) {
      lines.push_back("- Image (" + std::to_string(image->width) + "\u00D7" +
                      std::to_string(image->height) + "): " + image->url.string());
      continue;
    }
    // Whatever is not an image must be a video: std::get throws on any other alternative.
    const auto& video = std::get<MediaDigest::Video>(upload.content);
    lines.push_back(
        "- Video " + clockText(video.duration) + " (" + std::to_string(video.width) + "\u00D7" +
        std::to_string(video.height) + "), " + std::to_string(video.frames.size()) +
        " frames in time order (Claude cannot play video; the frames stand in for it):");
    // A video adds one line per frame between its heading and its original file, so three frames
    // make five lines.
    for (const auto& frame : video.frames)
      lines.push_back("  - " + clockText(frame.time) + " " + frame.url.string());
    lines.push_back("  - original file: " + video.url.string());
  }
  std::string prompt;
  // Newlines go between lines only, so the prompt does not end with one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) prompt += "\n";
    prompt += lines[i];
  }
  return prompt;
}

// ----- Chat polling ------------------------------------------------------------------------------

void PhoneChat::startPolling() {
  if (_polling) return;
  _polling = true;
  // Each start and stop takes a new number, and a step runs only if its number is still current.
  // If a step queued under 5 is overtaken by a stop (6) and a new start (7), it does nothing, and
  // there are never two polling loops.
  const std::uint64_t generation = ++_pollGeneration;
  _mainThread.async([weak = Weak(_self), generation] {
    if (auto self = weak.lock(); self && (*self)->_pollGeneration == generation)
      (*self)->pollStep();
  });
}

void PhoneChat::pollStep() {
  if (!_polling) return;
  // Polling ends by itself once nobody is subscribed; the next subscription's answer starts it
  // again.
  if (!_hub || !_hub->hasSubscribers()) {
    _polling = false;
    return;
  }
  // Shared folders can change between steps, so the rules are renewed before new transcript items
  // are read.
  refreshMediaScope();
  for (const auto& update : _hub->refresh())
    sendItems(update.items, update.sessionId, update.deviceId);
  const std::uint64_t generation = _pollGeneration;
  // Armed after the work is done, so the interval is the gap between steps and a slow refresh
  // cannot make them pile up.
  _pollTimer = _mainThread.asyncAfter(chatPollInterval, [weak = Weak(_self), generation] {
    if (auto self = weak.lock(); self && (*self)->_pollGeneration == generation)
      (*self)->pollStep();
  });
}

void PhoneChat::stop() {
  _pollTimer.cancel();
  _polling = false;
  // Cancelling the timer does not reach a first step already queued by startPolling; the new
  // number does.
  ++_pollGeneration;
  for (auto& [key, transfer] : _mediaTransfers) {
    // Flagged before the map is cleared, because a worker's closure may still hold the transfer
    // and would otherwise go on sending. Subscriptions and uploads are left as they are.
    transfer->cancelled = true;
    transfer->pause.cancel();
  }
  _mediaTransfers.clear();
}

void PhoneChat::sessionClosed(const Uuid& sessionId) {
  hub().forget(sessionId);
  uploads().forgetSession(sessionId);
}

void PhoneChat::deviceGone(const std::string& deviceId) {
  // Uses the members and not hub() or uploads(), which would create both just to remove a phone
  // from them.
  if (_hub) _hub->removeDevice(deviceId);
  if (_uploads) _uploads->forgetDevice(deviceId);
  // The separator keeps phone "a1" from matching the transfers of phone "a12".
  const std::string prefix = deviceId + "|";
  for (auto it = _mediaTransfers.begin(); it != _mediaTransfers.end();) {
    if (!it->first.starts_with(prefix)) {
      ++it;
      continue;
    }
    it->second->cancelled = true;
    it->second->pause.cancel();
    it = _mediaTransfers.erase(it);
  }
}

// ----- Media transfers ---------------------------------------------------------------------------

void PhoneChat::handleMediaRequest(const std::string& mediaId, const std::optional<Uuid>& sessionId,
                                   const std::string& deviceId) {
  const std::string key = deviceId + "|" + mediaId;
  // A repeated request for a file already on its way is ignored; the running transfer carries on
  // from where it is.
  if (_mediaTransfers.contains(key)) return;
  std::size_t ofDevice = 0;
  // Each match adds one, so the count is per phone: with four transfers under way, a fifth request
  // is answered as busy.
  for (const auto& [other, transfer] : _mediaTransfers) ofDevice += transfer->deviceId == deviceId;
  if (ofDevice >= maxMediaTransfers) {
    _link.send(
        Message::make<MessageKind::error>(ProtocolError{"busy", std::string(PhoneLink::busyText)}),
        std::nullopt, deviceId);
    return;
  }
  // Called for its side effect: it creates _media, which the worker below copies.
  hub();
  refreshMediaScope();
  auto transfer = std::make_shared<MediaTransfer>();
  transfer->key = key;
  transfer->deviceId = deviceId;
  transfer->mediaId = mediaId;
  transfer->sessionId = sessionId;
  // Entered before the file is opened, so a transfer still opening already counts towards the
  // limit and blocks duplicates.
  _mediaTransfers[key] = transfer;
  // Opening may make the phone copy of an image: off the main thread.
  _workers.run([weak = Weak(_self), executor = &_mainThread, media = _media, transfer] {
    auto file = media->open(transfer->mediaId);
    executor->async([weak, transfer, file = std::move(file)] {
      auto self = weak.lock();
      // The phone may have gone or the link dropped while the file was being opened.
      if (!self || transfer->cancelled) return;
      PhoneChat& chat = **self;
      if (!file) {
        chat.endTransfer(transfer);
        chat._link.send(
            Message::make<MessageKind::error>(ProtocolError{"media_not_found", transfer->mediaId}),
            std::nullopt, transfer->deviceId);
        return;
      }
      transfer->file = file;
      chat.pumpTransfer(transfer);
    });
  });
}

// Sends one chunk per round: read on a worker, sent on the main thread, then called again. A
// transfer has at most one chunk in flight, which keeps them in order. With a total of 3, chunks
// 0, 1 and 2 go out and the fourth call ends it; an empty file ends at once.
void PhoneChat::pumpTransfer(const std::shared_ptr<MediaTransfer>& transfer) {
  if (transfer->cancelled) return;
  if (transfer->next >= transfer->file->total()) return endTransfer(transfer);
  // Nothing is read while the link is congested, so chunks do not gather in memory. The retry
  // comes from this timer or from outboxDidSend, whichever is first.
  if (_link.isCongested()) {
    transfer->paused = true;
    transfer->pause = _mainThread.asyncAfter(congestionPause, [weak = Weak(_self), transfer] {
      if (auto self = weak.lock()) {
        transfer->paused = false;
        (*self)->pumpTransfer(transfer);
      }
    });
    return;
  }
  // The index and file are copied here on the main thread, so the worker does not read fields the
  // main thread changes.
  _workers.run([weak = Weak(_self), executor = &_mainThread, transfer, index = transfer->next,
                file = transfer->file] {
    auto chunk = file->chunk(transfer->mediaId, index);
    executor->async([weak, transfer, chunk = std::move(chunk)] {
      auto self = weak.lock();
      if (!self || transfer->cancelled) return;
      PhoneChat& chat = **self;
      if (!chunk) return chat.endTransfer(transfer);
      chat._link.send(Message::make<MessageKind::mediaChunk>(*chunk), transfer->sessionId,
                      transfer->deviceId);
      ++transfer->next;
      chat.pumpTransfer(transfer);
    });
  });
}

void PhoneChat::outboxDidSend() {
  if (_mediaTransfers.empty() || _link.isCongested()) return;
  // Loops over a copy, since pumpTransfer can reach endTransfer, which erases from the map.
  for (const auto& [key, transfer] : std::map(_mediaTransfers)) {
    if (!transfer->paused) continue;
    transfer->paused = false;
    // The timer must be cancelled before pumping, or it would pump the same transfer a second time
    // and send a chunk twice. If the link is congested again, pumpTransfer sets a new pause.
    transfer->pause.cancel();
    pumpTransfer(transfer);
  }
}

void PhoneChat::endTransfer(const std::shared_ptr<MediaTransfer>& transfer) {
  transfer->cancelled = true;
  auto it = _mediaTransfers.find(transfer->key);
  // Compares the pointer as well as the key, so ending an old transfer does not remove a newer one
  // for the same phone and file.
  if (it != _mediaTransfers.end() && it->second == transfer) _mediaTransfers.erase(it);
}

// ----- Uploads -----------------------------------------------------------------------------------

void PhoneChat::handleUploadChunk(const UploadChunk& chunk, const std::optional<Uuid>& sessionId,
                                  const std::string& deviceId) {
  using Kind = UploadStore::ChunkOutcome::Kind;
  auto outcome = uploads().receive(chunk, sessionId, deviceId);
  // These two kinds must come with a state, which is read without a check. Of the rest, only a
  // complete upload goes on; the others get no reply here.
  if (outcome.kind == Kind::progress || outcome.kind == Kind::failed) {
    _link.send(Message::make<MessageKind::uploadState>(*outcome.state), sessionId, deviceId);
    return;
  }
  if (outcome.kind != Kind::complete) return;
  auto job = _uploads->startProcessing(*outcome.uploadId);
  // On failure the error is itself an upload state, ready to send to the phone.
  if (!job) {
    _link.send(Message::make<MessageKind::uploadState>(job.error()), sessionId, deviceId);
    return;
  }
  // The worker gets its own copies of the digest and the job, and prepare is called without a
  // store object, so this step does not depend on PhoneChat being alive.
  _workers.run([weak = Weak(_self), executor = &_mainThread, digest = mediaDigest(), job = *job,
                sessionId, deviceId] {
    auto prepared = UploadStore::prepare(job, digest);
    executor->async([weak, job, prepared = std::move(prepared), sessionId, deviceId] {
      auto self = weak.lock();
      if (!self) return;
      PhoneChat& chat = **self;
      // The store is changed only back on the main thread, and the phone hears the final state
      // after the store has taken in the result.
      auto state = chat.uploads().finishProcessing(job, prepared);
      chat._link.send(Message::make<MessageKind::uploadState>(state), sessionId, deviceId);
    });
  });
}

} // namespace tavrin
