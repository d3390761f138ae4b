// What each image preparation failure tells the user.
#include "Tavrin/agent/ImagePreparer.hpp"

namespace tavrin {

std::string_view ImagePreparer::description(Failure failure) {
  switch (failure) {
  case Failure::tooManyPixels:
    return "The image has too many pixels.";
  case Failure::unreadable:
    return "The image could not be read.";
  case Failure::unwritable:
    return "The prepared image could not be saved.";
  }
  return "The image could not be prepared.";
}

} // namespace tavrin
