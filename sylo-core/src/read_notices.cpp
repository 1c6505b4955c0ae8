#include "sylo/core/read_notices.hpp"

#include <new>

namespace sylo::core {

namespace {
thread_local ReadNoticeScope* t_read_notices = nullptr;
}  // namespace

ReadNoticeScope::ReadNoticeScope() : outer_(t_read_notices) { t_read_notices = this; }

ReadNoticeScope::~ReadNoticeScope() { t_read_notices = outer_; }

void read_notice(std::string text) {
  if (!t_read_notices) return;
  try {
    t_read_notices->texts_.push_back(std::move(text));
  } catch (const std::bad_alloc&) {
    // A notice is not worth failing a read for.
  }
}

}  // namespace sylo::core
