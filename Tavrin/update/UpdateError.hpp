// The failures of downloading and installing an update, each with the text the user reads.
#pragma once

#include <string>

namespace tavrin::update {

struct UpdateError {
  enum class Kind {
    download,           // detail
    untrustedSignature, // detail
    versionMismatch,    // expected, found
    notWritable,        // folder path
    installFailed,      // detail
    checksumMismatch,
    mountFailed,
    appNotFound,
    notNewer,
    tooLarge,
    // Refused archives, each told by its reason; the entry at fault goes to the log.
    incompleteArchive,
    linkOutside,
    specialFile,
    entryOutside,
    throughLink,
    overLimits,
    // The disk beside the install ran out of room while unpacking; the detail is its folder.
    noSpace,
    // The server sent too little, too slowly, or did not answer within the deadline.
    timedOut,
  };

  Kind kind = Kind::installFailed;
  std::string detail; // the detail, or the folder path, or the expected version
  std::string found;  // versionMismatch only

  std::string errorDescription() const;
  bool operator==(const UpdateError&) const = default;
};

} // namespace tavrin::update
