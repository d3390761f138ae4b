// Fuzzes what the updater reads from outside: manifest bytes through decoding, validation and
// the decision, its signed text, and version files. Whatever decodes must encode and decode back
// to itself.
#include "Tavrin/update/UpdateManifest.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin::update;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto lenient = InstalledApp::fromVersionJson(bytes);
  if (auto strict = InstalledApp::parseVersionJson(bytes); strict && !(*strict == lenient))
    std::abort();

  // Whatever object is served has a signed text, and that text reads back.
  if (auto text = manifestSignedText(bytes); text && !signedManifestFields(*text)) std::abort();

  auto manifest = UpdateManifest::decode(bytes);
  if (!manifest) return 0;
  auto again = UpdateManifest::decode(manifest->encode());
  if (!again || !(*again == *manifest)) std::abort();
  for (std::string_view host : {"", "updates.example.com", "127.0.0.1"}) {
    auto validation = UpdatePolicy::validate(*manifest, host);
    auto decision = UpdatePolicy::decide(lenient, validation, *manifest,
                                         std::chrono::system_clock::now(), manifest->version);
    if (validation && decision.kind == UpdateDecision::Kind::invalid) std::abort();
    if (!validation && decision.kind != UpdateDecision::Kind::invalid) std::abort();
  }
  return 0;
}
