// The agent's JSON-lines transcript, one line at a time: the parts of a conversation a person
// wants to see in a chat (texts, thinking, tool calls and results, images, media files the
// conversation names, slash commands and background-task notices), with who said them and when.
// Bookkeeping records are dropped. Stateless and safe to call from any thread.
#pragma once

#include "Ossel/protocol/AgentRun.hpp"
#include "Ossel/protocol/Base64.hpp"
#include "Ossel/protocol/ChatRecords.hpp"
#include "Ossel/protocol/WireDate.hpp"

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin {

// Which transcript a line comes from: a sub-agent's own transcript keeps side-chain records.
enum class TranscriptKind { main, subagent };

struct TranscriptPiece {
  // An image carried inside the transcript as base64.
  struct InlineImage {
    std::string mime;
    ossel::Bytes data;
    bool operator==(const InlineImage&) const = default;
  };
  // A local image or video file named in the conversation; not checked against the disk.
  struct MediaPath {
    std::string path;
    bool operator==(const MediaPath&) const = default;
  };
  // A background sub-agent task ended: status is done or failed.
  struct AgentNotice {
    std::string agentId;
    ossel::AgentRun::Status status = ossel::AgentRun::Status::done;
    std::string summary;
    bool operator==(const AgentNotice&) const = default;
  };
  // ChatBlock is text, thinking, toolUse or toolResult; the parser never makes media blocks.
  using Value = std::variant<ossel::ChatBlock, InlineImage, MediaPath, AgentNotice>;

  Value value;
  bool operator==(const TranscriptPiece&) const = default;
};

struct TranscriptEntry {
  std::string id; // the record's uuid, "#", the piece's position among the record's pieces
  ossel::ChatRole role = ossel::ChatRole::user;
  ossel::WireDate at{};
  TranscriptPiece piece;
  bool operator==(const TranscriptEntry&) const = default;
};

class TranscriptParser {
public:
  // The extensions of the files a conversation may show as media (the media store registers
  // nothing else).
  static constexpr std::array<std::string_view, 9> mediaExtensions{
      "png", "jpg", "jpeg", "gif", "webp", "heic", "mp4", "mov", "m4v"};
  // What the phone bridge writes after a prompt's text when it attaches files, and the text it
  // writes when the phone sent attachments without any.
  static constexpr std::string_view attachmentMarker =
      "\n\n[Attached from the phone \u2014 open each file with the Read tool]";
  static constexpr std::string_view defaultAttachmentPrompt =
      "Please look at the attached file(s) from my phone and tell me what you see.";
  // The summary limit of a tool call, in characters.
  static constexpr std::size_t summaryLength = 200;
  // Tool inputs nested deeper than this are shown as "{}" and not searched for media paths.
  static constexpr std::size_t maxInputDepth = 256;

  // One line, without its newline, in display order. Anything not understood gives nothing.
  static std::vector<TranscriptEntry> parseLine(std::string_view line, TranscriptKind kind);

  // Every absolute media file path in a text, in order of appearance, each once.
  static std::vector<std::string> mediaPaths(std::string_view text);
  // The media path pattern run over the whole text without the scan that narrows it; the
  // reference the fast search is checked against.
  static std::vector<std::string> mediaPathsByPatternOnly(std::string_view text);
  // An internet date-time with a fractional second ("2025-03-01T09:30:00.250Z", or an offset
  // such as "+02:00"); anything else is absent.
  static std::optional<ossel::WireDate> parseTimestamp(std::string_view text);
  // Whether a path named after an attachment marker is one of the phone's uploads: no ".."
  // component, no symbolic link on the way, and the uploads folder's naming.
  static bool isUploadPath(std::string_view path);
  // The one-line summary of a tool call, from its name and input.
  static std::string toolSummary(std::string_view name, const nlohmann::json& input);
};

} // namespace tavrin
