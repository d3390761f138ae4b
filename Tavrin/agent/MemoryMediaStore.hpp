// A media store that keeps everything in memory, for tests of whatever feeds the real one: it
// applies the same refusal rules, reads nothing but a file's status, and counts its calls.
#pragma once

#include "Tavrin/agent/MediaStore.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace tavrin {

class MemoryMediaStore final : public MediaStore {
public:
  std::optional<ossel::MediaRef> storeImageData(std::span<const std::uint8_t> data,
                                                std::string_view mime) override;
  std::optional<ossel::MediaRef> registerFile(const std::string& path) override;

  std::size_t storeCalls() const { return _storeCalls; }
  std::size_t registerCalls() const { return _registerCalls; }
  // The bytes kept under a reference id; null when unknown.
  const std::vector<std::uint8_t>* data(const std::string& id) const;

private:
  struct Kept {
    ossel::MediaRef ref;
    std::vector<std::uint8_t> bytes;
  };
  std::map<std::pair<std::string, std::vector<std::uint8_t>>, std::string> _byContent;
  std::map<std::tuple<std::string, std::int64_t, std::int64_t>, ossel::MediaRef> _byFile;
  std::map<std::string, Kept> _kept;
  std::size_t _storeCalls = 0;
  std::size_t _registerCalls = 0;
  std::size_t _nextId = 1;
};

} // namespace tavrin
