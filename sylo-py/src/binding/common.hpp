// Core helpers of the binding layer: owned references, error propagation and
// the panic guard that keeps C++ faults from unwinding into the interpreter.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fmt/format.h>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "sylo/core/read_notices.hpp"

// A keyword-taking function in a method table (the cast PyMethodDef expects).
#define KWFN(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&f))

namespace sylo::py {

// Owned strong reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : p_(o) {}
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Thrown inside the binding layer when a Python exception is already set;
// entry guards turn it into a NULL return.
struct PyErrSet {};

// An internal fault: reaches Python as the module's panic exception.
class Panic : public std::exception {
 public:
  explicit Panic(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

[[noreturn]] void throw_error(PyObject* type, const std::string& msg);
[[noreturn]] inline void throw_type_error(const std::string& m) { throw_error(PyExc_TypeError, m); }
[[noreturn]] inline void throw_value_error(const std::string& m) {
  throw_error(PyExc_ValueError, m);
}
[[noreturn]] inline void throw_runtime_error(const std::string& m) {
  throw_error(PyExc_RuntimeError, m);
}
// Throws PyErrSet if an error is pending, else SystemError for a NULL without error.
[[noreturn]] void throw_pending();
// Cells of objects (UseCell) this thread holds now. While it holds one no
// Python runs on it: another thread let in by that code would find the
// object taken. Warnings given meanwhile wait for the end of the call.
inline thread_local int t_cells_held = 0;
inline thread_local std::size_t t_warnings_deferred = 0;
void defer_warning(const std::string& text);
// A UserWarning from the caller's line (an error when warnings are errors):
// at once where no cell is held, else once the call's guard has let go of
// every cell.
inline void warn_user(const std::string& text) {
  if (t_cells_held > 0) {
    defer_warning(text);
    return;
  }
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw PyErrSet{};
}
// Raises the warnings kept while cells were held, in order. `failed` tells
// whether the call raised; a warning that raises (warnings as errors) ends
// the call with its exception. Returns false when one raised.
bool raise_deferred_warnings(bool failed) noexcept;
// Checks a new reference coming back from the C API.
inline PyObject* check(PyObject* o) {
  if (!o) throw_pending();
  return o;
}
inline Ref checked(PyObject* o) { return Ref(check(o)); }

// A file that cannot be opened for reading: raises the OSError subclass of
// its cause (errno and filename set), which is also a RuntimeError, with
// the text "io error: PATH: REASON". Returns where the path opens.
void refuse_unopenable_input(const std::string& path);
// A file a writer failed to create with `text` (an io error naming the
// path): raises the OSError subclass of the cause the path shows (no such
// folder, a file on the way, a folder at the path, a folder or file this
// process may not write), errno and filename set and also a RuntimeError,
// with `text`; returns where it shows none of these, or one that `text`
// does not tell.
void refuse_uncreatable_output(const std::string& path, const std::string& text);
// As refuse_uncreatable_output, for a folder a call makes (with its parents)
// and writes files in.
void refuse_uncreatable_folder(const std::string& dir, const std::string& text);
// An unknown or unreadable format: a ValueError that is also a RuntimeError.
[[noreturn]] void raise_unknown_format(const std::string& text);

// The module's panic exception type (derived from RuntimeError), made on
// first use and named after the module that holds the classes.
PyObject* panic_type();
void set_panic(const char* msg);

// Sets the Python error for the exception in flight; used by every guard.
void translate_current_exception() noexcept;

// Waits the libraries below make with the interpreter lock released (a TNG
// read waiting on its decoding child). While one waits, the signal handlers
// run every 100 ms; what one raises (KeyboardInterrupt) ends the wait and is
// kept for the call's guard, which raises it in place of the call's result.
void release_lock_for_wait();
void take_lock_after_wait();
bool interrupted_during_wait();
// True (after letting the other threads run a moment) while a thread waits
// with the lock released: an object in use may be that thread's.
bool let_waiting_threads_run();
extern thread_local bool t_interrupt_kept;
// Raises the kept exception (dropping `result`, a new reference or NULL).
PyObject* raise_kept_interrupt(PyObject* result) noexcept;

// Keeps each text the call's reads noted (core::read_notice) among the
// call's deferred warnings, which its guard raises once the call has let go
// of every object it used, after a failed call too (the notice may tell why
// it failed).
void defer_read_notices(core::ReadNoticeScope& notices) noexcept;

// Runs `f` and converts every C++ exception to a Python error.
// `f` returns a new reference (or NULL with the error set).
template <class F>
PyObject* guard(F&& f) noexcept {
  PyObject* result = nullptr;
  core::ReadNoticeScope notices;
  try {
    if constexpr (std::is_same_v<decltype(f()), Ref>)
      result = f().release();
    else
      result = f();
  } catch (...) {
    Py_CLEAR(result);
    translate_current_exception();
  }
  if (!notices.empty()) [[unlikely]]
    defer_read_notices(notices);
  if (t_warnings_deferred != 0 && t_cells_held == 0) [[unlikely]]
    if (!raise_deferred_warnings(result == nullptr)) Py_CLEAR(result);
  if (t_interrupt_kept) [[unlikely]]
    return raise_kept_interrupt(result);
  return result;
}

template <class F>
int guard_int(F&& f) noexcept {
  int result = -1;
  core::ReadNoticeScope notices;
  try {
    result = f();
  } catch (...) {
    result = -1;
    translate_current_exception();
  }
  if (!notices.empty()) [[unlikely]]
    defer_read_notices(notices);
  if (t_warnings_deferred != 0 && t_cells_held == 0) [[unlikely]]
    if (!raise_deferred_warnings(result < 0)) result = -1;
  if (t_interrupt_kept) [[unlikely]] {
    raise_kept_interrupt(nullptr);
    return -1;
  }
  return result;
}

// Python type name of an object ("<failed to extract type name>" when unreadable).
std::string type_name(PyObject* o);
std::string qualified_type_name(PyObject* o);

Ref make_str(std::string_view s);
Ref make_float(double v);
Ref make_int(long long v);
Ref make_uint(unsigned long long v);
Ref make_bool(bool v);

}  // namespace sylo::py
