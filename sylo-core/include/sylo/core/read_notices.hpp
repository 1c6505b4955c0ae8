#pragma once
// Notices of reading: texts a reader has for the caller's user as it reads.

#include <string>
#include <utility>
#include <vector>

namespace sylo::core {

// What a reader meets as it reads that the caller should hear of (a DCD
// frame's cell read as no box), each text naming the file and the frame. A
// caller that tells its user opens a ReadNoticeScope on its thread around
// its call and takes the texts once the call is done; without a scope they
// are dropped. Scopes nest: the innermost keeps them.
class ReadNoticeScope {
 public:
  ReadNoticeScope();
  ~ReadNoticeScope();
  ReadNoticeScope(const ReadNoticeScope&) = delete;
  ReadNoticeScope& operator=(const ReadNoticeScope&) = delete;

  bool empty() const noexcept { return texts_.empty(); }
  std::vector<std::string> take() noexcept { return std::exchange(texts_, {}); }

 private:
  friend void read_notice(std::string text);
  ReadNoticeScope* outer_;
  std::vector<std::string> texts_;
};

// Keeps `text` in the thread's innermost scope, if one is open.
void read_notice(std::string text);

}  // namespace sylo::core
