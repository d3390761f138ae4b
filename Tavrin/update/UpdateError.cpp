/*
 * Turns a failed download or installation into the sentence the user reads. The kind picks the
 * text, and `detail` and `found` fill its gaps, so what `detail` must hold depends on the kind: a
 * reason, a folder path or the expected version. Kinds whose text uses neither field ignore
 * whatever they carry.
 */
#include "Tavrin/update/UpdateError.hpp"

namespace tavrin::update {

std::string UpdateError::errorDescription() const {
  switch (kind) {
  case Kind::download:
    return "Download failed: " + detail;
  case Kind::untrustedSignature:
    return "The update is not signed by Pellmoor's developer (" + detail + ").";
  case Kind::versionMismatch:
    // The one text that uses both fields: `detail` is the announced version and `found` the one
    // read from the archive.
    return "Expected version " + detail + " but the download contains " + found + ".";
  case Kind::notWritable:
    return "Pellmoor can't replace itself at " + detail +
           ". Install the new version by hand instead.";
  case Kind::installFailed:
    return "Install failed: " + detail;
  case Kind::checksumMismatch:
    return "The update archive was changed after it was published.";
  case Kind::mountFailed:
    return "Could not open the update archive.";
  case Kind::appNotFound:
    return "The update archive does not contain Pellmoor.";
  case Kind::notNewer:
    return "The download is not newer than the version you are running.";
  case Kind::tooLarge:
    return "The download is larger than announced and was stopped.";
  case Kind::incompleteArchive:
    return "The update archive is incomplete.";
  case Kind::linkOutside:
    return "The update archive holds a link leading outside it.";
  case Kind::specialFile:
    return "The update archive holds a special file.";
  case Kind::entryOutside:
    return "The update archive holds a file that would land outside its folder.";
  case Kind::throughLink:
    return "The update archive holds a file inside a link to a folder.";
  case Kind::overLimits:
    return "The update archive holds more files or data than any version of Pellmoor.";
  case Kind::noSpace:
    return "There is not enough free space in " + detail +
           " to install the update. Free some space, then try again.";
  case Kind::timedOut:
    return "The update server did not answer in time.";
  }
  // Reached only when `kind` holds a value outside the enum, since the switch names each
  // enumerator and has no default.
  return "Install failed: " + detail;
}

} // namespace tavrin::update
