#include "binding/common.hpp"

#include "binding/api_docs.hpp"
#include "binding/classes.hpp"
#include "sylo/core/output_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sylo::py {

namespace {
// Messages can quote bytes read from a file; bytes that are not UTF-8 are
// shown as escapes so the intended exception is raised, not a decode error.
void set_error_text(PyObject* type, const char* msg, std::size_t n) {
  PyObject* text = PyUnicode_DecodeUTF8(msg, static_cast<Py_ssize_t>(n), "backslashreplace");
  if (!text) return;  // the decode's own error (memory) stands
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}
}  // namespace

namespace {
// The lock this thread released for a wait, and the exception a signal
// handler raised during it.
thread_local PyThreadState* t_released = nullptr;
thread_local PyObject* t_kept[3] = {nullptr, nullptr, nullptr};
// Threads waiting with the lock released now.
std::atomic<int> g_released{0};

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}
}  // namespace

thread_local bool t_interrupt_kept = false;

void release_lock_for_wait() {
  if (t_released || !Py_IsInitialized() || finalizing() || !PyGILState_Check()) return;
  ++g_released;
  t_released = PyEval_SaveThread();
}

void take_lock_after_wait() {
  if (!t_released) return;
  PyEval_RestoreThread(std::exchange(t_released, nullptr));
  --g_released;
}

bool interrupted_during_wait() {
  if (t_interrupt_kept) return true;
  if (!t_released) return false;
  // The interpreter is ending: the wait ends too, the lock not taken here.
  if (finalizing()) return true;
  // Still counted as waiting: a signal handler is Python, which may let
  // another thread in while this one holds its cells.
  PyEval_RestoreThread(std::exchange(t_released, nullptr));
  if (PyErr_CheckSignals() < 0) {
    PyErr_Fetch(&t_kept[0], &t_kept[1], &t_kept[2]);
    t_interrupt_kept = true;
  }
  t_released = PyEval_SaveThread();
  return t_interrupt_kept;
}

bool let_waiting_threads_run() {
  if (g_released.load() == 0) return false;
  PyThreadState* own = PyEval_SaveThread();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PyEval_RestoreThread(own);
  return true;
}

PyObject* raise_kept_interrupt(PyObject* result) noexcept {
  Py_XDECREF(result);
  PyErr_Clear();  // the call's own failure gives way to the interrupt
  PyErr_Restore(t_kept[0], t_kept[1], t_kept[2]);
  t_kept[0] = t_kept[1] = t_kept[2] = nullptr;
  t_interrupt_kept = false;
  return nullptr;
}

void throw_error(PyObject* type, const std::string& msg) {
  set_error_text(type, msg.data(), msg.size());
  throw PyErrSet{};
}

void throw_pending() {
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  throw PyErrSet{};
}

namespace {
thread_local std::vector<std::string> t_deferred;
}  // namespace

void defer_warning(const std::string& text) {
  t_deferred.push_back(text);
  t_warnings_deferred = t_deferred.size();
}

bool raise_deferred_warnings(bool failed) noexcept {
  std::vector<std::string> texts = std::exchange(t_deferred, {});
  t_warnings_deferred = 0;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  if (failed) PyErr_Fetch(&type, &value, &tb);
  for (const std::string& text : texts)
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) {
      // The warning raised where, given at once, it would have come first.
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
      return false;
    }
  if (failed) PyErr_Restore(type, value, tb);
  return true;
}

PyObject* panic_type() {
  static PyObject* type = nullptr;
  if (!type) {
    // Named as the classes are, after the module that holds it.
    const std::string name = fmt::format("{}.PanicException", class_module());
    const std::string doc = api_doc_body("PanicException")
                                .value_or("An internal fault of the native code, never a "
                                          "refusal of bad input.");
    type = PyErr_NewExceptionWithDoc(name.c_str(), doc.c_str(), PyExc_RuntimeError, nullptr);
  }
  return type;
}

namespace {
PyObject* errors_module() {
  static PyObject* module = nullptr;
  if (!module) module = checked(PyImport_ImportModule("sylo_py._errors")).release();
  return module;
}
}  // namespace

namespace {

bool path_error_cause(int err) {
  return err == ENOENT || err == ENOTDIR || err == EISDIR || err == EACCES || err == EPERM;
}

[[noreturn]] void raise_path_error(int err, const std::string& path, const std::string& text) {
  Ref name(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!name) throw_pending();
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                   "backslashreplace"));
  if (!message) throw_pending();
  Ref error(checked(PyObject_CallMethod(errors_module(), "path_error", "iOO", err, name.get(),
                                        message.get())));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  throw PyErrSet{};
}

// Why no file can be made at `path`, found as the writers find it (links
// followed, a temporary made beside the target and removed at once); 0
// where one can.
int output_cause(const std::string& path) {
  auto stage = core::StagedPath::beside(path);
  if (!stage) {
    // Refused before a temporary: a file there this process may not write.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int err = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    return err;
  }
  if (stage->in_place()) {
    struct stat st {};
    return ::stat(stage->target().c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : 0;
  }
  return stage->make().value_or(0);  // the stage removes its temporary
}

// Why the folder `dir` cannot be made with its parents, found without
// making it: the nearest part of it that stands must be a folder in which
// a folder can be made (one is, and removed at once).
int folder_cause(const std::string& dir) {
  std::filesystem::path at(dir.empty() ? "." : dir);
  struct stat st {};
  for (int up = 0; ::stat(at.c_str(), &st) != 0; ++up) {
    if (errno != ENOENT || up == 4096) return errno;
    std::filesystem::path parent = at.parent_path();
    if (parent.empty()) parent = ".";
    if (parent == at) return ENOENT;  // the root or the working folder is gone
    at = std::move(parent);
  }
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  std::string probe = (at / ".probe.XXXXXX").string();
  if (!::mkdtemp(probe.data())) return errno;
  ::rmdir(probe.c_str());
  return 0;
}

// Whether `text` tells the cause `err`, as the errno the text names (a
// refusal of rights may be told as either EACCES or EPERM); 0 where not.
int told_cause(int err, const std::string& text) {
  if (!path_error_cause(err)) return 0;
  const auto says = [&](int e) { return text.find(std::strerror(e)) != std::string::npos; };
  if (err == EACCES || err == EPERM) return says(EPERM) ? EPERM : says(EACCES) ? EACCES : 0;
  return says(err) ? err : 0;
}

}  // namespace

void refuse_unopenable_input(const std::string& path) {
  // O_NONBLOCK: a FIFO given as the file must not wait here for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
    ::close(fd);
  }
  if (!path_error_cause(err) && err != ELOOP && err != ENAMETOOLONG) return;
  raise_path_error(err, path, fmt::format("io error: {}: {}", path, std::strerror(err)));
}

void refuse_uncreatable_output(const std::string& path, const std::string& text) {
  if (const int err = told_cause(output_cause(path), text)) raise_path_error(err, path, text);
}

void refuse_uncreatable_folder(const std::string& dir, const std::string& text) {
  if (const int err = told_cause(folder_cause(dir), text)) raise_path_error(err, dir, text);
}

void raise_unknown_format(const std::string& text) {
  Ref type(checked(PyObject_GetAttrString(errors_module(), "UnknownFormatError")));
  set_error_text(type.get(), text.c_str(), text.size());
  throw PyErrSet{};
}

void set_panic(const char* msg) {
  PyObject* t = panic_type();
  if (!t) {
    // Building the exception type itself failed: nothing sane is left.
    Py_FatalError("uncaught panic at ffi boundary");
  }
  set_error_text(t, msg, std::strlen(msg));
}

void defer_read_notices(core::ReadNoticeScope& notices) noexcept {
  try {
    for (const std::string& text : notices.take()) defer_warning(text);
  } catch (...) {
    // Out of memory keeping a notice: the call's own result stands.
  }
}

void translate_current_exception() noexcept {
  try {
    throw;
  } catch (const PyErrSet&) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  } catch (const Panic& p) {
    set_panic(p.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error& e) {
    // A container asked for more than it can ever hold: a size from the
    // caller's data, not a fault of this code.
    set_error_text(PyExc_MemoryError, e.what(), std::strlen(e.what()));
  } catch (const std::exception& e) {
    set_panic(e.what());
  } catch (...) {
    set_panic("native code panicked");
  }
}

std::string type_name(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  const char* n = t->tp_name;
  if (const char* dot = std::strrchr(n, '.')) n = dot + 1;
  return n;
}

std::string qualified_type_name(PyObject* o) {
  Ref q(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__"));
  if (!q || !PyUnicode_Check(q.get())) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  const char* s = PyUnicode_AsUTF8(q.get());
  if (!s) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return s;
}

Ref make_str(std::string_view s) {
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref make_float(double v) { return checked(PyFloat_FromDouble(v)); }
Ref make_int(long long v) { return checked(PyLong_FromLongLong(v)); }
Ref make_uint(unsigned long long v) { return checked(PyLong_FromUnsignedLongLong(v)); }
Ref make_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

}  // namespace sylo::py
