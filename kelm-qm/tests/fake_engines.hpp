#pragma once
// Stand-ins for the QM programs: one small Python script per program in a
// temporary bin directory that is the whole PATH. Each run appends its argv,
// working directory, selected environment and stdin to <bin>/<name>.calls
// (one JSON line) and then does what <bin>/<name>.mode says:
//   {"stdout": text, "stderr": text, "exit": n, "files": {name: text},
//    "echo": bool, "sleep": seconds, "signal": n, "spawn_sleeper": bool}
// Texts may use {base} (argv[1] without its extension, or argv[1] itself)
// and {stem} (argv[1]'s file name without its last extension).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/common/json_read.hpp"
#include "kelm/qm/contract.hpp"

#include <gtest/gtest.h>

namespace qm_fakes {

inline constexpr const char* kFakeBody = R"PY(#!/usr/bin/python3
import json, os, signal, subprocess, sys, time
name = os.path.basename(sys.argv[0])
here = os.path.dirname(os.path.abspath(sys.argv[0]))
data = sys.stdin.read()
rec = {"argv": sys.argv[1:], "cwd": os.getcwd(), "stdin_len": len(data),
       "env": {k: os.environ.get(k) for k in ("Multiwfnpath", "OMP_STACKSIZE", "LD_LIBRARY_PATH")}}
with open(os.path.join(here, name + ".calls"), "a") as f:
    f.write(json.dumps(rec) + "\n")
try:
    mode = json.load(open(os.path.join(here, name + ".mode")))
except FileNotFoundError:
    mode = {}
arg = sys.argv[1] if len(sys.argv) > 1 else ""
base = os.path.splitext(arg)[0] if "." in os.path.basename(arg) else arg
stem = os.path.splitext(os.path.basename(arg))[0]
def sub(t):
    return t.replace("{base}", base).replace("{stem}", stem)
for fname, text in mode.get("files", {}).items():
    with open(sub(fname), "w") as f:
        f.write(sub(text))
if mode.get("spawn_sleeper"):
    p = subprocess.Popen(["/bin/sleep", "60"])
    open(os.path.join(here, name + ".sleeper"), "w").write(str(p.pid))
if mode.get("sleep"):
    time.sleep(mode["sleep"])
sys.stdout.write(data if mode.get("echo") else sub(mode.get("stdout", "")))
sys.stderr.write(sub(mode.get("stderr", "")))
sys.stdout.flush()
if mode.get("signal"):
    os.kill(os.getpid(), mode["signal"])
sys.exit(mode.get("exit", 0))
)PY";

class FakeBin {
 public:
  FakeBin() {
    char tmpl[] = "/tmp/qm_fakes_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    bin_ = root_ + "/bin";
    std::filesystem::create_directories(bin_);
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", bin_.c_str(), 1);
    for (const char* v :
         {"KELM_QM_ORCA", "ORCA_BINARY", "KELM_QM_ORCA_2MKL", "KELM_QM_PSI4", "PSI4_BINARY",
          "KELM_QM_MULTIWFN", "MULTIWFN_PATH", "KELM_QM_MULTIWFN_LIB_DIR"})
      ::unsetenv(v);
  }
  ~FakeBin() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  const std::string& root() const { return root_; }
  const std::string& bin() const { return bin_; }
  const std::string& old_path() const { return old_path_; }

  // Installs the fake under `name` with the given mode (JSON text).
  std::string install(const std::string& name, const std::string& mode = "{}") const {
    std::string path = bin_ + "/" + name;
    write(path, kFakeBody);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    set_mode(name, mode);
    return path;
  }
  void set_mode(const std::string& name, const std::string& mode) const {
    write(bin_ + "/" + name + ".mode", mode);
  }

  // The recorded runs of a fake, oldest first.
  std::vector<kelm::common::JsonValue> calls(const std::string& name) const {
    std::vector<kelm::common::JsonValue> out;
    std::ifstream in(bin_ + "/" + name + ".calls");
    std::string line;
    while (std::getline(in, line))
      if (auto v = kelm::common::json_parse(line)) out.push_back(*v);
    return out;
  }

  static void write(const std::string& path, const std::string& text) {
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string root_, bin_, old_path_;
};

// JSON text of a string, for building mode documents.
inline std::string js(const std::string& s) {
  return kelm::common::json_write_compact(kelm::common::JsonValue(s));
}

// A request read strictly; a refusal fails the calling test with its message.
inline kelm::common::JsonValue make_request(const std::string& body) {
  auto r = kelm::qm::qm_read_request_tracked(body);
  EXPECT_TRUE(r) << (r ? "" : r.error().message) << "\n" << body;
  return r ? *r : kelm::common::JsonValue();
}

}  // namespace qm_fakes
