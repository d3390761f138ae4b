// Turns a validated release into a replaced install tree: downloads the archive under a size
// cap, checks its digest and signature, reads every entry, unpacks it beside the running tree
// and swaps the two folders in one rename, keeping the old tree as "<root>.previous".
// Everything here blocks: call it from a worker thread, never the main thread.
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Ossel/transport/TlsClientContext.hpp"
#include "Tavrin/update/HttpsGet.hpp"
#include "Tavrin/update/UpdateArchive.hpp"
#include "Tavrin/update/UpdateError.hpp"
#include "Tavrin/update/UpdateManifest.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::update {

struct UpdateInstallerSettings {
  std::string publicKeyPem;
  // Where downloads go: $XDG_CACHE_HOME/Pellmoor/updates (created 0700). Copies installed in
  // other places may share it; each download is named for the install it is for.
  std::filesystem::path downloadFolder;
  // The running install tree (absent in a build tree): the owner of downloads and staging
  // folders.
  std::optional<std::filesystem::path> installRoot;
  ossel::TlsClientOptions tls;
  std::chrono::milliseconds idleTimeout{60000};
  // The whole download's time: this plus the announced size at a slow line's pace.
  std::chrono::milliseconds deadline{std::chrono::minutes(5)};
  // A feed that sends fewer bytes than this in a window is given up within that window.
  std::uint64_t slowBytes = 16 * 1024;
  std::chrono::milliseconds slowWindow{25000};
  ArchiveLimits limits;
};

class UpdateInstaller {
public:
  using Progress = std::function<void(double fraction)>;

  explicit UpdateInstaller(UpdateInstallerSettings settings);

  // The byte cap of a download announced with `size` bytes.
  static std::int64_t downloadLimit(std::int64_t size);
  // The overall deadline of a download announced with `size` bytes.
  static std::chrono::milliseconds downloadDeadline(std::int64_t size,
                                                    std::chrono::milliseconds base);
  // 64 lower-case hexadecimal characters; absent when the file cannot be opened.
  static std::optional<std::string> sha256Hex(const std::filesystem::path& file);

  // Downloads the release's archive into the download folder (a new 0600 file), hashing it as
  // it is written. Fails with `download`, `tooLarge` or (the bytes are not the announced
  // archive) `checksumMismatch` or `incompleteArchive`, or `timedOut` past its deadline or under
  // the rate floor; a failed download leaves no file. Progress fractions are at most
  // 0.99 while bytes arrive and exactly 1.0 once at the end; they come from this thread.
  ossel::Result<std::filesystem::path, UpdateError>
  download(const Release& release, const Progress& progress,
           const std::atomic<bool>* cancelled = nullptr) const;

  // Installs the downloaded archive over the tree at `installRoot`. Until the final rename
  // the installed tree is untouched; the staging folder goes on every exit.
  ossel::Result<InstalledApp, UpdateError> install(const Release& release,
                                                   const std::filesystem::path& archive,
                                                   const std::filesystem::path& installRoot,
                                                   const InstalledApp& installed) const;

  // What an installation killed half way leaves: this install's downloads in the download folder
  // and staging folders beside the install root. Removed at start-up, before any installation of
  // this copy can begin. Another copy's download, or a staging folder whose marker names another
  // install root, may be in use right now and stays; one without an owner (a kill before its
  // marker was written, a copy since removed) goes once it is older than any installation takes.
  void removeLeftovers() const;

  static constexpr std::string_view stagePrefix = ".pellmoor-stage-";
  // The file in a staging folder that holds the path of the install root it is for.
  static constexpr std::string_view stageMarker = "install-root";
  static constexpr std::string_view downloadPrefix = "Pellmoor-";
  // Longer than any download and installation can take (the download's deadline included).
  static constexpr std::chrono::hours abandonedAfter{24};
  // "Pellmoor-<tag of the install root>-": how this install's downloads begin.
  static std::string downloadPrefixFor(const std::optional<std::filesystem::path>& installRoot);

private:
  UpdateInstallerSettings _settings;
  LazyTlsContext _tls;
};

} // namespace tavrin::update
