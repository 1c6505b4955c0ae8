// What a TNG decoder that kept a read waiting is named for: each cause by
// what was seen of the child, and a child that computed all along left to
// the data's refusal.
#include <gtest/gtest.h>

#include <string>

#include "tng_decoder.hpp"

namespace tng_decoder_texts_test {

using sylo::io::tng::Stall;
using sylo::io::tng::stall_text;

Stall seen(char state, double cpu_s) {
  Stall s;
  s.pid = 42;
  s.limit = std::chrono::milliseconds(5000);
  s.state = state;
  s.cpu_s = cpu_s;
  s.seen_s = 4.8;
  s.waited_s = 5.0;
  return s;
}

bool has(const std::optional<std::string>& text, const std::string& words) {
  return text && text->find(words) != std::string::npos;
}

TEST(TngDecoderTexts, EachStallIsNamedForWhatItIs) {
  const std::string lead = "TNG-compressed data was not decoded: its decoder, a child process (pid 42), ";
  const auto stopped = stall_text(seen('T', 0.0));
  EXPECT_TRUE(has(stopped, lead + "did not answer within 5 s because it was not running (stopped, state T; "
                                  "0.00 s of CPU time in 4.8 s, 5.0 s waited): it was stopped from outside"));
  EXPECT_TRUE(has(stopped, "send it no SIGSTOP"));
  Stall frozen = seen('S', 0.0);
  frozen.frozen = "/sys/fs/cgroup/job";
  EXPECT_TRUE(has(stall_text(frozen), "(frozen, its cgroup /sys/fs/cgroup/job frozen; state S, 0.00 s"));
  EXPECT_TRUE(has(stall_text(frozen), "write 0 to /sys/fs/cgroup/job/cgroup.freeze"));
  frozen.frozen = "/sys/fs/cgroup/freezer/job";
  frozen.state = 'D';
  EXPECT_TRUE(has(stall_text(frozen), "write THAWED to /sys/fs/cgroup/freezer/job/freezer.state"));
  const auto starved = stall_text(seen('R', 0.3));
  EXPECT_TRUE(has(starved, "(starved of the processor: state R, ready to run; 0.30 s of CPU time"));
  EXPECT_TRUE(has(starved, "lighten the machine's load"));
  const auto held = stall_text(seen('D', 0.0));
  EXPECT_TRUE(has(held, "(held in the kernel, state D; ") && has(held, "swapped out, or waiting on a"));
  const auto asleep = stall_text(seen('S', 0.0));
  EXPECT_TRUE(has(asleep, lead + "did not answer within 5 s and sat asleep all the while (state S; "));
  EXPECT_TRUE(has(asleep, "reinstall the package"));
  // Only the cause that was seen is told.
  for (const auto& t : {stopped, starved, held, asleep}) {
    ASSERT_TRUE(t);
    EXPECT_EQ(t->find("starved") != std::string::npos, t == starved) << *t;
    EXPECT_EQ(t->find("SIGSTOP") != std::string::npos, t == stopped) << *t;
    EXPECT_EQ(t->find("reinstall") != std::string::npos, t == asleep) << *t;
  }
  // Bytes of no answer name the program, whatever its state.
  Stall garbage = seen('S', 0.0);
  garbage.bytes = 21;
  garbage.head = {0x55, 0x73, 0x61, 0x67};
  EXPECT_TRUE(has(stall_text(garbage), lead + "answered 21 bytes that open no answer of the package's decoder "
                                              "(55 73 61 67), and nothing more within 5 s"));
  // Computing all along (or seen too briefly to tell): the data's, not told here.
  EXPECT_FALSE(stall_text(seen('R', 4.5)));
  Stall brief = seen('S', 0.0);
  brief.seen_s = 0.5;
  EXPECT_FALSE(stall_text(brief));
}

}  // namespace tng_decoder_texts_test
