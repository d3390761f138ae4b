/*
 * Runs the media helper as a child process and turns its JSON answer into typed results. The
 * public jobs build an argument list whose first word names the job, pass it to run(), check for a
 * reported failure and then read the fields they need. run() returns an object or nothing, so a
 * crash, a timeout and a malformed answer look alike to its callers. Objects hold just the
 * helper's path and the limits, and each job has its own pipe and process.
 */
#include "Tavrin/media/MediaDigest.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrin {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Address-space limits cannot coexist with a sanitizer's shadow memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool limitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool limitAddressSpace = false;
#else
constexpr bool limitAddressSpace = true;
#endif
#else
constexpr bool limitAddressSpace = true;
#endif

// 1,048,576 bytes; run() stops reading beyond this and kills the helper, so a runaway answer
// cannot fill memory.
constexpr std::size_t maxAnswerBytes = 1 << 20;

// A failure text not known here, or a value that is no string, counts as unreadable, so a new kind
// of failure needs a line here as well as in the enum and toString().
std::optional<MediaDigest::Failure> failureOf(const json& answer) {
  if (!answer.contains("failure")) return std::nullopt;
  const auto& text = answer["failure"];
  if (text == "tooManyPixels") return MediaDigest::Failure::tooManyPixels;
  if (text == "noVideoTrack") return MediaDigest::Failure::noVideoTrack;
  return MediaDigest::Failure::unreadable;
}

// A missing key and a value of the wrong type both give nothing; the json exception does not leave
// this function.
template <class T> std::optional<T> field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

} // namespace

std::string_view toString(MediaDigest::Failure failure) {
  switch (failure) {
  case MediaDigest::Failure::unreadable:
    return "unreadable";
  case MediaDigest::Failure::noVideoTrack:
    return "noVideoTrack";
  case MediaDigest::Failure::tooManyPixels:
    return "tooManyPixels";
  }
  // Reached only by a value outside the enum.
  return "unreadable";
}

MediaDigest::MediaDigest(fs::path helper) : MediaDigest(std::move(helper), Limits{}) {}

MediaDigest::MediaDigest(fs::path helper, Limits limits)
    : _helper(std::move(helper)), _limits(limits) {}

fs::path MediaDigest::installedHelper() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  // Without a readable link the helper is looked for in the current directory.
  return (error ? fs::path(".") : self.parent_path()) / "pellmoor-media";
}

std::optional<json> MediaDigest::run(const std::vector<std::string>& args) const {
  std::array<int, 2> out{};
  // O_CLOEXEC keeps the pipe out of other programs started meanwhile; one holding the write end
  // would delay the end of file awaited below. The copy dup2 puts on the child's descriptor 1 does
  // not carry the flag.
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return std::nullopt;
  // The argument strings and pointers are built before fork, as allocating in the child could hang
  // on a lock another thread held. `owned` must not change once `argv` points into it.
  std::vector<std::string> owned{_helper.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Soft and hard limits are equal, so the helper cannot raise its own soft limit again.
  const rlimit cpu{static_cast<rlim_t>(_limits.cpu.count()),
                   static_cast<rlim_t>(_limits.cpu.count())};
  const rlimit address{_limits.addressSpace, _limits.addressSpace};

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setrlimit(RLIMIT_CPU, &cpu);
    if (limitAddressSpace) ::setrlimit(RLIMIT_AS, &address);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end is closed by now; with it open, read() would never report the end of
  // the answer.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + _limits.wall;
  // Set only at end of file, so a timeout, a read error or an oversized answer leaves it false.
  bool complete = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // Waits at most a second at a time, then works out the remaining time again; the steady clock
    // keeps changes of the system time out of the deadline.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    std::array<char, 4096> buffer{};
    const ssize_t n = ::read(out[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    answer.append(buffer.data(), static_cast<std::size_t>(n));
    if (answer.size() > maxAnswerBytes) break;
  }
  ::close(out[0]);
  // Killed before the wait, which could otherwise last as long as a stalled helper.
  if (!complete) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child so that no zombie stays behind; a signal only restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A complete answer counts only with exit code 0. A helper that could not be started ends with
  // 127 and gives nothing.
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // With `false` the parser throws nothing: bad JSON gives a discarded value, which is no object
  // and fails the next test.
  json parsed = json::parse(answer, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

ossel::Result<MediaDigest::Image, MediaDigest::Failure>
MediaDigest::prepareImage(const fs::path& source, std::string_view ext,
                          const fs::path& output) const {
  auto answer = run({"prepare-image", source.string(), std::string(ext), output.string()});
  if (!answer) return ossel::failure(Failure::unreadable);
  if (auto failure = failureOf(*answer)) return ossel::failure(*failure);
  // The path comes from the answer and not from `output`, because the helper chooses the
  // extension.
  auto path = field<std::string>(*answer, "path");
  auto width = field<std::int64_t>(*answer, "width");
  auto height = field<std::int64_t>(*answer, "height");
  if (!path || !width || !height) return ossel::failure(Failure::unreadable);
  return Image{*path, *width, *height};
}

ossel::Result<MediaDigest::Video, MediaDigest::Failure>
MediaDigest::prepareVideo(const fs::path& video, const fs::path& framesFolder) const {
  auto answer = run({"prepare-video", video.string(), framesFolder.string()});
  if (!answer) return ossel::failure(Failure::unreadable);
  if (auto failure = failureOf(*answer)) return ossel::failure(*failure);
  // Duration and size fall back to 0 when missing, whereas the frames are required.
  Video result{video,
               field<double>(*answer, "duration").value_or(0),
               field<std::int64_t>(*answer, "width").value_or(0),
               field<std::int64_t>(*answer, "height").value_or(0),
               {}};
  auto frames = answer->find("frames");
  if (frames == answer->end() || !frames->is_array()) return ossel::failure(Failure::unreadable);
  // One frame without a path or time fails the whole video, so callers do not get a partial list.
  for (const auto& frame : *frames) {
    auto path = field<std::string>(frame, "path");
    auto time = field<double>(frame, "time");
    if (!path || !time) return ossel::failure(Failure::unreadable);
    result.frames.push_back({*path, *time});
  }
  if (result.frames.empty()) return ossel::failure(Failure::unreadable);
  return result;
}

std::optional<std::pair<std::int64_t, std::int64_t>>
MediaDigest::pixelSize(const fs::path& file) const {
  auto answer = run({"size", file.string()});
  // The reason for a failure is dropped; callers learn only that there is no size.
  if (!answer || failureOf(*answer)) return std::nullopt;
  auto width = field<std::int64_t>(*answer, "width");
  auto height = field<std::int64_t>(*answer, "height");
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

bool MediaDigest::phoneCopy(const fs::path& source, const fs::path& out) const {
  auto answer = run({"phone-copy", source.string(), out.string()});
  // Success means an answer without "failure"; `out` itself is not looked at.
  return answer && !failureOf(*answer);
}

ossel::Result<ImagePreparer::Image, ImagePreparer::Failure>
MediaDigestPreparer::prepareImage(const fs::path& source, std::string_view type,
                                  const fs::path& destination) {
  auto prepared = _digest.prepareImage(source, type, destination);
  if (!prepared)
    return ossel::failure(prepared.error() == MediaDigest::Failure::tooManyPixels
                              ? ImagePreparer::Failure::tooManyPixels
                              : ImagePreparer::Failure::unreadable);
  return ImagePreparer::Image{prepared->url, prepared->width, prepared->height};
}

} // namespace tavrin
