// Fuzzes the helper's decoding jobs in process: the input is written as a file and read as an
// image (size, phone copy, preparation for the agent) and as a video (two frames). Every job
// must answer a result or a failure; whatever it writes stays inside its scratch folder.
#include "Tavrin/media/helper/MediaJobs.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using tavrin::mediajobs::phoneCopy;

fs::path scratch() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "pellmoor-media-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return folder;
}

void answered(const nlohmann::json& answer) {
  if (!answer.is_object()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path folder = scratch();
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path(), ignored);
  const fs::path input = folder / "input";
  std::ofstream(input, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  answered(tavrin::mediajobs::pixelSize(input));
  answered(phoneCopy(input, folder / "copy.jpg", 64, 50));
  answered(tavrin::mediajobs::prepareVideo(input, folder / "frames", {0, 0.5}));
  fs::copy_file(input, folder / "source", ignored);
  answered(tavrin::mediajobs::prepareImage(folder / "source", "png", folder / "out"));
  return 0;
}
