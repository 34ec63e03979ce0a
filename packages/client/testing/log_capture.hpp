#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/client/logging/logging.hpp"

namespace vantorel::testing {

// Collects the loggers' lines while alive and restores the previous output
// afterwards. Lines keep their "YYYY/MM/DD hh:mm:ss " prefix; Messages()
// gives them without it.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(logging::SetOutput(sink_)) {}
  ~LogCapture() { logging::SetOutput(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }

  // Lines without date, time and the final line feed.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      std::string text = line.size() >= 20 ? line.substr(20) : line;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(text);
    }
    return out;
  }

  // True when some message equals `message`.
  bool Contains(const std::string& message) const {
    for (const std::string& m : Messages()) {
      if (m == message) return true;
    }
    return false;
  }

 private:
  struct Sink : logging::Output {
    void Write(std::string_view line) override {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<logging::Output> previous_;
};

}  // namespace vantorel::testing
