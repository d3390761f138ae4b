// AskQuestion caps and wire coding.
#include "Ossel/protocol/AskQuestion.hpp"

#include "Ossel/protocol/TextUtil.hpp"

namespace ossel {

namespace {

// Repair comes before the cut, so the limit is applied to valid text.
std::string capped(std::string_view s, std::size_t limit) {
  return text::truncated(text::repairUtf8(s), limit);
}

} // namespace

AskQuestion::Option::Option(std::string_view label, std::string_view description)
    : _label(capped(label, maxLabelLength)),
      _description(capped(description, maxDescriptionLength)) {}

AskQuestion::AskQuestion(std::string_view question, std::string_view header,
                         std::vector<Option> options, bool multiSelect)
    : _question(capped(question, maxQuestionLength)), _header(capped(header, maxHeaderLength)),
      _options(std::move(options)), _multiSelect(multiSelect) {
  // The guard matters because resize also grows: eight options become the first six, while two
  // stay two instead of being padded with empty ones.
  if (_options.size() > maxOptions) _options.resize(maxOptions);
}

void writeWire(WireWriter& w, const AskQuestion::Option& option) {
  w.put("label", option.label());
  w.put("description", option.description());
}

// Fills the private members directly as a friend, bypassing the capping constructor, so a label of
// 300 characters stays whole here though building one would cut it to 200.
AskQuestion::Option readWire(WireReader& r, WireTag<AskQuestion::Option>) {
  AskQuestion::Option o;
  o._label = r.required<std::string>("label");
  o._description = r.required<std::string>("description");
  return o;
}

void writeWire(WireWriter& w, const AskQuestion& q) {
  w.put("question", q.question());
  w.put("header", q.header());
  w.put("options", q.options());
  w.put("multiSelect", q.multiSelect());
}

// Only the question text is required. The result passes through the constructor, so a record with
// nine options keeps the first six, and writing it back can give less than was read.
AskQuestion readWire(WireReader& r, WireTag<AskQuestion>) {
  auto question = r.required<std::string>("question");
  auto header = r.optionalOr<std::string>("header", "");
  auto options = r.optionalOr<std::vector<AskQuestion::Option>>("options", {});
  auto multiSelect = r.optionalOr<bool>("multiSelect", false);
  // Reading applies the same caps as building; option texts are taken as read.
  return AskQuestion(question, header, std::move(options), multiSelect);
}

} // namespace ossel
