/*
 * Gives fixed English words for what a cell holds and for the kinds of prompt, plus a one-letter
 * tag for each prompt kind.
 */
#include "Vantrel/screen/SemanticContent.hpp"

namespace vantrel {

const char* toString(SemanticPromptKind kind) {
  switch (kind) {
  case SemanticPromptKind::initial:
    return "initial";
  case SemanticPromptKind::right:
    return "right";
  case SemanticPromptKind::continuation:
    return "continuation";
  case SemanticPromptKind::secondary:
    return "secondary";
  }
  // Reached only by a value outside the four enumerators, such as one cast from a larger integer;
  // it reads as initial.
  return "initial";
}

const char* tagName(SemanticPromptKind kind) {
  switch (kind) {
  case SemanticPromptKind::initial:
    return "i";
  case SemanticPromptKind::right:
    return "r";
  case SemanticPromptKind::continuation:
    return "c";
  case SemanticPromptKind::secondary:
    return "s";
  }
  return "i";
}

std::string SemanticContent::toString() const {
  switch (kind) {
  case Kind::prompt:
    // The namespace must be spelled out: inside the member, the plain name finds the member
    // itself.
    return std::string("prompt(") + vantrel::toString(promptKind) + ")";
  case Kind::none:
    return "none";
  case Kind::input:
    return "input";
  case Kind::output:
    return "output";
  }
  return "none";
}

} // namespace vantrel
