// Local media of the Kitty graphics protocol: regular files, temporary files in a trusted
// directory, and POSIX shared memory objects. Reads never follow a symbolic link, never block
// on a FIFO or device, and never read past what the object held when it was opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

enum class KittyMediaPathError { none, badPath, notInTemporaryDirectory };

// A path that passed the resolution and location checks: the canonical path, or the error text
// to reply. `temporaryDirectory` is set for temporary files only.
struct KittyResolvedPath {
  std::string path;
  KittyMediaPathError error = KittyMediaPathError::none;
};
KittyResolvedPath resolveKittyMediaPath(const std::string& path,
                                        const std::optional<std::string>& temporaryDirectory,
                                        bool temporary);

// Reads `size` bytes (0: to the end, at most the data maximum) from `offset` of the resolved
// regular file. A temporary file is removed once opened, whatever the outcome.
std::optional<std::vector<std::uint8_t>> readKittyMediaFile(const std::string& resolvedPath,
                                                            std::int64_t offset, std::int64_t size,
                                                            bool temporary);

// "/" then 1…30 bytes without another "/".
bool isValidSharedMemoryName(const std::string& name);

// What to take of a shared memory object: from `offset`, `size` bytes when given (0: not given),
// else to the object's end for compressed or PNG data, else the expected raw size.
struct KittySharedMemoryRequest {
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::optional<std::int64_t> expectedRawSize;
  bool compressedOrPng = false;
};
// Reads the range and unlinks the object once opened, whatever the outcome.
std::optional<std::vector<std::uint8_t>>
readKittySharedMemory(const std::string& name, const KittySharedMemoryRequest& request);

} // namespace vantrel
