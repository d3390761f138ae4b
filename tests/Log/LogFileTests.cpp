// The application's own log file: the user's alone, one record per line after the sink in
// place, turned over past its limit so it stays small, and read back to the microsecond.
#include "Log/LogFile.hpp"
#include "tests/support/LogRecorder.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace pellmoor::log {
namespace {

// A file that cannot be opened gives an empty list, which the callers' emptiness checks turn into
// a failure.
std::vector<std::string> linesOf(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The mask drops the file type bits. If stat fails, the zeroed struct gives 0, which cannot match
// the expected 0600.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(LogFileTests, FollowsTheSinkInPlaceIsPrivateAndTurnsOverPastItsLimit) {
  pellmoor::testing::TemporaryFolder folder;
  const auto path = folder.path() / LogFile::fileName;
  // A file left readable by others is narrowed when opened.
  std::ofstream(path) << "";
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  // A line written below takes 77 or 78 bytes with its line break, so at most 12 fit under 1000.
  // Thirty records come to about 2300 bytes, more than two files can hold, so the oldest must be
  // lost.
  auto file = LogFile::open(path, 1000);
  ASSERT_TRUE(file);
  EXPECT_EQ(modeOf(path), 0600u);

  pellmoor::testing::LogRecorder recorder;
  // The recorder has to be in place before the file is added, because the count below is about the
  // sink that was there first.
  addLogFile(file);
  for (int i = 0; i < 30; ++i)
    write("pellmoor", "relay", Level::info, "record " + std::to_string(i),
          {{"account", "ada", true}});
  EXPECT_EQ(recorder.entries().size(), 30u) << "the sink in place still gets every record";

  const auto current = linesOf(path);
  const auto previous = linesOf(file->previousPath());
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(previous.empty());
  EXPECT_LE(std::filesystem::file_size(path), 1000u);
  EXPECT_LE(std::filesystem::file_size(file->previousPath()), 1000u);
  EXPECT_EQ(modeOf(file->previousPath()), 0600u);
  EXPECT_TRUE(current.back().ends_with(" pellmoor.relay [info] record 29 account=<private>"))
      << current.back();
  // The two files hold the newest records in order, without gaps.
  std::vector<std::string> both = previous;
  // The turned-over file holds the older records, so it goes first.
  both.insert(both.end(), current.begin(), current.end());
  // The newest record is 29, so the count fixes where the lines must start: 20 lines have to begin
  // at record 10. The space after the number in the search keeps "record 1" from matching "record
  // 10".
  const int first = 30 - static_cast<int>(both.size());
  for (std::size_t i = 0; i < both.size(); ++i)
    EXPECT_NE(both[i].find("record " + std::to_string(first + static_cast<int>(i)) + " "),
              std::string::npos)
        << both[i];
}

TEST(LogFileTests, LinesCarryTheirTimeToTheMicrosecond) {
  const std::vector<Field> fields;
  const Record record{"ossel", "relay", Level::warning, "x", fields};
  // The fraction, 075570, starts and ends with a zero, so the line is right only if it is padded
  // to six digits and not trimmed.
  const auto time =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1'797'188'555'075'570LL));
  const std::string line = LogFile::line(record, time);
  EXPECT_EQ(line, "2026-12-13T19:02:35.075570Z ossel.relay [warning] x");
  const auto parsed = LogFile::parse(line);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->microseconds, 1'797'188'555'075'570LL);
  EXPECT_EQ(parsed->text, "ossel.relay [warning] x");
  // The third text has a space where the T belongs, and the fourth has the right shape but a month
  // and a time out of range, so parsing must check values as well as layout.
  for (const char* bad : {"", "not a time at all, nothing", "2026-12-13 18:49:15.075570Z x",
                          "2026-13-99T99:99:99.999999Z x"})
    EXPECT_FALSE(LogFile::parse(bad)) << bad;
}

} // namespace
} // namespace pellmoor::log
