// The topology-graph document as a value tree and as stored text. One walk
// over the record, in key order, drives either a text emitter (streamed, so
// large graphs need no intermediate tree) or a tree builder; the two cannot
// disagree.

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "kelm/common/json_record.hpp"
#include "graph_fields.hpp"
#include "kelm/topology/serialize.hpp"

namespace kelm::topology {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

namespace {

// Its public methods carry the same names as TreeEmitter's, which is what lets the emit templates
// drive either one. Layout depends only on counts_, depth_ and keyed_, never on what out_ holds,
// so out_ can be emptied between pieces without upsetting commas or indentation.
class TextEmitter {
 public:
  // With a sink, the text goes out in pieces of about `chunk` bytes (whole
  // records), so a large graph never sits in memory whole.
  explicit TextEmitter(std::string& out, const TextSink* sink = nullptr, std::size_t chunk = 0)
      : out_(out), sink_(sink), chunk_(chunk) {
    // One newline followed by 64 spaces. A line at depth 3 copies the first 7 bytes: the newline
    // and six spaces.
    pad_.assign(1 + 2 * kPadDepth, ' ');
    pad_[0] = '\n';
  }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Keys are this file's literal identifiers: nothing in them needs escaping.
  void key(std::string_view k) {
    // The key takes the comma, the line break and the count for the whole member. Setting keyed_
    // afterwards makes the value's own item() return at once, so the value stays on the key's line
    // and is not counted again.
    item();
    out_ += '"';
    out_.append(k);
    out_.append("\": ", 3);
    keyed_ = true;
  }
  void str(std::string_view s) {
    item();
    kelm::common::json_append_string(out_, s);
  }
  void u64(std::uint64_t v) {
    item();
    integer(v);
  }
  void i64(std::int64_t v) {
    item();
    integer(v);
  }
  void f32(float v) {
    item();
    // JSON has no NaN or infinity, so such a value prints as null. TreeEmitter::f32 applies the
    // same rule, and the two must change together.
    if (std::isfinite(v))
      kelm::common::append_f64_document(out_, static_cast<double>(v));
    else
      out_ += "null";
  }
  void boolean(bool b) {
    item();
    out_ += b ? "true" : "false";
  }
  void null() {
    item();
    out_ += "null";
  }
  void any(const JsonValue& v) {
    item();
    // Free values print as a tree would: sorted keys, nested indentation.
    std::string text = kelm::common::json_write_pretty(
        kelm::common::json_sorted(v), {.sort_keys = true, .signed_exponent = true});
    // The text was laid out as if at depth 0, so each of its line breaks needs the current
    // indentation added. At depth 1, a line already indented by two spaces ends up with four. Line
    // breaks inside JSON strings are escaped, so only layout breaks match here.
    const std::string pad(2 * depth_, ' ');
    for (char c : text) {
      out_ += c;
      if (c == '\n') out_ += pad;
    }
  }
  // Hands what is left to the sink; false when the sink refused a piece.
  bool finish() {
    // Since out_ refers to the caller's string, anything the caller appended after the walk goes
    // out with this last piece. Without a sink nothing is sent or cleared, and the result is true.
    if (sink_ && !failed_ && !out_.empty()) failed_ = !(*sink_)(out_);
    if (sink_) out_.clear();
    return !failed_;
  }

 private:
  static constexpr std::size_t kPadDepth = 32;
  template <typename T>
  void integer(T v) {
    // The longest 64-bit integers, signed or unsigned, take 20 characters, so to_chars cannot run
    // out of room and its error code needs no check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }
  // A value inside a container starts its own line, unless it follows a key.
  void item() {
    if (keyed_) {
      keyed_ = false;
      return;
    }
    if (counts_.empty()) return;
    // The first value sees a count of 0 and gets no comma; each later one writes the comma that
    // separates it from its predecessor.
    if (counts_.back()++ > 0) out_ += ',';
    newline();
  }
  void newline() {
    if (depth_ <= kPadDepth) {
      out_.append(pad_.data(), 1 + 2 * depth_);
    } else {
      out_ += '\n';
      out_.append(2 * depth_, ' ');
    }
  }
  void open(char c) {
    // Must run before the push: the new container is a value of its parent, so the parent's count
    // and indentation apply to its opening bracket.
    item();
    out_ += c;
    counts_.push_back(0);
    ++depth_;
  }
  void close(char c) {
    // Lowering the depth first lines the closing bracket up with the line that opened the
    // container. An empty container skips the line break and prints as [] or {}.
    --depth_;
    if (counts_.back() > 0) newline();
    counts_.pop_back();
    out_ += c;
    // Size is tested only when a container closes, so a piece can exceed chunk_ by whatever was
    // written since the previous close.
    if (sink_ && out_.size() >= chunk_) {
      // After a refused piece the rest is dropped as it comes.
      if (!failed_) failed_ = !(*sink_)(out_);
      out_.clear();
    }
  }
  std::string& out_;
  const TextSink* sink_;
  std::size_t chunk_;
  // Once set it stays set, and the sink is not called again; the walk still runs to its end.
  bool failed_ = false;
  std::string pad_;
  std::vector<std::size_t> counts_;
  std::size_t depth_ = 0;
  bool keyed_ = false;
};

// Open containers wait on a stack and join their parent only when closed. The value finished with
// an empty stack becomes the root.
class TreeEmitter {
 public:
  void begin_object() { push(JsonValue(JsonObject{})); }
  void end_object() { pop(); }
  void begin_array() { push(JsonValue(JsonArray{})); }
  void end_array() { pop(); }
  void key(std::string_view k) { key_ = std::string(k); }
  void str(std::string_view s) { add(s); }
  void u64(std::uint64_t v) { add(v); }
  void i64(std::int64_t v) { add(v); }
  void f32(float v) {
    if (std::isfinite(v))
      add(static_cast<double>(v));
    else
      add(nullptr);
  }
  void boolean(bool b) { add(b); }
  void null() { add(nullptr); }
  void any(const JsonValue& v) { put(kelm::common::json_sorted(v)); }
  // Moves the root out, so call it once, after the outermost container has been closed.
  JsonValue take() { return std::move(root_); }

 private:
  struct Frame {
    JsonValue value;
    std::string key;
  };
  // The container's own key is parked in its frame, because its members will overwrite key_ before
  // it closes.
  void push(JsonValue v) { stack_.push_back({std::move(v), std::move(key_)}); }
  void pop() {
    // The frame leaves the stack before put() runs; otherwise the container would be added to
    // itself. Its key is restored first because put() takes the name from key_.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(f.key);
    put(std::move(f.value));
  }
  // A scalar built in place (no moved-from temporary).
  template <typename V>
  void add(V v) {
    if (stack_.empty()) {
      root_ = JsonValue(v);
      return;
    }
    auto& top = stack_.back().value.storage();
    if (auto* a = std::get_if<JsonArray>(&top))
      a->emplace_back(v);
    else
      std::get<JsonObject>(top).emplace_back(std::move(key_), JsonValue(v));
  }
  void put(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    auto& top = stack_.back().value.storage();
    if (auto* a = std::get_if<JsonArray>(&top))
      a->push_back(std::move(v));
    else
      std::get<JsonObject>(top).emplace_back(std::move(key_), std::move(v));
  }
  std::vector<Frame> stack_;
  std::string key_;
  JsonValue root_;
};

using namespace fields;

// Each kind's value; records as objects with their members in key order.
template <typename E>
void emit(E& e, Str, const std::string& v) {
  e.str(v);
}
template <typename E>
void emit(E& e, U64, std::uint64_t v) {
  e.u64(v);
}
// Widened to 64 bits so that the byte prints as a number, not as a character.
template <typename E>
void emit(E& e, U8, std::uint8_t v) {
  e.u64(v);
}
template <typename E>
void emit(E& e, I32, std::int32_t v) {
  e.i64(v);
}
template <typename E>
void emit(E& e, F32, float v) {
  e.f32(v);
}
template <typename E>
void emit(E& e, Bool, bool v) {
  e.boolean(v);
}
template <typename E>
void emit(E& e, Any, const JsonValue& v) {
  e.any(v);
}
template <typename E, typename X>
void emit(E& e, Enum<X>, const X& v) {
  e.str(v.str());
}
template <typename E, std::size_t N>
void emit(E& e, Floats<N>, const std::array<float, N>& v) {
  e.begin_array();
  for (float x : v) e.f32(x);
  e.end_array();
}
// An empty optional still writes its key, with null. The inner call can reach overloads declared
// further down, such as List or Rec, through argument-dependent lookup on the emitter type.
template <typename E, typename K, typename M>
void emit(E& e, Opt<K>, const std::optional<M>& v) {
  if (v)
    emit(e, K{}, *v);
  else
    e.null();
}
template <typename E, typename K, typename M>
void emit(E& e, List<K>, const std::vector<M>& v) {
  e.begin_array();
  for (const auto& x : v) emit(e, K{}, x);
  e.end_array();
}
template <typename E, typename R>
void emit(E& e, Rec<R>, const R& v) {
  e.begin_object();
  for_each_field_by_key<R>([&](const auto& f) {
    e.key(f.key);
    emit(e, f.kind, v.*f.member);
  });
  e.end_object();
}

template <typename E>
void document(E& e, const TopologyGraph& g) {
  emit(e, Rec<TopologyGraph>{}, g);
}

// Required floats must be finite; the first offender is named.
[[nodiscard]] std::expected<void, std::string> check_finite(const TopologyGraph& g) {
  // The emitters would quietly turn a non-finite number into null, so callers run this check
  // before the walk. A NaN mass in the third atom is reported as `atoms[2].mass`.
  auto bad = [](std::string field) {
    return std::unexpected(fmt::format("topology graph: `{}` is not a finite number", field));
  };
  for (std::size_t i = 0; i < g.atoms.size(); ++i) {
    const Atom& a = g.atoms[i];
    if (!std::isfinite(a.charge_e)) return bad(fmt::format("atoms[{}].charge_e", i));
    if (!std::isfinite(a.mass)) return bad(fmt::format("atoms[{}].mass", i));
    for (std::size_t k = 0; k < 3; ++k)
      if (!std::isfinite(a.position[k])) return bad(fmt::format("atoms[{}].position[{}]", i, k));
  }
  if (const auto& r = g.relax_metadata) {
    if (!std::isfinite(r->initial_max_clash)) return bad("relax_metadata.initial_max_clash");
    if (!std::isfinite(r->final_max_clash)) return bad("relax_metadata.final_max_clash");
    if (!std::isfinite(r->rms_displacement)) return bad("relax_metadata.rms_displacement");
  }
  return {};
}

}  // namespace

std::expected<JsonValue, std::string> topology_graph_to_value(const TopologyGraph& g) {
  if (auto c = check_finite(g); !c) return std::unexpected(c.error());
  TreeEmitter e;
  document(e, g);
  return e.take();
}

std::expected<std::string, std::string> topology_graph_stored_text(const TopologyGraph& g) {
  if (auto c = check_finite(g); !c) return std::unexpected(c.error());
  std::string out;
  // Only a sizing guess: 10 atoms, 10 bonds and 10 angles reserve 512 + 4200 + 1200 = 5912 bytes.
  // Longer text simply makes the string grow.
  out.reserve(512 + 420 * g.atoms.size() + 60 * (g.bonds.size() + g.angles.size()));
  TextEmitter e(out);
  document(e, g);
  out += '\n';
  return out;
}

std::expected<bool, std::string> topology_graph_stream_text(const TopologyGraph& g,
                                                            const TextSink& sink,
                                                            std::size_t chunk) {
  // Checked before anything is emitted, so a graph with a bad number gives an error and the sink
  // receives nothing. After that, false means that the sink refused a piece.
  if (auto c = check_finite(g); !c) return std::unexpected(c.error());
  std::string out;
  out.reserve(chunk + 4096);
  TextEmitter e(out, &sink, chunk);
  document(e, g);
  // Appended before finish() so that the sink also gets the final newline. If the last closing
  // bracket has just flushed the buffer, the newline goes out as a piece of its own.
  out += '\n';
  return e.finish();
}

}  // namespace kelm::topology
