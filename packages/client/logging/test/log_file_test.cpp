#include "packages/client/logging/log_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace vantorel::logging {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  LogFileTest() {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("log-file-test-" + std::to_string(random()));
    fs::create_directories(dir_);
    path_ = (dir_ / "vantorel-proxy.log").string();
  }
  ~LogFileTest() override { fs::remove_all(dir_); }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The lines of a file without their date and time.
  static std::vector<std::string> messages(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(read(path));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(20));
    return out;
  }
  static std::vector<std::string> lines(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(line(i));
    return out;
  }
  static std::string line(int i) { return (i < 10 ? "line 0" : "line ") + std::to_string(i); }

  fs::path dir_;
  std::string path_;
};

// Lines written from several tasks through the logger while the file is
// rotated many times: every line is in exactly one file, whole, and each
// task's lines keep their order from the oldest file to the live one.
TEST_F(LogFileTest, NoLineIsLostSplitOrRepeatedAcrossRotations) {
  constexpr int kTasks = 4;
  constexpr int kLinesPerTask = 400;
  constexpr std::uint64_t kMaxBytes = 4000;
  auto file = LogFile::Open(path_, {.MaxBytes = kMaxBytes, .Keep = 100});
  ASSERT_TRUE(file.ok()) << file.error().Message();
  auto previous = SetOutput(*file);
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([t] {
      for (int i = 0; i < kLinesPerTask; ++i) {
        Info("request", {{"task", t}, {"n", i}, {"url", "/path/" + std::string(i % 37, 'x')}});
      }
    });
  }
  for (auto& task : tasks) task.join();
  SetOutput(previous);
  file->reset();

  std::vector<std::string> files;
  for (int n = 1; fs::exists(path_ + "." + std::to_string(n)); ++n) {
    files.insert(files.begin(), path_ + "." + std::to_string(n));
  }
  files.push_back(path_);
  ASSERT_GT(files.size(), 10u);
  std::regex format(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO request task=(\d) n=(\d+) url=/path/x*)");
  std::map<int, int> next;  // per task, the number of the next line expected
  for (const std::string& name : files) {
    std::string text = read(name);
    EXPECT_LE(text.size(), kMaxBytes) << name;
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.back(), '\n') << name << " ends with a whole line";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, format)) << name << ": " << line;
      int task = std::stoi(match[1]);
      int n = std::stoi(match[2]);
      ASSERT_EQ(n, next[task]) << name << ": " << line;
      ASSERT_EQ(line.size() - line.find("/path/") - 6, static_cast<std::size_t>(n % 37));
      ++next[task];
    }
  }
  for (int t = 0; t < kTasks; ++t) EXPECT_EQ(next[t], kLinesPerTask) << "task " << t;
}

// An existing file is appended to and counts toward the limit; the renamed
// files shift one number up at each rotation and only `Keep` of them stay.
TEST_F(LogFileTest, OlderFilesShiftAndOnlyKeepOfThemStay) {
  // Binary, as the log file itself is written: a text-mode stream on Windows
  // would end the line with CR LF.
  { std::ofstream(path_, std::ios::binary) << "2024/01/02 03:04:05 earlier\n"; }
  // 28 bytes a line: a file of 112 bytes holds four, the earlier one included.
  auto file = LogFile::Open(path_, {.MaxBytes = 112, .Keep = 3});
  ASSERT_TRUE(file.ok()) << file.error().Message();
  auto write = [&](int from, int to) {
    for (int i = from; i <= to; ++i) (*file)->Write(PlainLine(line(i)));
  };
  write(1, 15);
  std::vector<std::string> oldest = {"earlier"};
  for (const std::string& line : lines(1, 3)) oldest.push_back(line);
  EXPECT_EQ(messages(path_ + ".3"), oldest);
  EXPECT_EQ(messages(path_ + ".2"), lines(4, 7));
  EXPECT_EQ(messages(path_ + ".1"), lines(8, 11));
  EXPECT_EQ(messages(path_), lines(12, 15));

  write(16, 19);
  EXPECT_EQ(messages(path_ + ".3"), lines(4, 7));
  EXPECT_EQ(messages(path_ + ".2"), lines(8, 11));
  EXPECT_EQ(messages(path_ + ".1"), lines(12, 15));
  EXPECT_EQ(messages(path_), lines(16, 19));
  EXPECT_FALSE(fs::exists(path_ + ".4"));
}

// A rename that fails leaves every file where it was: the lines go on into
// the live file with one note, and a later line rotates once it can.
TEST_F(LogFileTest, FailedRenameKeepsAppendingAndIsRetried) {
  // A directory in the way of ".2".
  fs::create_directories(path_ + ".2/in-the-way");
  auto file = LogFile::Open(path_, {.MaxBytes = 100, .Keep = 2});
  ASSERT_TRUE(file.ok()) << file.error().Message();
  for (int i = 1; i <= 8; ++i) (*file)->Write(PlainLine(line(i)));
  EXPECT_EQ(messages(path_ + ".1"), lines(1, 3));
  std::vector<std::string> live = messages(path_);
  ASSERT_EQ(live.size(), 6u) << read(path_);
  EXPECT_EQ(
      live[3].rfind("failed to rotate the log file: rename " + path_ + ".1 " + path_ + ".2: ", 0),
      0u)
      << live[3];
  live.erase(live.begin() + 3);
  EXPECT_EQ(live, lines(4, 8)) << "one note, however many retries failed";

  fs::remove_all(path_ + ".2");
  (*file)->Write(PlainLine(line(9)));
  EXPECT_EQ(messages(path_ + ".2"), lines(1, 3));
  EXPECT_EQ(messages(path_ + ".1").size(), 6u);
  EXPECT_EQ(messages(path_), lines(9, 9));
}

TEST_F(LogFileTest, OpenFailureNamesThePath) {
  auto file = LogFile::Open((dir_ / "missing" / "x.log").string(), {});
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message().rfind("open " + (dir_ / "missing" / "x.log").string() + ": ", 0),
            0u)
      << file.error().Message();
}

}  // namespace
}  // namespace vantorel::logging
