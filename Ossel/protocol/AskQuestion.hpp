// AskQuestion: one question the agent asks the user, with its offered answers. The text comes
// from the agent, so the record bounds its sizes when built and (question, header, number of
// options) when read. Counts are user-perceived characters.
#pragma once

#include "Ossel/protocol/WireJson.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace ossel {

class AskQuestion {
public:
  class Option {
  public:
    static constexpr std::size_t maxLabelLength = 200;
    static constexpr std::size_t maxDescriptionLength = 600;

    Option() = default;
    // Repairs and cuts both texts; reading from JSON does not cut them.
    Option(std::string_view label, std::string_view description);

    const std::string& label() const { return _label; }
    const std::string& description() const { return _description; }
    bool operator==(const Option&) const = default;

  private:
    friend Option readWire(WireReader& r, WireTag<Option>);
    std::string _label;
    std::string _description;
  };

  static constexpr std::size_t maxQuestionLength = 1000;
  static constexpr std::size_t maxHeaderLength = 40;
  static constexpr std::size_t maxOptions = 6;

  AskQuestion() = default;
  // Cuts the question, the header and the options list; repairs invalid UTF-8.
  AskQuestion(std::string_view question, std::string_view header, std::vector<Option> options,
              bool multiSelect);

  const std::string& question() const { return _question; }
  const std::string& header() const { return _header; }
  const std::vector<Option>& options() const { return _options; }
  bool multiSelect() const { return _multiSelect; }
  bool operator==(const AskQuestion&) const = default;

private:
  std::string _question;
  std::string _header;
  std::vector<Option> _options;
  bool _multiSelect = false;
};

constexpr std::string_view wireRecordName(WireTag<AskQuestion::Option>) {
  return "AskQuestion.Option";
}
void writeWire(WireWriter& w, const AskQuestion::Option& option);
AskQuestion::Option readWire(WireReader& r, WireTag<AskQuestion::Option>);

constexpr std::string_view wireRecordName(WireTag<AskQuestion>) {
  return "AskQuestion";
}
void writeWire(WireWriter& w, const AskQuestion& question);
// A missing header reads as "", missing options as none, a missing multiSelect as false.
AskQuestion readWire(WireReader& r, WireTag<AskQuestion>);

} // namespace ossel
