#pragma once

namespace kelm::cg {

// Working storage kept between calls on one thread, so repeated calls reuse
// their arrays. A nested call on the same thread (a method reaching the same
// code again through another region list) gets storage of its own and leaves
// the outer call's arrays alone. Storage with a `trim()` is trimmed when the
// lease ends.
template <class Work>
class ScratchLease {
 public:
  ScratchLease() : held_(!slot().busy), work_(held_ ? slot().work : local_) {
    if (held_) slot().busy = true;
  }
  ~ScratchLease() {
    if constexpr (requires(Work & w) { w.trim(); })
      if (held_) work_.trim();
    if (held_) slot().busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  Work& operator*() { return work_; }
  Work* operator->() { return &work_; }

 private:
  struct Slot {
    Work work;
    bool busy = false;
  };
  static Slot& slot() {
    thread_local Slot s;
    return s;
  }
  bool held_;
  Work local_;
  Work& work_;
};

}  // namespace kelm::cg
