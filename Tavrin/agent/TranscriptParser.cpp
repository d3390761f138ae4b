// Transcript lines into chat entries. The rules run top-down: a record, its message, its content
// blocks, and the user-text rules for prompts (slash commands, task notices, phone attachments).
#include "Tavrin/agent/TranscriptParser.hpp"

#include "Log/Log.hpp"
#include "Ossel/protocol/TextUtil.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/uregex.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <unordered_set>

namespace tavrin {

namespace {

using nlohmann::json;
using ossel::ChatBlock;
using ossel::ChatRole;

// --- Patterns -------------------------------------------------------------------------------

constexpr const char* kMediaPathPattern =
    R"((/[^\s'"`()<>\[\]]+\.(?:png|jpe?g|gif|webp|heic|mp4|mov|m4v))(?![\w]))";
// The two raw strings join into one pattern: any absolute prefix, the uploads folder, a folder
// named by an upper-case UUID, then a file named by another UUID with one of four extensions. It
// is compiled without the case-insensitive flag, so lower-case hex digits or ".JPG" do not match.
// Both ends are anchored, which makes the find in isUploadPath a test of the whole string.
constexpr const char* kUploadPathPattern =
    R"(^/[^\n]*/Pellmoor/uploads/[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}/)"
    R"([0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\.(jpg|png|mp4|mov)$)";

URegularExpression* compile(const char* pattern, std::uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  URegularExpression* re = uregex_openC(pattern, flags, &where, &status);
  if (U_FAILURE(status)) {
    // The patterns are constants of this file: failing to compile them is a build fault.
    pellmoor::log::write("pellmoor", "transcript", pellmoor::log::Level::fault,
                         std::string("pattern does not compile: ") + u_errorName(status));
    // Because this does not return, callers can use the result of compile without a null check.
    std::abort();
  }
  return re;
}

// A compiled pattern may only be used by one thread at a time: each thread clones its own from
// the ones compiled once for the process.
class Patterns {
public:
  // The two static originals are compiled on the first call by any thread, and the language makes
  // that initialisation happen once even when threads race. They are used here only as a source
  // for clones and are not matched with. The thread_local object then gives each thread its own
  // pair, which its destructor closes when the thread ends.
  static Patterns& forThisThread() {
    static URegularExpression* const media = compile(kMediaPathPattern, UREGEX_CASE_INSENSITIVE);
    static URegularExpression* const upload = compile(kUploadPathPattern, 0);
    thread_local Patterns mine(media, upload);
    return mine;
  }
  // Copying is deleted because the destructor closes both handles; a copy would close them a
  // second time.
  Patterns(const Patterns&) = delete;
  Patterns& operator=(const Patterns&) = delete;
  ~Patterns() {
    uregex_close(media);
    uregex_close(upload);
  }

  URegularExpression* media;
  URegularExpression* upload;

private:
  Patterns(const URegularExpression* m, const URegularExpression* u)
      : media(clone(m)), upload(clone(u)) {}
  // A clone takes over the compiled pattern but not the current text or match position, so it
  // costs less than compiling again and threads do not disturb each other's searches.
  static URegularExpression* clone(const URegularExpression* re) {
    UErrorCode status = U_ZERO_ERROR;
    URegularExpression* copy = uregex_clone(re, &status);
    if (U_FAILURE(status)) std::abort();
    return copy;
  }
};

// A UTF-8 text handed to a pattern without converting it; native indexes are byte offsets.
class Utf8Subject {
public:
  // ICU calls do nothing when handed a status that already holds a failure, so one check after
  // both calls covers opening the text and attaching it. The bytes are not copied: the text must
  // stay alive and unchanged as long as this object. Attaching also resets the pattern's region,
  // so limits set by an earlier search do not carry over.
  Utf8Subject(URegularExpression* re, std::string_view text) : _re(re) {
    UErrorCode status = U_ZERO_ERROR;
    _text = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    uregex_setUText(_re, _text, &status);
    _ok = U_SUCCESS(status);
  }
  ~Utf8Subject() {
    UErrorCode status = U_ZERO_ERROR;
    // Detach the text before closing it so the pattern holds no dangling pointer.
    uregex_setText(_re, u"", 0, &status);
    utext_close(_text);
  }
  Utf8Subject(const Utf8Subject&) = delete;
  Utf8Subject& operator=(const Utf8Subject&) = delete;
  bool ok() const { return _ok; }

private:
  URegularExpression* _re;
  UText* _text = nullptr;
  bool _ok = false;
};

// --- Media path search ----------------------------------------------------------------------

// The characters a media path cannot hold: white space and the quoting and bracketing ones.
constexpr std::array<bool, 128> kPathStopAscii = [] {
  std::array<bool, 128> t{};
  for (char c : std::string_view("\t\n\v\f\r '\"`()<>[]")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// The ASCII branch indexes a table, so c must not be negative. decodeAt ensures that by turning
// malformed bytes into U+FFFD, which is not white space and therefore does not end a path.
bool isPathStop(UChar32 c) {
  if (c < 128) return kPathStopAscii[static_cast<std::size_t>(c)];
  return u_isUWhiteSpace(c);
}

// The pattern's \w: letters, marks, decimal digits, connector punctuation, ZWNJ and ZWJ.
bool isWordChar(UChar32 c) {
  if (c < 128)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  if (c == 0x200C || c == 0x200D) return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
  case U_NON_SPACING_MARK:
  case U_ENCLOSING_MARK:
  case U_COMBINING_SPACING_MARK:
  case U_DECIMAL_DIGIT_NUMBER:
  case U_CONNECTOR_PUNCTUATION:
    return true;
  default:
    return false;
  }
}

// Reads the character at byte i and moves i past it; i must be below the text's size. Malformed
// UTF-8 still moves i forward by at least one byte, so loops built on this always end. ASCII takes
// the short way without the ICU macro.
UChar32 decodeAt(std::string_view text, std::size_t& i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  UChar32 cp = 0;
  std::int32_t index = static_cast<std::int32_t>(i);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), index,
          static_cast<std::int32_t>(text.size()), cp);
  i = static_cast<std::size_t>(index);
  return cp < 0 ? 0xFFFD : cp;
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The length of a media extension starting at `at`, as the pattern's alternation reads it,
// when it is not followed by a word character; 0 otherwise.
std::size_t extensionEndingAt(std::string_view text, std::size_t at) {
  // A text that ends in a dot makes callers ask for the position just past its end, so this check
  // must come before the read below.
  if (at >= text.size()) return 0;
  // A cheap filter on the first letter. It has to list the first letter of every entry in
  // kExtensions; an extension added there with a new initial would otherwise never be found.
  switch (asciiLower(text[at])) {
  case 'p':
  case 'j':
  case 'g':
  case 'w':
  case 'h':
  case 'm':
    break;
  default:
    return 0; // no extension starts with it
  }
  // These must stay in step with the alternation in kMediaPathPattern, where "jpe?g" stands for
  // both jpeg and jpg. No entry is a prefix of another, so their order does not change the result.
  static constexpr std::array<std::string_view, 9> kExtensions{"png",  "jpeg", "jpg", "gif", "webp",
                                                               "heic", "mp4",  "mov", "m4v"};
  for (std::string_view ext : kExtensions) {
    if (at + ext.size() > text.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < ext.size() && same; ++k) same = asciiLower(text[at + k]) == ext[k];
    if (!same) continue;
    std::size_t next = at + ext.size();
    // This mirrors the pattern's negative lookahead: "a.mp4_old" and "a.pngs" are refused, while
    // "a.png," and "a.png" at the end of the text are accepted. decodeAt moves next, which is why
    // the length returned comes from ext and not from next.
    if (next < text.size() && isWordChar(decodeAt(text, next))) continue;
    return ext.size();
  }
  return 0;
}

// The pattern backtracks over every slash of a long run without white space, which is
// quadratic on tool output such as base64. A path cannot cross a stop character, and within
// one run the pattern's only match starts at the run's first slash and ends at the last
// extension that has a character between it and that slash. This scan finds those regions in
// one pass; the pattern then runs only over them.
struct Region {
  std::size_t begin;
  std::size_t end;
};

// Whether any dot in the text starts a media extension; most texts have none, and memchr finds
// their dots much faster than the scan below walks their characters.
bool mayHoldMediaPath(std::string_view text) {
  // The search resumes one byte after each dot. When the last byte is a dot, the remaining length
  // becomes zero and memchr returns null, which ends the loop.
  const char* data = text.data();
  const char* end = data + text.size();
  for (const char* dot = data; (dot = static_cast<const char*>(std::memchr(dot, '.', end - dot)));
       ++dot) {
    if (extensionEndingAt(text, static_cast<std::size_t>(dot - data) + 1) != 0) return true;
  }
  return false;
}

// Offsets are bytes and end is exclusive. In "see /tmp/a.png now" the first slash is at 4 and the
// dot at 10, so the extension ends at 10 + 1 + 3 = 14 and the region is {4, 14}.
std::vector<Region> candidateRegions(std::string_view text) {
  std::vector<Region> regions;
  if (!mayHoldMediaPath(text)) return regions;
  constexpr std::size_t none = std::string_view::npos;
  std::size_t firstSlash = none;
  std::size_t bestEnd = none;
  // Closes the current run. A run with a slash but no extension, such as "/usr/bin", adds nothing,
  // and both markers are cleared so the next run starts afresh.
  auto flush = [&] {
    if (firstSlash != none && bestEnd != none) regions.push_back({firstSlash, bestEnd});
    firstSlash = none;
    bestEnd = none;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    UChar32 c = decodeAt(text, i);
    if (isPathStop(c)) {
      flush();
    } else if (c == '/') {
      // Later slashes in the same run leave this alone, because the pattern takes the longest path
      // from the first one.
      if (firstSlash == none) firstSlash = at;
    } else if (c == '.' && firstSlash != none && at >= firstSlash + 2) {
      // The distance of two demands at least one byte between slash and dot, as the pattern's "+"
      // does: "/.png" is no path, "/a.png" is. Each later extension overwrites bestEnd, so
      // "/a.png/b.jpg" moves it from 6 to 12 and yields one path, not two.
      if (std::size_t len = extensionEndingAt(text, at + 1)) bestEnd = at + 1 + len;
    }
  }
  // A run that reaches the end of the text meets no stop character, so it has to be closed here.
  flush();
  return regions;
}

// Collects group 1 of each match in the pattern's current region. The pattern must already be
// attached to this same text, since the offsets it reports are byte positions used to cut from it.
// The caller owns found and passes the same set for all regions, so a path repeated in a later
// region is not added again.
void appendMatches(URegularExpression* re, std::string_view text, std::vector<std::string>& out,
                   std::unordered_set<std::string>& found) {
  UErrorCode status = U_ZERO_ERROR;
  while (uregex_findNext(re, &status) && U_SUCCESS(status)) {
    auto start = uregex_start64(re, 1, &status);
    auto end = uregex_end64(re, 1, &status);
    if (U_FAILURE(status) || start < 0 || end < start) break;
    std::string path(
        text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    if (found.insert(path).second) out.push_back(std::move(path));
  }
}

// --- Tags, notices and attachments ------------------------------------------------------------

std::optional<std::string_view> tagContent(std::string_view name, std::string_view text) {
  // Finds the first opening tag and the first closing tag after it, wherever they stand in the
  // text. The opening tag must be bare: one with attributes does not match. A missing tag gives no
  // value, whereas an empty pair gives an empty value, and taskNotice relies on that difference.
  std::string open = "<" + std::string(name) + ">";
  std::string close = "</" + std::string(name) + ">";
  auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  auto end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return ossel::text::trimWhitespaceAndNewlines(text.substr(start, end - start));
}

std::string asciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// A notice needs a valid task id and a status word from the table below. A word outside it, such
// as "running", gives no notice at all, so an unfinished task is not shown as ended.
std::optional<TranscriptPiece::AgentNotice> taskNotice(std::string_view text) {
  auto id = tagContent("task-id", text);
  if (!id || !ossel::AgentRun::isValidId(*id)) return std::nullopt;
  auto statusText = tagContent("status", text);
  if (!statusText) return std::nullopt;
  struct Outcome {
    std::string_view word;
    ossel::AgentRun::Status status;
  };
  static constexpr std::array<Outcome, 8> kOutcomes{{
      {"completed", ossel::AgentRun::Status::done},
      {"done", ossel::AgentRun::Status::done},
      {"success", ossel::AgentRun::Status::done},
      {"failed", ossel::AgentRun::Status::failed},
      {"error", ossel::AgentRun::Status::failed},
      {"killed", ossel::AgentRun::Status::failed},
      {"cancelled", ossel::AgentRun::Status::failed},
      {"canceled", ossel::AgentRun::Status::failed},
  }};
  // The table holds lower-case words, so "Completed" is lowered first; tagContent has already
  // trimmed the spaces around it.
  std::string lowered = asciiLowered(*statusText);
  for (const Outcome& o : kOutcomes) {
    if (o.word != lowered) continue;
    // The fallback wording applies only when the summary tag is absent; a tag that is present but
    // empty keeps its empty text.
    auto summary = tagContent("summary", text);
    std::string_view fallback =
        o.status == ossel::AgentRun::Status::done ? "Agent finished" : "Agent stopped";
    return TranscriptPiece::AgentNotice{std::string(*id), o.status,
                                        std::string(summary ? *summary : fallback)};
  }
  return std::nullopt;
}

// Walks the lines after the attachment marker and keeps the paths that pass isUploadPath, in
// order. Two forms are read: a line starting with "- Image", where the path follows the first "):
// ", and a line containing "original file: ". The image form is tested first, so one line gives at
// most one path. Repeats stay in the list; parseLine drops them.
std::vector<std::string> attachedPaths(std::string_view tail) {
  std::vector<std::string> paths;
  std::size_t pos = 0;
  while (pos <= tail.size()) {
    auto nl = tail.find('\n', pos);
    std::string_view line =
        tail.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the size is what ends the loop, because a position equal to the size still counts
    // as a final, empty line. A tail of 10 bytes without a newline sets pos to 11.
    pos = nl == std::string_view::npos ? tail.size() + 1 : nl + 1;
    if (line.empty()) continue;
    std::optional<std::string_view> candidate;
    constexpr std::string_view kImageArrow = "): ";
    constexpr std::string_view kOriginal = "original file: ";
    if (auto arrow = line.find(kImageArrow);
        line.starts_with("- Image") && arrow != std::string_view::npos) {
      candidate = line.substr(arrow + kImageArrow.size());
    } else if (auto original = line.find(kOriginal); original != std::string_view::npos) {
      candidate = line.substr(original + kOriginal.size());
    }
    if (candidate && TranscriptParser::isUploadPath(*candidate)) paths.emplace_back(*candidate);
  }
  return paths;
}

// --- Pieces -----------------------------------------------------------------------------------

struct RolePiece {
  ChatRole role;
  TranscriptPiece piece;
};
using Pieces = std::vector<RolePiece>;

void addMediaPaths(Pieces& out, ChatRole role, std::string_view text) {
  for (std::string& path : TranscriptParser::mediaPaths(text))
    out.push_back({role, {TranscriptPiece::MediaPath{std::move(path)}}});
}

// The pointer leads into the object itself, so it is valid only while that object lives unchanged.
// A missing key, or a value that is not an object, gives null; a key holding a JSON null gives a
// pointer to that null value, which callers sort out by type.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* stringMember(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// Only a real JSON true counts: a missing key, the string "true" or the number 1 all read as
// false.
bool isTrue(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

// One element of another type rejects the whole array. An empty array passes, so code that wants a
// first element must check for emptiness itself.
bool isArrayOfObjects(const json& value) {
  if (!value.is_array()) return false;
  for (const json& e : value)
    if (!e.is_object()) return false;
  return true;
}

// The order of the tests matters, since the first rule that applies ends the function. The trimmed
// copy serves the tag rules, while the marker search and the shown text use the original, so a
// prompt keeps its own line breaks and indentation.
void userTextPieces(std::string_view text, Pieces& out) {
  std::string_view trimmed = ossel::text::trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return;
  // This must come before the test for a leading "<", which would otherwise discard a command
  // whose text begins with a tag. The command's name alone is shown, as a system piece.
  if (auto command = tagContent("command-name", trimmed)) {
    out.push_back({ChatRole::system, {ChatBlock::text(*command)}});
    return;
  }
  if (trimmed.starts_with("<task-notification>")) {
    // A notification that taskNotice cannot read is dropped and not shown as raw markup.
    if (auto notice = taskNotice(trimmed)) out.push_back({ChatRole::system, {std::move(*notice)}});
    return;
  }
  if (trimmed.starts_with("<")) return;
  // The search runs on the untrimmed text because the marker begins with two newlines; trimming
  // would strip them from a text that opens with the marker, and it would no longer be found.
  if (auto marker = text.find(TranscriptParser::attachmentMarker);
      marker != std::string_view::npos) {
    std::string_view head = text.substr(0, marker);
    std::string_view tail = text.substr(marker + TranscriptParser::attachmentMarker.size());
    // The stock prompt is written by the bridge and not typed by the person, so it is left out and
    // just the files appear.
    if (head != TranscriptParser::defaultAttachmentPrompt)
      out.push_back({ChatRole::user, {ChatBlock::text(head)}});
    for (std::string& path : attachedPaths(tail))
      out.push_back({ChatRole::user, {TranscriptPiece::MediaPath{std::move(path)}}});
    return;
  }
  out.push_back({ChatRole::user, {ChatBlock::text(text)}});
}

// It checks the block's type itself, so toolResultPieces can hand it parts of any kind. An image
// that is not base64, lacks an "image/" type or fails to decode gives nothing.
std::optional<TranscriptPiece::InlineImage> imagePiece(const json& block) {
  const std::string* type = stringMember(block, "type");
  if (!type || *type != "image") return std::nullopt;
  const json* source = member(block, "source");
  if (!source || !source->is_object()) return std::nullopt;
  const std::string* sourceType = stringMember(*source, "type");
  const std::string* mime = stringMember(*source, "media_type");
  const std::string* data = stringMember(*source, "data");
  if (!sourceType || *sourceType != "base64" || !mime || !mime->starts_with("image/") || !data)
    return std::nullopt;
  auto bytes = ossel::base64Decode(*data);
  if (!bytes) return std::nullopt;
  return TranscriptPiece::InlineImage{*mime, std::move(*bytes)};
}

// Nesting depth of a JSON value, counted without recursion.
std::size_t depthOf(const json& root, std::size_t limit) {
  std::vector<std::pair<const json*, std::size_t>> stack{{&root, 1}};
  std::size_t deepest = 0;
  while (!stack.empty()) {
    // Taken by value, because the entry is removed on the next line and later pushes may move the
    // vector's storage.
    auto [value, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (deepest > limit) return deepest;
    if (value->is_structured())
      for (const json& child : *value) stack.push_back({&child, depth + 1});
  }
  return deepest;
}

// Every string in a value: object values in ascending key order, array elements in order.
void allStrings(const json& root, std::vector<const std::string*>& out) {
  // For {"b":"y","a":["x","z"]} the output is x, z, y: "a" comes off the stack before "b", and its
  // elements are handled before "b" is reached. Keys are not collected. An explicit stack is used
  // in place of recursion, so nesting does not use up the call stack.
  std::vector<const json*> stack{&root};
  while (!stack.empty()) {
    const json* value = stack.back();
    stack.pop_back();
    if (value->is_string()) {
      out.push_back(value->get_ptr<const std::string*>());
    } else if (value->is_structured()) {
      // Children go on the stack last-first so they come off in order.
      std::size_t mark = stack.size();
      for (const json& child : *value) stack.push_back(&child);
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    }
  }
}

void toolUsePieces(const json& block, ChatRole role, Pieces& out) {
  const std::string* id = stringMember(block, "id");
  const std::string* name = stringMember(block, "name");
  if (!id || !name) return;
  // Stands in for an input that is missing or not an object, so the code below always has an
  // object to work on. Being static, it outlives the pointer to it.
  static const json kEmptyObject = json::object();
  const json* input = member(block, "input");
  if (!input || !input->is_object()) input = &kEmptyObject;
  // Measured before anything is serialised, because dump recurses into nested values and a very
  // deep input could exhaust the call stack.
  bool tooDeep = depthOf(*input, TranscriptParser::maxInputDepth) > TranscriptParser::maxInputDepth;
  // Object keys are kept sorted and slashes are never escaped, as the phone expects.
  std::string inputText =
      tooDeep ? "{}" : input->dump(-1, ' ', false, json::error_handler_t::replace);
  // Passing the full input is fine even when it is too deep: toolSummary looks up a single named
  // member, or the first question, and does not descend further.
  std::string summary = TranscriptParser::toolSummary(*name, *input);
  out.push_back({role, {ChatBlock::toolUse(*id, *name, summary, inputText)}});
  // A Read call adds no media pieces from its input, though its file name still appears in the
  // summary. An input beyond the depth limit is not searched either.
  if (*name == "Read" || tooDeep) return;
  std::vector<const std::string*> strings;
  allStrings(*input, strings);
  for (const std::string* s : strings) addMediaPaths(out, role, *s);
}

// The result comes first, then its images, then the media paths named in its text. A block without
// usable content still gives a result with empty text, so the call it answers is not left open.
void toolResultPieces(const json& block, ChatRole role, Pieces& out) {
  const std::string* toolUseId = stringMember(block, "tool_use_id");
  if (!toolUseId) return;
  bool isError = isTrue(block, "is_error");
  std::string joined;
  std::vector<TranscriptPiece::InlineImage> images;
  if (const json* content = member(block, "content")) {
    if (content->is_string()) {
      joined = content->get<std::string>();
    } else if (isArrayOfObjects(*content)) {
      bool first = true;
      for (const json& part : *content) {
        const std::string* type = stringMember(part, "type");
        const std::string* text = stringMember(part, "text");
        if (type && *type == "text" && text) {
          // The flag, not the emptiness of joined, decides about the separator: the parts "" and
          // "b" give "\nb", keeping the empty first part as a line.
          if (!first) joined += '\n';
          joined += *text;
          first = false;
        }
        if (auto image = imagePiece(part)) images.push_back(std::move(*image));
      }
    }
  }
  out.push_back({role, {ChatBlock::toolResult(*toolUseId, joined, isError)}});
  for (auto& image : images) out.push_back({role, {std::move(image)}});
  addMediaPaths(out, role, joined);
}

void blockPieces(const json& block, ChatRole role, Pieces& out) {
  const std::string* type = stringMember(block, "type");
  if (!type) return;
  if (*type == "text") {
    const std::string* text = stringMember(block, "text");
    if (!text) return;
    // User text goes through the prompt rules and is not searched for media paths; there, only
    // files listed after an attachment marker become media. Other text is shown as it stands and
    // then searched.
    if (role == ChatRole::user) {
      userTextPieces(*text, out);
    } else {
      out.push_back({role, {ChatBlock::text(*text)}});
      addMediaPaths(out, role, *text);
    }
  } else if (*type == "thinking") {
    const std::string* thinking = stringMember(block, "thinking");
    if (thinking && !thinking->empty()) out.push_back({role, {ChatBlock::thinking(*thinking)}});
  } else if (*type == "image") {
    if (auto image = imagePiece(block)) out.push_back({role, {std::move(*image)}});
  } else if (*type == "tool_use") {
    toolUsePieces(block, role, out);
  } else if (*type == "tool_result") {
    toolResultPieces(block, role, out);
  }
}

void messagePieces(const json& message, ChatRole role, Pieces& out) {
  const json* content = member(message, "content");
  if (!content) return;
  if (content->is_string()) {
    userTextPieces(content->get_ref<const std::string&>(), out);
  } else if (isArrayOfObjects(*content)) {
    for (const json& block : *content) blockPieces(block, role, out);
  }
}

// Lets a queued prompt through when its origin's kind is "human", when humanTurn is true, or when
// it is a task notification. Anything else queued is dropped. What passes follows the same rules
// as an ordinary prompt.
void queuedCommandPieces(const json& attachment, Pieces& out) {
  const std::string* type = stringMember(attachment, "type");
  const std::string* prompt = stringMember(attachment, "prompt");
  if (!type || *type != "queued_command" || !prompt) return;
  const json* origin = member(attachment, "origin");
  bool byPerson = origin && origin->is_object() && [&] {
    const std::string* kind = stringMember(*origin, "kind");
    return kind && *kind == "human";
  }();
  if (!byPerson) byPerson = isTrue(attachment, "humanTurn");
  if (byPerson ||
      ossel::text::trimWhitespaceAndNewlines(*prompt).starts_with("<task-notification>"))
    userTextPieces(*prompt, out);
}

// --- Timestamps -------------------------------------------------------------------------------

bool readDigits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    char c = text[at + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  return true;
}

bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

} // namespace

std::optional<ossel::WireDate> TranscriptParser::parseTimestamp(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!readDigits(text, at, 4, y) || !expect(text, at, '-') || !readDigits(text, at, 2, mo) ||
      !expect(text, at, '-') || !readDigits(text, at, 2, d) || !expect(text, at, 'T') ||
      !readDigits(text, at, 2, h) || !expect(text, at, ':') || !readDigits(text, at, 2, mi) ||
      !expect(text, at, ':') || !readDigits(text, at, 2, s))
    return std::nullopt;
  // The fractional second is required; digits past nanoseconds are read and ignored.
  if (!expect(text, at, '.')) return std::nullopt;
  std::int64_t nanos = 0;
  std::size_t digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    // Nine digits fill the nanoseconds; adding more would overflow the 64-bit value on a long
    // fraction.
    if (digits < 9) nanos = nanos * 10 + (text[at] - '0');
    ++digits;
    ++at;
  }
  if (digits == 0) return std::nullopt;
  // Scales a short fraction up to nanoseconds: ".25" is read as 25 with two digits, and seven
  // multiplications by ten make it 250000000.
  for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
  int offsetMinutes = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int sign = text[at] == '-' ? -1 : 1;
    ++at;
    int oh = 0, om = 0;
    if (!readDigits(text, at, 2, oh) || !expect(text, at, ':') || !readDigits(text, at, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  // Beyond these years the clock's nanoseconds overflow.
  if (at != text.size() || h > 23 || mi > 59 || s > 59 || y < 1678 || y > 2261) return std::nullopt;
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Catches what the digit checks let through, such as month 13, day 0 or 30 February.
  if (!date.ok()) return std::nullopt;
  // The offset is subtracted because local time runs ahead of UTC by that amount: 09:30 at
  // "+02:00" is 120 minutes ahead and becomes 07:30 UTC.
  auto point = sys_days(date) + hours(h) + minutes(mi) + seconds(s) - minutes(offsetMinutes);
  return time_point_cast<system_clock::duration>(point) +
         duration_cast<system_clock::duration>(nanoseconds(nanos));
}

std::vector<std::string> TranscriptParser::mediaPaths(std::string_view text) {
  std::vector<std::string> out;
  auto regions = candidateRegions(text);
  // Leaving here spares the common text without media the cost of attaching it to the pattern.
  if (regions.empty()) return out;
  URegularExpression* re = Patterns::forThisThread().media;
  Utf8Subject subject(re, text);
  if (!subject.ok()) return out;
  std::unordered_set<std::string> found;
  UErrorCode status = U_ZERO_ERROR;
  // With transparent bounds the pattern's lookahead can read the character after a region's end,
  // instead of treating that end as the end of the text.
  uregex_useTransparentBounds(re, true, &status);
  for (const Region& r : regions) {
    // Setting a region also restarts the search at its beginning. The whole text stays attached,
    // so match offsets count from the start of the text and not of the region.
    uregex_setRegion64(re, static_cast<std::int64_t>(r.begin), static_cast<std::int64_t>(r.end),
                       &status);
    if (U_FAILURE(status)) break;
    appendMatches(re, text, out, found);
  }
  return out;
}

std::vector<std::string> TranscriptParser::mediaPathsByPatternOnly(std::string_view text) {
  std::vector<std::string> out;
  URegularExpression* re = Patterns::forThisThread().media;
  // This shares the thread's pattern with mediaPaths; attaching the text afresh clears any region
  // left from there, so the search covers everything.
  Utf8Subject subject(re, text);
  if (!subject.ok()) return out;
  std::unordered_set<std::string> found;
  appendMatches(re, text, out, found);
  return out;
}

bool TranscriptParser::isUploadPath(std::string_view path) {
  // No ".." component, which a link check of the written form could not see through.
  for (std::size_t pos = 0; pos <= path.size();) {
    auto slash = path.find('/', pos);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    // Whole components are compared, so a name that merely contains two dots, like "a..b", passes.
    if (path.substr(pos, end - pos) == "..") return false;
    pos = end + 1;
  }
  URegularExpression* re = Patterns::forThisThread().upload;
  {
    Utf8Subject subject(re, path);
    UErrorCode status = U_ZERO_ERROR;
    if (!subject.ok() || !uregex_find64(re, 0, &status) || U_FAILURE(status)) return false;
  }
  // No component may be a symbolic link. Walking the components with lstat also answers for
  // a path whose tail does not exist yet: what does not exist is not a link.
  std::string prefix;
  for (std::size_t pos = 0; pos < path.size();) {
    auto slash = path.find('/', pos);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view component = path.substr(pos, end - pos);
    pos = end + 1;
    // Empty and "." components add nothing to the prefix: "/a//./b" is checked as "/a" and then
    // "/a/b".
    if (component.empty() || component == ".") continue;
    prefix += '/';
    prefix += component;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

std::string TranscriptParser::toolSummary(std::string_view name, const nlohmann::json& input) {
  enum class Take { value, lastPathComponent, firstQuestion };
  struct Rule {
    std::string_view tool;
    const char* key;
    Take take;
  };
  // Each rule names the input member that best describes a call and how to shorten it. A tool that
  // is not listed, or a listed one whose member is missing or not a string, gets an empty summary.
  static constexpr std::array<Rule, 13> kRules{{
      {"Bash", "command", Take::value},
      {"Edit", "file_path", Take::lastPathComponent},
      {"Write", "file_path", Take::lastPathComponent},
      {"Read", "file_path", Take::lastPathComponent},
      {"MultiEdit", "file_path", Take::lastPathComponent},
      {"NotebookEdit", "file_path", Take::lastPathComponent},
      {"Grep", "pattern", Take::value},
      {"Glob", "pattern", Take::value},
      {"WebFetch", "url", Take::value},
      {"WebSearch", "query", Take::value},
      {"Task", "description", Take::value},
      {"Agent", "description", Take::value},
      {"AskUserQuestion", "questions", Take::firstQuestion},
  }};
  if (!input.is_object()) return {};
  for (const Rule& rule : kRules) {
    if (rule.tool != name) continue;
    const std::string* value = nullptr;
    if (rule.take == Take::firstQuestion) {
      const json* questions = member(input, rule.key);
      if (questions && isArrayOfObjects(*questions) && !questions->empty())
        value = stringMember(questions->front(), "question");
    } else {
      value = stringMember(input, rule.key);
    }
    if (!value) return {};
    std::string_view text = *value;
    // Trailing slashes go first, so "/src/app/" becomes "/src/app" and then "app". A lone "/" is
    // kept, because the size tests stop before it would become empty.
    if (rule.take == Take::lastPathComponent) {
      while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
      if (text.size() > 1) {
        auto slash = text.rfind('/');
        if (slash != std::string_view::npos) text = text.substr(slash + 1);
      }
    }
    return ChatBlock::oneLine(text, summaryLength);
  }
  return {};
}

std::vector<TranscriptEntry> TranscriptParser::parseLine(std::string_view line,
                                                         TranscriptKind kind) {
  // The last argument turns exceptions off: a malformed line comes back as a discarded value,
  // which the next line drops along with anything that is not an object.
  json record = json::parse(line.begin(), line.end(), nullptr, false);
  if (record.is_discarded() || !record.is_object()) return {};
  const std::string* type = stringMember(record, "type");
  if (!type) return {};
  if (isTrue(record, "isMeta")) return {};
  // Side-chain records are skipped in the main transcript alone; in a sub-agent's own transcript
  // they are the conversation.
  if (kind == TranscriptKind::main && isTrue(record, "isSidechain")) return {};
  const std::string* uuid = stringMember(record, "uuid");
  // Entry ids are built from the uuid, so a record without one cannot be shown.
  if (!uuid) return {};

  Pieces pieces;
  if (*type == "user" || *type == "assistant") {
    const json* message = member(record, "message");
    if (!message || !message->is_object()) return {};
    messagePieces(*message, *type == "user" ? ChatRole::user : ChatRole::assistant, pieces);
  } else if (*type == "attachment") {
    const json* attachment = member(record, "attachment");
    if (attachment && attachment->is_object()) queuedCommandPieces(*attachment, pieces);
  } else {
    return {};
  }
  if (pieces.empty()) return {};

  std::optional<ossel::WireDate> at;
  if (const std::string* stamp = stringMember(record, "timestamp")) at = parseTimestamp(*stamp);
  // A missing or unreadable timestamp is replaced by the current time, so parsing such a line
  // again gives the same ids but a different time. All pieces of one record share one time.
  if (!at) at = std::chrono::system_clock::now();

  std::vector<TranscriptEntry> entries;
  entries.reserve(pieces.size());
  std::unordered_set<std::string> paths;
  // The index counts pieces before repeated media paths are dropped. If piece 2 repeats the path
  // of piece 1, the ids run #0, #1, #3; the gap is expected, and an id depends only on the record.
  for (std::size_t n = 0; n < pieces.size(); ++n) {
    RolePiece& p = pieces[n];
    if (auto* media = std::get_if<TranscriptPiece::MediaPath>(&p.piece.value))
      if (!paths.insert(media->path).second) continue;
    entries.push_back({*uuid + "#" + std::to_string(n), p.role, *at, std::move(p.piece)});
  }
  return entries;
}

} // namespace tavrin
