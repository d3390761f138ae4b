// The command entry: chunk assembly, dispatch by action, queries and the two reply senders.
#include "Vantrel/graphics/KittyGraphics.hpp"

#include <algorithm>
#include <string>

namespace vantrel {

namespace {

constexpr std::string_view idAndNumberError = "EINVAL: image ID and number are mutually exclusive";

} // namespace

// Assembles chunked commands and dispatches complete ones. A storage limit of zero turns graphics
// off: commands are then dropped without a reply, as are oversized or unparsable ones.
void KittyGraphics::handleKittyGraphicsApc(std::string_view bytes) {
  if (_host.kittyConfiguration().storageLimitBytesPerScreen == 0) return;
  if (bytes.size() > maximumApcBytes) return;
  selectActiveKittyScreen();
  std::optional<KittyGraphicsControl::Parsed> parsed = KittyGraphicsControl::parse(bytes);
  if (!parsed) return;
  const KittyGraphicsControl& control = parsed->control;
  if (control.has('i') && control.has('I')) {
    sendKittyGraphicsError(control, idAndNumberError);
    return;
  }
  const char action = control.action();
  // A delete abandons a half-received transfer, so the delete is dispatched as itself below
  // instead of being taken for the transfer's last chunk.
  if (action == 'd' || action == 'D') _state.pending.reset();

  if (control.more() == 1) {
    if (!_state.pending) {
      // The old image with this ID goes as soon as the first chunk arrives, so it does not come
      // back if the transfer is later abandoned.
      if ((action == 't' || action == 'T') && control.imageId())
        deleteKittyImage(*control.imageId());
      // The first chunk's control describes the whole transfer. For the reservation below, 400
      // expected bytes give (400 + 2) / 3 * 4 = 536 base64 characters, capped at maximumApcBytes.
      _state.pending = KittyGraphicsPending{control, std::string()};
      // Raw pixels announce their size: room for all of the base64 at once, so the text is
      // not copied again as it grows (only address space until the chunks arrive).
      if (std::optional<std::int64_t> expected = control.expectedPixelByteCount();
          expected && !control.compression())
        _state.pending->base64Payload.reserve(std::min<std::size_t>(
            static_cast<std::size_t>((*expected + 2) / 3 * 4), maximumApcBytes));
      // Needs no size check, because the payload is part of a command already limited to
      // maximumApcBytes.
      _state.pending->base64Payload.append(parsed->payload);
    } else if (_state.pending->base64Payload.size() + parsed->payload.size() > maximumApcBytes) {
      _state.pending.reset();
    } else {
      // Of a later chunk's control only the quiet level is used; its other keys are ignored.
      _state.pending->control.raiseQuietLevel(control.suppressResponses());
      _state.pending->base64Payload.append(parsed->payload);
    }
    return;
  }
  // A command without more=1 completes an open transfer, and the first chunk's control decides the
  // action.
  if (_state.pending) {
    KittyGraphicsPending pending = std::move(*_state.pending);
    // Moving from an optional's value leaves it engaged, so it must be reset, or the next command
    // would be appended to a finished transfer.
    _state.pending.reset();
    if (pending.base64Payload.size() + parsed->payload.size() > maximumApcBytes) return;
    pending.control.raiseQuietLevel(control.suppressResponses());
    pending.base64Payload.append(parsed->payload);
    dispatchKittyGraphicsCommand(pending.control, pending.base64Payload);
    return;
  }
  dispatchKittyGraphicsCommand(control, parsed->payload);
}

void KittyGraphics::dispatchKittyGraphicsCommand(const KittyGraphicsControl& control,
                                                 std::string_view payload) {
  if (control.has('i') && control.has('I')) {
    sendKittyGraphicsError(control, idAndNumberError);
    return;
  }
  switch (control.action()) {
  case 'q':
    queryKittyGraphics(control, payload);
    return;
  case 't':
  case 'T': {
    // The old image is removed before the new data is loaded, so a failed load leaves the ID
    // without an image.
    if (std::optional<std::uint32_t> id = control.imageId()) deleteKittyImage(*id);
    KittyLoadResult loaded = loadKittyPayload(control, payload);
    // Loading yields either pixels or an error text. An empty text still means failure and gets a
    // general message.
    if (std::string* error = std::get_if<std::string>(&loaded)) {
      sendKittyGraphicsError(control, error->empty() ? "EINVAL: bad payload" : *error);
      return;
    }
    storeTransmittedKittyImage(control, std::move(std::get<KittyLoadedPixels>(loaded)),
                               control.action() == 'T');
    return;
  }
  case 'p': {
    std::optional<FoundImage> found = lookupKittyImageForPut(control);
    if (!found) {
      sendKittyGraphicsError(control, "ENOENT: image not found");
      return;
    }
    // The reply uses the ID and number of the image found, so a program that addressed it by
    // number alone also learns its ID.
    if (placeKittyImage(found->image.payload.width, found->image.payload.height, control,
                        found->imageId) &&
        control.suppressResponses() == 0)
      sendKittyGraphicsOK(control, found->imageId, found->imageNumber, control.placementId(),
                          std::nullopt);
    return;
  }
  case 'd':
  case 'D':
    deleteKittyGraphics(control);
    return;
  case 'f':
    transmitKittyFrame(control, payload);
    return;
  case 'a':
    controlKittyAnimation(control);
    return;
  case 'c':
    composeKittyFrames(control);
    return;
  default:
    sendKittyGraphicsError(control, "EINVAL: unsupported action");
    return;
  }
}

// Loads the payload as a transmission would, but only to report whether it is usable; the result
// is discarded here. The error for a missing ID reaches the program only if it gave an image
// number, since errors without either are not sent.
void KittyGraphics::queryKittyGraphics(const KittyGraphicsControl& control,
                                       std::string_view payload) {
  if (!control.imageId()) {
    sendKittyGraphicsError(control, "EINVAL: image ID required");
    return;
  }
  KittyLoadResult loaded = loadKittyPayload(control, payload);
  if (std::string* error = std::get_if<std::string>(&loaded)) {
    sendKittyGraphicsError(control, error->empty() ? "EINVAL: invalid data" : *error);
    return;
  }
  sendKittyGraphicsOK(control, control.imageId(), control.imageNumber(), control.placementId(),
                      std::nullopt);
}

namespace {

// Writes one key with its value and skips absent ones. first is shared between calls, so commas
// appear only between keys actually written.
void appendKey(std::string& text, bool& first, std::string_view key,
               std::optional<std::uint32_t> value) {
  if (!value) return;
  if (!first) text += ',';
  first = false;
  text += key;
  text += std::to_string(*value);
}

} // namespace

// Wraps the text as an APC sequence, with one-byte C1 controls or their two-byte ESC forms. The
// four reserved bytes cover the longer case.
void KittyGraphics::sendReply(std::string_view text) {
  const bool eightBit = _host.sendsEightBitControls();
  std::string bytes;
  bytes.reserve(text.size() + 4);
  bytes += eightBit ? std::string("\x9f") : std::string("\x1b_");
  bytes += text;
  bytes += eightBit ? std::string("\x9c") : std::string("\x1b\\");
  _host.sendReply(bytes);
}

void KittyGraphics::sendKittyGraphicsError(const KittyGraphicsControl& control,
                                           std::string_view error) {
  // Level 2 silences errors; level 1 silences only the OK replies, which require level 0.
  if (control.suppressResponses() == 2) return;
  // With neither an ID nor a number, the program could not tell which command the reply belongs
  // to. A typical error reads "Gi=7,p=3;ENOENT: image not found".
  if (!control.imageId() && !control.imageNumber()) return;
  std::string text = "G";
  bool first = true;
  appendKey(text, first, "i=", control.imageId());
  appendKey(text, first, "I=", control.imageNumber());
  appendKey(text, first, "p=", control.placementId());
  text += ';';
  text += error;
  sendReply(text);
}

// Takes the identifiers as arguments rather than from control, because the image found may have an
// ID that the command did not name.
void KittyGraphics::sendKittyGraphicsOK(const KittyGraphicsControl& control,
                                        std::optional<std::uint32_t> imageId,
                                        std::optional<std::uint32_t> imageNumber,
                                        std::optional<std::uint32_t> placementId,
                                        std::optional<std::uint32_t> frameNumber) {
  if (control.suppressResponses() != 0) return;
  if (!imageId && !imageNumber) return;
  std::string text = "G";
  bool first = true;
  appendKey(text, first, "i=", imageId);
  appendKey(text, first, "I=", imageNumber);
  appendKey(text, first, "p=", placementId);
  // Frame 0 is left out like a missing one; image 7 with frame 2 gives "Gi=7,r=2;OK".
  if (frameNumber && *frameNumber != 0) appendKey(text, first, "r=", frameNumber);
  text += ";OK";
  sendReply(text);
}

} // namespace vantrel
