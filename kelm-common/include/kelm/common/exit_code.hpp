#pragma once
// Exit codes shared by the tools' agent contracts (pack, QM): the code a run
// or a subcommand returns and writes into its envelope.

#include <cstdint>

namespace kelm::common {

inline constexpr std::int32_t kExitOk = 0;
// A failed run whose own code would be below 2.
inline constexpr std::int32_t kExitFailed = 1;
// A fault of the request or its inputs, found before anything ran.
inline constexpr std::int32_t kExitInvalidRequest = 2;
// A fault at run time: engine missing or failed, outputs missing or not
// written.
inline constexpr std::int32_t kExitRuntime = 4;

}  // namespace kelm::common
