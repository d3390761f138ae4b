// PhoneChat: the chat screen of phones. Chat streams followed through the chat hub and pushed
// every 0.4 s, media files sent in chunks (read off the main thread, held back while the link is
// congested), uploads received into the upload store and prepared off the main thread, and
// prompts typed into the agent's pane with their attachments.
//
// Threads: main thread only; work on worker threads hands its results back to it and does
// nothing once this part is gone.
#pragma once

#include "Ossel/protocol/Message.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/media/UploadStore.hpp"
#include "Tavrin/relay/ChatHub.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class FileMediaStore;
class PhoneLink;
class RemoteFolderStore;
class SessionManager;
class WorkerThreads;

class PhoneChat {
public:
  static constexpr auto chatPollInterval = std::chrono::milliseconds(400);
  static constexpr auto congestionPause = std::chrono::milliseconds(25);
  static constexpr std::size_t maxMediaTransfers = 4;
  static constexpr auto uploadSweepInterval = std::chrono::hours(24);

  struct Options {
    // The decoding helper for media (absent: the one installed beside the program).
    std::optional<std::filesystem::path> mediaHelper;
    // Free space where uploads go (tests); absent: the volume's.
    UploadStore::FreeSpace uploadFreeSpace;
    // The wall clock uploads are stamped with.
    std::function<std::chrono::system_clock::time_point()> clock;
  };

  // `folders` decides which named files phones may fetch, with the upload folder.
  PhoneChat(PhoneLink& link, SessionManager& manager, vantrel::Executor& mainThread,
            WorkerThreads& workers, RemoteFolderStore& folders, Options options);
  ~PhoneChat();
  PhoneChat(const PhoneChat&) = delete;
  PhoneChat& operator=(const PhoneChat&) = delete;

  // chat.subscribe, chat.unsubscribe, chat.send, media.request and the three upload messages.
  void handle(const ossel::Message& message, const std::optional<ossel::Uuid>& sessionId,
              const std::string& deviceId);

  // A phone went away: its chat streams, its uploads in progress and its transfers end.
  void deviceGone(const std::string& deviceId);
  void sessionClosed(const ossel::Uuid& sessionId);
  // The link went down: polling and every transfer stop.
  void stop();
  // A frame went out: transfers held back by congestion go on without waiting out their pause.
  void outboxDidSend();

  // Made on first use: the chat hub with its media cache, and the upload store.
  ChatHub& hub();
  UploadStore& uploads();
  bool isPolling() const { return _polling; }
  std::size_t mediaTransferCount() const { return _mediaTransfers.size(); }

  // The text typed into the agent's pane for a message with attachments.
  static std::string attachmentPrompt(std::string_view text, const std::vector<ReadyUpload>& ready);

private:
  using Weak = std::weak_ptr<PhoneChat*>;
  struct MediaScope;
  struct MediaTransfer;

  const MediaDigest& mediaDigest();
  void send(const ossel::ChatSend& request, const std::optional<ossel::Uuid>& sessionId,
            const std::string& deviceId);
  void handleMediaRequest(const std::string& mediaId, const std::optional<ossel::Uuid>& sessionId,
                          const std::string& deviceId);
  void handleUploadChunk(const ossel::UploadChunk& chunk,
                         const std::optional<ossel::Uuid>& sessionId, const std::string& deviceId);
  void startPolling();
  void pollStep();
  void pumpTransfer(const std::shared_ptr<MediaTransfer>& transfer);
  void endTransfer(const std::shared_ptr<MediaTransfer>& transfer);
  void sendItems(const ossel::ChatItems& items, const ossel::Uuid& sessionId,
                 const std::string& deviceId);
  void refreshMediaScope();
  void scheduleUploadSweep();

  PhoneLink& _link;
  SessionManager& _manager;
  vantrel::Executor& _mainThread;
  WorkerThreads& _workers;
  RemoteFolderStore& _folders;
  Options _options;

  std::shared_ptr<MediaScope> _mediaScope;
  std::optional<MediaDigest> _digest;
  std::shared_ptr<FileMediaStore> _media;
  std::unique_ptr<ChatHub> _hub;
  std::unique_ptr<UploadStore> _uploads;
  bool _polling = false;
  // Answers waiting for a stream's first read on a worker thread.
  std::map<ChatHub::Key, std::vector<std::function<void()>>> _waiting;
  std::uint64_t _pollGeneration = 0;
  vantrel::DelayedWork _pollTimer;
  std::map<std::string, std::shared_ptr<MediaTransfer>> _mediaTransfers;
  vantrel::DelayedWork _uploadSweep;

  std::shared_ptr<PhoneChat*> _self;
};

} // namespace tavrin
