// Class type objects: built once per process from a constant description;
// instances own their payload and carry a borrow counter. No instance is
// bound to a thread: every call holds the interpreter lock (but for a TNG
// read's wait on its decoder, during which the object's cells stay taken),
// so any thread that holds it may use or release any object.
#pragma once
#include "binding/api_docs.hpp"
#include "binding/common.hpp"

#include <structmember.h>

#include <concepts>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sylo::py {

// Composes "Name(sig)\n--\n\n<doc>"; ValueError on a NUL byte anywhere.
std::string compose_class_doc(std::string_view class_name, std::string_view doc_text,
                              const char* text_signature);

// Constructor of classes without one.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*);

// Wraps a failed type build into RuntimeError "An error occurred while
// initializing class {}" with the build error as its cause.
void raise_class_init_error(const char* class_name);

// The module whose classes build_type makes, as their __module__ names it
// ("sylo_py._core"): set once, by the module's creation, before any class.
void set_class_module(const char* module_name);
const char* class_module();

// Builds the heap type "<module>.<name>".
PyTypeObject* build_type(const char* name, const std::string& doc, int basicsize, newfunc tp_new,
                         PyMethodDef* methods, PyGetSetDef* getset, destructor dealloc,
                         const std::vector<PyType_Slot>& extra_slots = {});

// Exclusive-use cell for payload parts that a call must own alone (a plan's
// state during a run, a trajectory's reader). A use that finds the cell
// taken while another thread waits with the interpreter lock released (a
// TNG read) waits for it; any other overlapping use is a fault. No Python
// runs while a cell is held (warn_user keeps its warnings until the call
// ends), so no other thread can come in between.
template <class T>
class UseCell {
 public:
  template <class... A>
  explicit UseCell(A&&... a) : value_(std::forward<A>(a)...) {}

  class Exclusive {
   public:
    explicit Exclusive(UseCell& c) : c_(&c) { ++t_cells_held; }
    Exclusive(Exclusive&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Exclusive(const Exclusive&) = delete;
    ~Exclusive() {
      if (!c_) return;
      c_->state_ = 0;
      --t_cells_held;
    }
    T& operator*() const { return c_->value_; }
    T* operator->() const { return &c_->value_; }

   private:
    UseCell* c_;
  };
  class Shared {
   public:
    explicit Shared(UseCell& c) : c_(&c) { ++t_cells_held; }
    Shared(Shared&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Shared(const Shared&) = delete;
    ~Shared() {
      if (!c_) return;
      --c_->state_;
      --t_cells_held;
    }
    const T& operator*() const { return c_->value_; }
    const T* operator->() const { return &c_->value_; }

   private:
    UseCell* c_;
  };

  Exclusive exclusive() {
    while (state_ != 0)
      if (!let_waiting_threads_run()) throw Panic("already borrowed");
    state_ = -1;
    return Exclusive(*this);
  }
  Shared shared() {
    while (state_ < 0)
      if (!let_waiting_threads_run()) throw Panic("already mutably borrowed");
    ++state_;
    return Shared(*this);
  }
  // Access without the use rule, for calls that cannot overlap another use.
  T& unguarded() { return value_; }
  // The value where no use holds it now, else null.
  T* if_free() { return state_ == 0 ? &value_ : nullptr; }

 private:
  T value_;
  long state_ = 0;
};

// Instance layout: header, what the instance keeps for pickling (NULL for
// most), payload, borrow counter, weak-reference list (used by classes that
// take weak references).
struct InstanceHead {
  PyObject_HEAD PyObject* kept;
};

template <class Payload>
struct Instance {
  PyObject_HEAD PyObject* kept;
  alignas(Payload) unsigned char storage[sizeof(Payload)];
  bool live;
  Py_ssize_t borrow;
  PyObject* weaklist;

  Payload& payload() { return *std::launder(reinterpret_cast<Payload*>(storage)); }
};

// Classes that name an engine plan take the surface every plan shares
// (constructor arguments kept, the run's backends, pickling, `split`) from
// the plan layer, which defines PlanSurface (plans/plan_surface.hpp).
template <class C>
struct PlanSurface;
template <class C>
concept PlanClassDescription = requires { typename C::Engine; };
// "PyRgPlan(<PySelection 'name CA' with 214 atoms>, mass_weighted=True)".
PyObject* plan_repr(PyObject* self);

// A class C provides:
//   using Payload = ...;
//   static constexpr const char* name;           // "PyRdfPlan"
//   static constexpr const char* signature;      // "(sel_a, ...)" or nullptr
//   static constexpr bool weak_referable;         // optional, false when absent
//   static PyMethodDef* methods();  static PyGetSetDef* getset();
//   static newfunc constructor();   // nullptr when it has none
template <class C>
struct ClassCells {
  static inline PyTypeObject* type = nullptr;
  static inline std::optional<std::string> doc;
};

template <class C>
const std::string& class_doc() {
  auto& cell = ClassCells<C>::doc;
  // The docs/api entry is a class's one docstring: a text of its own here
  // would be shadowed by it, or drift from it.
  static_assert(!requires { C::doc_text; }, "a class's docstring is its docs/api entry");
  if (!cell) {
    std::optional<std::string> body = api_doc_body(C::name);
    cell = compose_class_doc(C::name, body ? std::string_view(*body) : std::string_view(),
                             C::signature);
  }
  return *cell;
}

template <class C>
void release_instance(PyObject* self) noexcept;

template <class C>
constexpr bool weak_referable() {
  if constexpr (requires { C::weak_referable; })
    return C::weak_referable;
  else
    return false;
}

// The member entry that gives a class its weak-reference list.
template <class C>
PyMemberDef* weaklist_members() {
  static PyMemberDef m[] = {
      {"__weaklistoffset__", T_PYSSIZET,
       static_cast<Py_ssize_t>(offsetof(Instance<typename C::Payload>, weaklist)), READONLY,
       nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  return m;
}

// Type-object request: the cell, or a build on first request. Raises the
// RuntimeError of a failed class initialisation.
template <class C>
PyTypeObject* type_object() {
  auto& cell = ClassCells<C>::type;
  if (cell) return cell;
  try {
    const std::string& doc = class_doc<C>();
    newfunc ctor = C::constructor();
    PyMethodDef* methods = C::methods();
    if constexpr (PlanClassDescription<C>) PlanSurface<C>::shape(ctor, methods);
    attach_api_docs(C::name, methods);
    PyGetSetDef* getset = C::getset();
    attach_api_docs(C::name, getset);
    // Slots a class fills itself (tp_repr, tp_iter); a plan shows the class
    // and the arguments it keeps.
    std::vector<PyType_Slot> slots;
    if constexpr (PlanClassDescription<C>)
      slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&plan_repr)});
    if constexpr (requires { C::type_slots(slots); }) C::type_slots(slots);
    if constexpr (weak_referable<C>())
      slots.push_back({Py_tp_members, reinterpret_cast<void*>(weaklist_members<C>())});
    PyTypeObject* built = build_type(
        C::name, doc, static_cast<int>(sizeof(Instance<typename C::Payload>)),
        ctor ? ctor : &no_constructor, methods, getset, &release_instance<C>, slots);
    if constexpr (PlanClassDescription<C>) PlanSurface<C>::finish(built);
    cell = built;
  } catch (const PyErrSet&) {
    raise_class_init_error(C::name);
  }
  return cell;
}

// Type request from instance creation/use: a failure is printed and becomes a fault.
[[noreturn]] void type_request_fault(const char* class_name);

template <class C>
PyTypeObject* type_for_use() {
  try {
    return type_object<C>();
  } catch (const PyErrSet&) {
    type_request_fault(C::name);
  }
}

// New instance owning `payload`.
template <class C>
PyObject* create_instance(typename C::Payload&& payload, PyTypeObject* type = nullptr) {
  using P = typename C::Payload;
  if (!type) type = type_for_use<C>();
  allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (!alloc) alloc = PyType_GenericAlloc;
  PyObject* obj = alloc(type, 0);
  if (!obj) throw_pending();
  auto* inst = reinterpret_cast<Instance<P>*>(obj);
  new (inst->storage) P(std::move(payload));
  inst->kept = nullptr;
  inst->live = true;
  inst->borrow = 0;
  inst->weaklist = nullptr;
  return obj;
}

// One call's use of an instance; the borrow counter is raised while it lives.
template <class C>
class Use {
 public:
  using P = typename C::Payload;
  explicit Use(Instance<P>* i) : i_(i) { ++i_->borrow; }
  Use(Use&& o) noexcept : i_(std::exchange(o.i_, nullptr)) {}
  Use(const Use&) = delete;
  ~Use() {
    if (i_) --i_->borrow;
  }
  P& operator*() const { return i_->payload(); }
  P* operator->() const { return &i_->payload(); }
  PyObject* object() const { return reinterpret_cast<PyObject*>(i_); }

 private:
  Instance<P>* i_;
};

template <class C>
bool is_instance(PyObject* obj) {
  return PyObject_TypeCheck(obj, type_for_use<C>());
}

// Checks type, then raises the counter; a closed object is
// taken too (close, the context exit and the representation need it).
template <class C>
Use<C> use_instance_even_closed(PyObject* obj) {
  PyTypeObject* t = type_for_use<C>();
  if (!PyObject_TypeCheck(obj, t))
    throw_type_error(
        fmt::format("'{}' object cannot be converted to '{}'", qualified_type_name(obj), C::name));
  return Use<C>(reinterpret_cast<Instance<typename C::Payload>*>(obj));
}

// A payload that can be closed holds `closed_label`, the object as the
// refusal names it ("PyTrajectory 'md.xtc'"), set once it is closed.
template <class P>
concept ClosablePayload = requires(const P& p) {
  { *p.closed_label } -> std::convertible_to<const std::string&>;
};

// As use_instance_even_closed, refusing a closed object with ValueError.
template <class C>
Use<C> use_instance(PyObject* obj) {
  Use<C> u = use_instance_even_closed<C>(obj);
  if constexpr (ClosablePayload<typename C::Payload>)
    if (u->closed_label) throw_value_error(*u->closed_label + " is closed");
  return u;
}

// Hands RuntimeError(text) to sys.unraisablehook, keeping any exception
// already being raised. For failures in release routines, which never raise.
void report_unraisable_error(const std::string& text) noexcept;
// A UserWarning(text) from a release routine, which never raises: where
// warnings are errors it goes to sys.unraisablehook instead; where a cell
// is held it waits for the end of the call. Any exception already being
// raised is kept.
void report_release_warning(const std::string& text) noexcept;

template <class C>
void release_instance(PyObject* self) noexcept {
  using P = typename C::Payload;
  PyTypeObject* tp = Py_TYPE(self);
  auto* inst = reinterpret_cast<Instance<P>*>(self);
  try {
    if constexpr (weak_referable<C>())
      if (inst->weaklist) PyObject_ClearWeakRefs(self);
    if (inst->live) {
      inst->live = false;
      inst->payload().~P();
    }
    Py_CLEAR(inst->kept);
  } catch (...) {
    translate_current_exception();
    PyErr_WriteUnraisable(nullptr);
  }
  freefunc f = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  if (f)
    f(self);
  else
    PyObject_Free(self);
  Py_DECREF(tp);
}

}  // namespace sylo::py
