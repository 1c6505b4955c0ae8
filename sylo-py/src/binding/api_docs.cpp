/*
 * Looks up documentation bodies in one table and writes them into CPython method and property
 * tables. install_api_docs has to run first, because a lookup in the empty table finds nothing.
 * The attach functions then ask api_doc_body for each entry and point it at a composed text that
 * is never freed.
 */
#include "binding/api_docs.hpp"

#include <algorithm>
#include <deque>

namespace sylo::py {
namespace {

// Only a view: the array behind it must outlive every lookup.
std::span<const ApiDoc> g_table;

// Composed texts, kept for the life of the process: method tables and
// types point at them.
std::deque<std::string>& kept_texts() {
  static auto* texts = new std::deque<std::string>();
  return *texts;
}

// A deque does not move its elements on emplace_back, so pointers handed out earlier stay valid,
// even for short strings held inside the object.
const char* keep(std::string text) { return kept_texts().emplace_back(std::move(text)).c_str(); }

const ApiDoc* find(std::string_view key) {
  // Binary search, so the table must be sorted by key in byte order.
  auto it = std::lower_bound(g_table.begin(), g_table.end(), key,
                             [](const ApiDoc& d, std::string_view k) { return d.key < k; });
  return it != g_table.end() && it->key == key ? &*it : nullptr;
}

// "name(sig)\n--\n\n" at the start of an entry's current text, or nothing.
std::string_view signature_header(const char* doc) {
  if (!doc) return {};
  const std::string_view text(doc);
  const std::size_t end = text.find("\n--\n\n");
  // With no '(' at all, find gives npos, which is also greater than end.
  if (end == std::string_view::npos || text.find('(') > end) return {};
  return text.substr(0, end + 5);
}

}  // namespace

void install_api_docs(std::span<const ApiDoc> table) { g_table = table; }

std::optional<std::string> api_doc_body(std::string_view owner, std::string_view member) {
  if (member.empty()) {
    if (const ApiDoc* d = find(owner)) return std::string(d->text);
    return std::nullopt;
  }
  std::string key;
  key.append(owner).append(".").append(member);
  if (const ApiDoc* d = find(key)) return std::string(d->text);
  key.assign("*.").append(member);
  const ApiDoc* shared = find(key);
  if (!shared) return std::nullopt;
  std::string text(shared->text);
  constexpr std::string_view mark = "{cls}";
  // The search resumes after the inserted owner, so replaced text is not scanned again.
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
    text.replace(at, mark.size(), owner), at += owner.size();
  return text;
}

void attach_api_docs(std::string_view owner, PyMethodDef* methods) {
  for (PyMethodDef* m = methods; m && m->ml_name; ++m) {
    std::optional<std::string> body = api_doc_body(owner, m->ml_name);
    if (!body) continue;
    // On a second attach the header is found again and only the body changes.
    std::string text(signature_header(m->ml_doc));
    m->ml_doc = keep(text.append(*body));
  }
}

void attach_api_docs(std::string_view owner, PyGetSetDef* getset) {
  for (PyGetSetDef* g = getset; g && g->name; ++g)
    if (std::optional<std::string> body = api_doc_body(owner, g->name)) g->doc = keep(*body);
}

void attach_api_doc(PyMethodDef* function) {
  if (!function || !function->ml_name) return;
  std::optional<std::string> body = api_doc_body(function->ml_name);
  if (!body) return;
  std::string text(signature_header(function->ml_doc));
  function->ml_doc = keep(text.append(*body));
}

}  // namespace sylo::py
