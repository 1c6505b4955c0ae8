#pragma once
// Where the frames a reader has passed begin, and how many frames the file
// holds once a reader has met its end, kept in memory so that a later skip
// seeks instead of passing those frames again. What is kept holds for the
// file as it stood when it was noted: the reader checks the file before it
// uses any of it (check), and all of it is dropped when the file changed.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/source.hpp"
#include "sylo/io/file_identity.hpp"

namespace sylo::io {

struct FrameStart {
  std::uint64_t offset = 0;  // byte offset in the file
  std::uint64_t line = 0;    // lines before it (text formats)
};

class FrameStarts {
 public:
  // Bytes of a frame's beginning (its header, with the step) kept to tell
  // whether a file that grew still holds that frame where it was.
  static constexpr std::size_t kPrintBytes = 128;

  // How the file stands against the one everything was noted in.
  enum class Check {
    Same,     // as it was
    Grew,     // the same file, larger, its last printed frame as it was: starts kept
    Changed,  // anything else: everything noted was dropped
  };

  // Drops everything and takes the file as it stands now (none: unknown,
  // so that every check finds it changed).
  void key(std::optional<FileIdentity> now) {
    starts_.clear();
    count_.reset();
    printed_.reset();
    key_.take(now);
  }

  // Compares the file now with the one keyed, reading the bytes at the
  // printed start again through read_at(offset, dst, n) -> bytes read when
  // it grew. On Grew the count is dropped; on Changed everything is, and
  // the file as it stands is keyed.
  template <class ReadAt>
  Check check(const std::optional<FileIdentity>& now, ReadAt&& read_at) {
    if (key_.holds(now)) return Check::Same;
    const auto& was = key_.identity();
    if (now && was && now->same_file(*was) && now->size > was->size && printed_) {
      std::array<unsigned char, kPrintBytes> again;
      const std::size_t len = print_len_;
      if (read_at(starts_[*printed_].offset, again.data(), len) == len &&
          std::memcmp(again.data(), print_.data(), len) == 0) {
        key_.take(now);
        count_.reset();
        return Check::Grew;
      }
    }
    key(now);
    return Check::Changed;
  }

  // What a reader does before a call: the file checked as check() does;
  // one that grew gets grew(), one that changed restart() (which stands the
  // reader at frame 0 of the file as it now is, or refuses it) and then
  // pass(target), which passes frames up to where the reader stood. A file
  // that no longer holds that frame has lost the position.
  template <class ReadAt, class Grew, class Restart, class Pass>
  core::TrajResult<void> revalidate(const std::optional<FileIdentity>& now, ReadAt&& read_at,
                                    std::size_t target, Grew&& grew, Restart&& restart,
                                    Pass&& pass) {
    switch (check(now, read_at)) {
      case Check::Same:
        return {};
      case Check::Grew:
        return grew();
      case Check::Changed:
        break;
    }
    if (auto ok = restart(); !ok) return ok;
    if (target == 0) return {};
    auto done = pass(target);
    if (!done) return core::traj_fail(std::move(done.error()));
    if (*done < target) return core::traj_fail(core::io_position_lost());
    return {};
  }

  // Takes the print of the last start that lies within the file as keyed,
  // unless it has it already. Called when a reader is done noting, while the
  // file is still as keyed.
  template <class ReadAt>
  void seal(ReadAt&& read_at) {
    const auto& was = key_.identity();
    if (!was) return;
    std::size_t k = starts_.size();
    while (k > 0 && starts_[k - 1].offset >= was->size) --k;
    if (k == 0 || (printed_ && *printed_ == k - 1)) return;
    const FrameStart at = starts_[k - 1];
    const std::uint64_t left = was->size - at.offset;
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPrintBytes));
    if (read_at(at.offset, print_.data(), len) != len) return;
    printed_ = k - 1;
    print_len_ = len;
  }

  // Seals when it goes: held over a reader's call that may note starts.
  template <class ReadAt>
  class Sealing {
   public:
    Sealing(FrameStarts& starts, ReadAt read_at) : starts_(starts), read_at_(read_at) {}
    Sealing(const Sealing&) = delete;
    Sealing& operator=(const Sealing&) = delete;
    ~Sealing() { starts_.seal(read_at_); }

   private:
    FrameStarts& starts_;
    ReadAt read_at_;
  };

  // A reader's call: body() once revalidate() passed, with what it notes
  // sealed after.
  template <class ReadAt, class Revalidate, class Body>
  auto around(ReadAt read_at, Revalidate&& revalidate, Body&& body) -> decltype(body()) {
    if (auto ok = revalidate(); !ok) return core::traj_fail(std::move(ok.error()));
    const Sealing<ReadAt> sealed(*this, read_at);
    return body();
  }

  // Whether frame k is the first one whose start is not yet known.
  bool wants(std::size_t k) const noexcept { return k == starts_.size(); }
  // Notes the start of frame k when it is the first unknown one. Without
  // memory for it nothing is noted: frames are then passed as before.
  void note(std::size_t k, FrameStart at) noexcept {
    if (!wants(k)) return;
    try {
      starts_.push_back(at);
    } catch (...) {
    }
  }
  std::optional<FrameStart> at(std::size_t k) const {
    if (k < starts_.size()) return starts_[k];
    return std::nullopt;
  }
  std::size_t known() const noexcept { return starts_.size(); }

  // The file's frame count, once a reader has found its end.
  std::optional<std::size_t> count() const noexcept { return count_; }
  void note_end(std::size_t frames) noexcept { count_ = frames; }
  // The count, when the file is still as keyed.
  std::optional<std::size_t> count_if(const std::optional<FileIdentity>& now) const noexcept {
    if (key_.holds(now)) return count_;
    return std::nullopt;
  }

  struct Known {
    std::size_t frame;
    FrameStart start;
  };
  // The known frame furthest on from `from` and at most `target`, when it
  // lies beyond `from`.
  std::optional<Known> nearest(std::size_t from, std::size_t target) const {
    if (starts_.empty()) return std::nullopt;
    const std::size_t k = std::min(target, starts_.size() - 1);
    if (k <= from) return std::nullopt;
    return Known{k, starts_[k]};
  }

  // Passes n frames of a binary file from `frame`, which begins at byte
  // `offset`: straight to the furthest known start on the way, then frame by
  // frame with pass(offset), which checks the frame there and moves offset
  // on to the next (true), or finds the end of the file (false, which notes
  // the count). Each frame's start is noted; frame and offset are left
  // where passing stopped.
  template <class Pass>
  core::TrajResult<std::size_t> skip(std::size_t& frame, std::uint64_t& offset, std::size_t n,
                                     Pass&& pass) {
    std::size_t done = 0;
    const std::size_t target = n > SIZE_MAX - frame ? SIZE_MAX : frame + n;
    if (auto known = nearest(frame, target)) {
      done = known->frame - frame;
      frame = known->frame;
      offset = known->start.offset;
    }
    for (; done < n; ++done, ++frame) {
      note(frame, {offset});
      auto passed = pass(offset);
      if (!passed) return core::traj_fail(std::move(passed.error()));
      if (!*passed) {
        note_end(frame);
        break;
      }
    }
    return done;
  }

 private:
  std::vector<FrameStart> starts_;
  std::optional<std::size_t> count_;
  FileKey key_;
  std::optional<std::size_t> printed_;  // the start whose first bytes are kept
  std::size_t print_len_ = 0;
  std::array<unsigned char, kPrintBytes> print_{};
};

}  // namespace sylo::io
