// The update package: a zstd-compressed tar of one top folder "pellmoor/" holding
// "bin/pellmoor", "bin/skerrit" and "version.json". Reading checks every entry before anything
// is written; unpacking writes only inside a given folder and never through a link.
#pragma once

#include "Ossel/protocol/Result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tavrin::update {

struct ArchiveLimits {
  std::uint64_t maximumEntries = 100'000;
  std::uint64_t maximumTotalSize = 4ull * 1024 * 1024 * 1024;
};

struct ArchiveContents {
  std::string versionJson; // empty when absent or not a small regular file
  bool hasVersionJson = false;
  bool hasExecutable = false; // "bin/pellmoor" is a regular file with an execute bit
  std::uint64_t entries = 0;
  std::uint64_t totalSize = 0;
};

struct ArchiveProblem {
  enum class Kind {
    unreadable,   // not a zstd tar at all
    incomplete,   // the stream ends early
    refusedEntry, // a path outside the top folder
    overLimits,   // too many entries or too many bytes
    linkOutside,  // a symbolic link leading out of the tree
    specialFile,  // a device node, FIFO, socket or hard link
    throughLink,  // an entry inside a folder that is a symbolic link of the archive
    writeFailed,
  };
  Kind kind = Kind::unreadable;
  std::string detail; // for the log: which entry and why
  int error = 0;      // writeFailed: the system's error number
};

namespace UpdateArchive {

constexpr const char* topFolder = "pellmoor";

// The reading pass: every entry is checked (paths, types, links, sizes, counts).
ossel::Result<ArchiveContents, ArchiveProblem> inspect(const std::filesystem::path& archive,
                                                       const ArchiveLimits& limits = {});

// Writes the archive's entries into `folder` (so the tree lands in folder/pellmoor); modes are
// masked to 0755 or 0644, nothing is written through a symbolic link.
ossel::Result<std::monostate, ArchiveProblem> unpack(const std::filesystem::path& archive,
                                                     const std::filesystem::path& folder,
                                                     const ArchiveLimits& limits = {});

// Every symbolic link in the unpacked tree at `top`, resolved the way the kernel does (through
// other links in the tree, up to 40 of them), must end inside `top`; the first that does not is
// the problem.
std::optional<ArchiveProblem> checkLinksStayInside(const std::filesystem::path& top);

} // namespace UpdateArchive

} // namespace tavrin::update
