// The compiled part of the korvex Python package: actives, recordings, the drivers on numpy arrays
// and the exceptions. The pure-Python part (korvex/__init__.py) adds elementwise forms of the
// functions and korvex.Function on top.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "korvex/korvex.h"

namespace py = pybind11;

namespace {

using korvex::adouble;
using korvex::adub;
using korvex::badouble;

// ---------------------------------------------------------------------------------------------
// Exceptions

struct Exceptions {
    // The members are plain pointers that each own one reference and are not released by this
    // struct. Owning pybind11 objects at namespace scope would drop their references in static
    // destructors, which run after the interpreter may already be gone. They stay null until
    // define_exceptions has run, so code that raises through them must not run before it.
    PyObject* error = nullptr;
    PyObject* tape_not_found = nullptr;
    PyObject* recording_error = nullptr;
    PyObject* dimension_error = nullptr;
    PyObject* sweep_order_error = nullptr;
    PyObject* argument_error = nullptr;
    PyObject* branch_changed = nullptr;
    PyObject* branch_warning = nullptr;
};
// Created once when the module is imported and kept for the life of the interpreter, as the module
// holds them too.
Exceptions exceptions;

// Creates one exception class and registers it in the module under its short name. The qualified
// name must contain a dot, because Python takes the part before the last dot as the class's
// module: "korvex.Error" shows up as Error of korvex, not of the compiled _korvex. The caller
// receives an owned reference and has to keep it; a failure leaves as the Python error already
// set.
PyObject* new_exception(py::module_& m, const char* name, const char* doc, py::tuple bases) {
    const std::string qualified = std::string("korvex.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
    if (type == nullptr) throw py::error_already_set();
    m.add_object(name, py::handle(type));  // the module's reference; ours is the one returned
    return type;
}

void define_exceptions(py::module_& m) {
    Exceptions& e = exceptions;
    // Error has to exist first, since its handle becomes the first base of each class in the table
    // below.
    e.error = new_exception(m, "Error", "Base of every exception that korvex raises.",
                            py::make_tuple(py::handle(PyExc_Exception)));
    // The subclasses of Error, one per error type of the library, each with the builtin
    // exception it also is, where numpy users would catch that one.
    const struct {
        // The address of the member in exceptions that receives the new class, so the loop can
        // fill the struct without a line for each field.
        PyObject** type;
        const char* name;
        // A second base class, or null for none. With PyExc_LookupError the bases are (Error,
        // LookupError), so both except korvex.Error and except LookupError catch a missing tape.
        PyObject* also;
        const char* doc;
    } kinds[] = {
        {&e.tape_not_found, "TapeNotFound", PyExc_LookupError,
         "A driver named a tape tag that holds no recorded tape."},
        {&e.recording_error, "RecordingError", nullptr,
         "Recording was started, ended or used in the wrong order (e.g. a recording already in "
         "progress in this thread, or independents marked outside their recording)."},
        {&e.dimension_error, "DimensionError", PyExc_ValueError,
         "An array's shape does not match the tape (numbers of independents or dependents)."},
        {&e.sweep_order_error, "SweepOrderError", nullptr,
         "A reverse sweep was asked for without the forward sweep it needs."},
        {&e.argument_error, "ArgumentError", PyExc_ValueError,
         "An argument is out of range (a tag, a degree, a size)."},
        {&e.branch_changed, "BranchChanged", nullptr,
         "A comparison recorded on the tape has another outcome at the point a driver evaluated "
         "it at: the tape describes another branch of the function there and must be recorded "
         "again at that point. Attributes: tag, changed (how many comparisons changed) and "
         "first_position (operations before the first of them, or None where the driver only "
         "counted them)."},
    };
    const py::handle error(e.error);
    for (const auto& kind : kinds) {
        *kind.type =
            new_exception(m, kind.name, kind.doc,
                          kind.also != nullptr ? py::make_tuple(error, py::handle(kind.also))
                                               : py::make_tuple(error));
    }
    // The warning derives from RuntimeWarning and not from Error. When a warnings filter turns it
    // into an exception, except korvex.Error therefore does not catch it.
    e.branch_warning = new_exception(
        m, "BranchWarning",
        "Issued instead of BranchChanged by a driver called with check_branches=False: the "
        "result describes the recorded branch, not necessarily the function at that point.",
        py::make_tuple(py::handle(PyExc_RuntimeWarning)));
}

// Sets the Python error but does not throw, because its two callers need different endings:
// translate_exceptions has to return with the error set, while check_branches throws
// error_already_set right after. The instance is built first so that the attributes can be
// attached to it; PyErr_SetObject takes its own reference, so the local object may go out of
// scope.
void raise_branch_changed(const std::string& message, short tag, int changed,
                          py::object first_position) {
    py::object instance = py::reinterpret_borrow<py::object>(exceptions.branch_changed)(message);
    instance.attr("tag") = tag;
    instance.attr("changed") = changed;
    instance.attr("first_position") = std::move(first_position);
    PyErr_SetObject(exceptions.branch_changed, instance.ptr());
}

// Turns a C++ exception of the library into the matching Python error. The specific handlers come
// before the one for korvex::error, which would otherwise take them all and lose the kind. An
// exception of another type is not caught here and leaves the function, which is how pybind11
// learns that it must ask the next translator. The same function serves the type slots through
// set_python_error.
void translate_exceptions(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const korvex::branch_changed& e) {
        raise_branch_changed(e.what(), e.tag(), e.changed(), py::int_(e.first_position()));
    } catch (const korvex::tape_not_found& e) {
        PyErr_SetString(exceptions.tape_not_found, e.what());
    } catch (const korvex::recording_error& e) {
        PyErr_SetString(exceptions.recording_error, e.what());
    } catch (const korvex::dimension_error& e) {
        PyErr_SetString(exceptions.dimension_error, e.what());
    } catch (const korvex::sweep_order_error& e) {
        PyErr_SetString(exceptions.sweep_order_error, e.what());
    } catch (const korvex::argument_error& e) {
        PyErr_SetString(exceptions.argument_error, e.what());
    } catch (const korvex::error& e) {
        PyErr_SetString(exceptions.error, e.what());
    }
}

// Needs the GIL, like all code that sets a Python error. The thrown error_already_set picks up the
// error set on the line before and carries it through C++ frames until pybind11 or guarded hands
// it back to the interpreter.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

std::string type_name(py::handle h) { return py::str(py::type::handle_of(h).attr("__name__")); }

// ---------------------------------------------------------------------------------------------
// Actives

PyTypeObject* adouble_type = nullptr;
// Owned references that are never dropped, filled in when the module is imported. as_number and
// as_doubles use them on each call that misses their fast paths, so they must be set before any
// active or driver is used.
PyObject* numpy_asarray = nullptr;
// numpy's scalar types that stand for real numbers; complex ones are not among them.
PyObject* numpy_real_scalars = nullptr;

// korvex.adouble: a Python object that holds a korvex::adouble in place. It is a type of the
// C API, not a pybind11 class: an operation then costs one allocation from Python's object
// allocator and a call through the type's number slot, without pybind11's argument dispatch or
// its registry of instances, which made recording several times slower.
struct PyActive {
    // The object header must stay the first member: the casts between PyObject* and PyActive*
    // depend on both having the same address. The adouble behind it is raw memory until new_active
    // constructs it, and destroy has to end its life by hand.
    PyObject_HEAD adouble value;
};

// Comparing the type pointer for equality is enough, with no search through base classes, because
// the type is created without the flag that permits subclassing. If subclasses were ever
// permitted, their instances would fail this test and be treated as foreign objects.
bool is_active(py::handle h) { return Py_TYPE(h.ptr()) == adouble_type; }

// An unchecked cast: the caller must already know that h is an active, either from is_active or
// because the interpreter called a slot or method of the type with it.
adouble& active(py::handle h) { return reinterpret_cast<PyActive*>(h.ptr())->value; }

// A new korvex.adouble constructed from value (an adub, an adouble or a double); null with the
// Python error set where the allocation fails.
template <typename T>
PyObject* new_active(const T& value) {
    // PyObject_New allocates the memory and fills in the header, but runs no C++ constructor,
    // hence the placement new below. Assigning to value instead would act on an adouble that was
    // never constructed.
    PyActive* object = PyObject_New(PyActive, adouble_type);
    if (object == nullptr) return nullptr;
    new (&object->value) adouble(value);
    return reinterpret_cast<PyObject*>(object);
}

// A real number other than an active: a Python float, int or bool, or a numpy real scalar.
bool as_number(py::handle h, double& value) {
    PyObject* o = h.ptr();
    // The cheapest and most frequent case is tested first; np.float64 lands here because it is a
    // subclass of Python's float.
    if (PyFloat_Check(o)) {  // np.float64 too
        value = PyFloat_AS_DOUBLE(o);
        return true;
    }
    // PyLong_Check also accepts bool, a subclass of int. The isinstance call covers the numpy
    // scalars that are neither, such as np.float32, np.int64 and np.bool_.
    if (PyLong_Check(o) || PyObject_IsInstance(o, numpy_real_scalars) == 1) {
        value = PyFloat_AsDouble(o);
        // -1.0 is both a legitimate value and the error return of PyFloat_AsDouble, so the error
        // indicator decides. The integer -1 passes, while 10**400 does not fit a double and leaves
        // as an OverflowError.
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return true;
    }
    // False means not a number at all and sets no error, so the operators can answer
    // NotImplemented and the named functions can raise their own TypeError.
    return false;
}

// The throwing form of new_active, for code that runs under guarded or in a function bound by
// pybind11. It steals the new reference, so the object is freed if a later step throws.
template <typename T>
py::object wrap(const T& result) {
    PyObject* object = new_active(result);
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}
// NotImplemented is returned like any other object, so it needs a reference of its own; borrowing
// takes that reference.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// a op other and other op a for an active a and an active or a number other; NotImplemented for
// anything else, so that numpy arrays and other types get their turn.
template <typename Op>
py::object binary(const adouble& a, py::handle other, Op op) {
    // Two actives are handled before any conversion is tried: an active is not a number to
    // as_number, which would answer false for it.
    if (is_active(other)) return wrap(op(a, active(other)));
    double c = 0;
    if (!as_number(other, c)) return not_implemented();
    return wrap(op(a, c));
}
template <typename Op>
py::object reflected(const adouble& a, py::handle other, Op op) {
    // Reached when the left operand is not an active, so other can be a number or something
    // foreign, and the operands go to op in their original order. For 2 - x this computes op(2.0,
    // x), which matters for the operators that do not commute.
    double c = 0;
    if (!as_number(other, c)) return not_implemented();
    return wrap(op(c, a));
}
template <typename Op>
py::object compare(const adouble& a, py::handle other, Op op) {
    // The result is a plain Python bool, not an active, so it can steer an if statement. For ==
    // and != with a foreign object the NotImplemented below lets Python fall back to identity: x
    // == "a" is False and raises nothing.
    if (is_active(other)) return py::bool_(op(a, active(other)));
    double c = 0;
    if (!as_number(other, c)) return not_implemented();
    return py::bool_(op(a, c));
}

using active_unary = adub (*)(const badouble&);
using plain_unary = double (*)(double);
// One row of the function table, which feeds both the methods of korvex.adouble and the functions
// of the scalar submodule. The two calls are plain function pointers, so the lambdas in the table
// must not capture anything.
struct Unary {
    const char* name;
    const char* numpy_name;  // the method numpy's ufunc calls on object arrays, if another
    active_unary on_active;
    plain_unary on_number;
};

// Stringizes NAME for Python and builds both calls from it. The unqualified NAME(a) finds the
// overload for actives through its argument's namespace, while std::NAME takes the double. On a
// plain number the C++ rules therefore apply: log(-1.0) gives nan where Python's math.log raises.
#define KORVEX_PY_UNARY(NAME, NUMPY_NAME)                                                    \
    Unary {                                                                                  \
#NAME, NUMPY_NAME,                                                                   \
            [](const badouble& a) { return NAME(a); }, [](double v) { return std::NAME(v); } \
    }
const Unary unary_functions[] = {
    KORVEX_PY_UNARY(exp, nullptr),     KORVEX_PY_UNARY(log, nullptr),
    KORVEX_PY_UNARY(sqrt, nullptr),    KORVEX_PY_UNARY(sin, nullptr),
    KORVEX_PY_UNARY(cos, nullptr),     KORVEX_PY_UNARY(tan, nullptr),
    KORVEX_PY_UNARY(asin, "arcsin"),   KORVEX_PY_UNARY(acos, "arccos"),
    KORVEX_PY_UNARY(atan, "arctan"),   KORVEX_PY_UNARY(sinh, nullptr),
    KORVEX_PY_UNARY(cosh, nullptr),    KORVEX_PY_UNARY(tanh, nullptr),
    KORVEX_PY_UNARY(asinh, "arcsinh"), KORVEX_PY_UNARY(acosh, "arccosh"),
    KORVEX_PY_UNARY(atanh, "arctanh"), KORVEX_PY_UNARY(log10, nullptr),
    KORVEX_PY_UNARY(log1p, nullptr),   KORVEX_PY_UNARY(expm1, nullptr),
    KORVEX_PY_UNARY(cbrt, nullptr),    KORVEX_PY_UNARY(erf, nullptr),
    KORVEX_PY_UNARY(erfc, nullptr),    KORVEX_PY_UNARY(floor, "__floor__"),
    KORVEX_PY_UNARY(ceil, "__ceil__"), KORVEX_PY_UNARY(fabs, nullptr),
    KORVEX_PY_UNARY(exp2, nullptr),    KORVEX_PY_UNARY(log2, nullptr),
};
#undef KORVEX_PY_UNARY

// The functions of two arguments, each with its forms for a number on either side.
struct Binary {
    // Three pointers for the mixes with at least one active, so that a number enters the operation
    // as a constant double and no active has to be made for it, and one for two plain numbers.
    const char* name;
    const char* numpy_name;
    adub (*both)(const badouble&, const badouble&);
    adub (*number_second)(const badouble&, double);
    adub (*number_first)(double, const badouble&);
    double (*numbers)(double, double);
};
#define KORVEX_PY_BINARY(NAME, NUMPY_NAME)                                            \
    Binary {                                                                          \
#NAME, NUMPY_NAME, [](const badouble& a, const badouble& b) { return NAME(a, b); }, \
            [](const badouble& a, double b) { return NAME(a, b); },                         \
            [](double a, const badouble& b) { return NAME(a, b); },                         \
            [](double a, double b) { return std::NAME(a, b); } \
    }
const Binary binary_functions[] = {
    KORVEX_PY_BINARY(atan2, "arctan2"), KORVEX_PY_BINARY(hypot, nullptr),
    KORVEX_PY_BINARY(pow, nullptr),     KORVEX_PY_BINARY(fmax, nullptr),
    KORVEX_PY_BINARY(fmin, nullptr),
};
#undef KORVEX_PY_BINARY

[[noreturn]] void not_a_scalar(const char* name, py::handle h) {
    raise(PyExc_TypeError, std::string("korvex.") + name +
                               ": expected a korvex.adouble or a real number, got " + type_name(h));
}

// Both arguments are checked and converted before anything is evaluated, so a bad second argument
// raises before any operation is carried out. Two plain numbers give a Python float and touch no
// tape.
py::object apply(const Binary& f, py::handle a, py::handle b) {
    double ca = 0, cb = 0;
    const bool a_active = is_active(a), b_active = is_active(b);
    if (!a_active && !as_number(a, ca)) not_a_scalar(f.name, a);
    if (!b_active && !as_number(b, cb)) not_a_scalar(f.name, b);
    if (a_active && b_active) return wrap(f.both(active(a), active(b)));
    if (a_active) return wrap(f.number_second(active(a), cb));
    if (b_active) return wrap(f.number_first(ca, active(b)));
    return py::float_(f.numbers(ca, cb));
}

// r = a where c > 0, else b, as korvex::condassign; a number c fixes the choice.
py::object condassign(py::handle c, py::handle a, py::handle b) {
    // A plain number c returns the chosen object itself, not a new active, and does not look at
    // the type of either choice. The test is c > 0, so 0, negative values and nan all select b.
    double cc = 0;
    if (!is_active(c)) {
        if (!as_number(c, cc)) not_a_scalar("condassign", c);
        return py::reinterpret_borrow<py::object>(cc > 0 ? a : b);
    }
    double ca = 0, cb = 0;
    const bool a_active = is_active(a), b_active = is_active(b);
    if (!a_active && !as_number(a, ca)) not_a_scalar("condassign", a);
    if (!b_active && !as_number(b, cb)) not_a_scalar("condassign", b);
    // The result starts as a default adouble because korvex::condassign writes into its first
    // argument. The four calls below differ just in whether each choice is passed as an active or
    // as a double; the condition is an active in all of them.
    adouble r;
    const badouble& condition = active(c);
    if (a_active && b_active) {
        korvex::condassign(r, condition, active(a), active(b));
    } else if (a_active) {
        korvex::condassign(r, condition, active(a), cb);
    } else if (b_active) {
        korvex::condassign(r, condition, ca, active(b));
    } else {
        korvex::condassign(r, condition, ca, cb);
    }
    return wrap(r);
}

// Sets the Python error for the C++ exception in flight, as pybind11 would for a bound function:
// the slots of korvex.adouble are called by the interpreter directly.
void set_python_error() {
    // Must be called from inside a catch block: the bare throw raises the current exception again
    // to sort it by type, and without one in flight it would end the program. The handlers go from
    // specific to general; bad_alloc is itself a std::exception, so it has to come before that
    // handler to become a MemoryError.
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const korvex::error&) {
        translate_exceptions(std::current_exception());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

// Runs the body of a slot and meets the C API's contract: a new reference on success, or null with
// the Python error set. It is noexcept because the interpreter's C code above cannot handle a C++
// exception. release gives the object's reference to the interpreter; returning ptr alone would
// let the temporary free the result.
template <typename F>
PyObject* guarded(F f) noexcept {
    try {
        return f().release().ptr();
    } catch (...) {
        set_python_error();
        return nullptr;
    }
}

// The operators are types without state, so that they can be template arguments of number_slot. A
// slot is a bare function pointer and has no place for a captured lambda. The templated call
// covers active with active, active with double and double with active.
struct Add {
    template <typename A, typename B>
    adub operator()(const A& a, const B& b) const {
        return a + b;
    }
};
struct Subtract {
    template <typename A, typename B>
    adub operator()(const A& a, const B& b) const {
        return a - b;
    }
};
struct Multiply {
    template <typename A, typename B>
    adub operator()(const A& a, const B& b) const {
        return a * b;
    }
};
struct Divide {
    template <typename A, typename B>
    adub operator()(const A& a, const B& b) const {
        return a / b;
    }
};
struct Power {
    template <typename A, typename B>
    adub operator()(const A& a, const B& b) const {
        // The unqualified call finds korvex's pow through whichever argument is an active,
        // including the case of a number as base or as exponent.
        return pow(a, b);
    }
};

// A number slot: called for a op b where either is an active.
template <typename Op>
PyObject* number_slot(PyObject* a, PyObject* b) {
    // Python calls the same slot for x - 2 and 2 - x, with the operands in source order. If a is
    // not an active then b must be, which is why it can be cast without a test. With x - 2 the
    // first branch computes op(x, 2.0); with 2 - x the second computes op(2.0, x).
    return guarded(
        [&] { return is_active(a) ? binary(active(a), b, Op{}) : reflected(active(b), a, Op{}); });
}

PyObject* power_slot(PyObject* a, PyObject* b, PyObject* modulo) {
    // The ** operator passes None here. Three-argument pow may call this slot because of the
    // modulus alone, as in pow(2, 3, x), where neither a nor b is an active and the cast in
    // number_slot would read a foreign object.
    if (modulo != Py_None) Py_RETURN_NOTIMPLEMENTED;
    return number_slot<Power>(a, b);
}

PyObject* negative_slot(PyObject* a) {
    return guarded([&] { return wrap(-active(a)); });
}
PyObject* positive_slot(PyObject* a) {
    return guarded([&] { return wrap(+active(a)); });
}
PyObject* absolute_slot(PyObject* a) {
    return guarded([&] { return wrap(fabs(active(a))); });
}

// a != 0, recorded as a comparison, as for a float: `if x:` is a branch of the tape.
int bool_slot(PyObject* a) {
    // This slot returns an int and so cannot go through guarded: 1 or 0 is the truth value, and -1
    // with an error set reports a failure.
    try {
        return active(a) != 0.0 ? 1 : 0;
    } catch (...) {
        set_python_error();
        return -1;
    }
}

// Python calls this with the active first, the operator mirrored where it was on the right.
PyObject* compare_slot(PyObject* a, PyObject* b, int op) {
    // Each case passes its operator as a generic lambda, since compare calls it with either an
    // active or a double on the right. The default case is Py_NE, the one operator left of the six
    // that Python defines.
    return guarded([&] {
        const adouble& x = active(a);
        switch (op) {
            case Py_LT:
                return compare(x, b, [](const auto& u, const auto& v) { return u < v; });
            case Py_LE:
                return compare(x, b, [](const auto& u, const auto& v) { return u <= v; });
            case Py_GT:
                return compare(x, b, [](const auto& u, const auto& v) { return u > v; });
            case Py_GE:
                return compare(x, b, [](const auto& u, const auto& v) { return u >= v; });
            case Py_EQ:
                return compare(x, b, [](const auto& u, const auto& v) { return u == v; });
            default:
                return compare(x, b, [](const auto& u, const auto& v) { return u != v; });
        }
    });
}

PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    double value = 0.0;
    static const char* keywords[] = {"value", nullptr};
    // The format |d makes the argument optional and converts it as Python's float would. An active
    // is refused with a TypeError, because its type defines no conversion to float. The type
    // argument can be ignored, as the type has no subclasses.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|d:adouble", const_cast<char**>(keywords),
                                     &value)) {
        return nullptr;
    }
    return new_active(value);
}

void destroy(PyObject* self) {
    // The order matters: the type is read while the object still exists, the adouble is destroyed
    // before its memory is freed, and the reference to the type is dropped last, because tp_free
    // is looked up through it.
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<PyActive*>(self)->value.~adouble();
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyObject* represent(PyObject* self) {
    return guarded([&] {
        // The value is formatted by Python's own float repr, the shortest text that reads back as
        // the same double, so an active of 0.1 prints as adouble(0.1). Reading the value this way
        // records nothing.
        return py::str("adouble(" + std::string(py::repr(py::float_(active(self).getValue()))) +
                       ")");
    });
}

// The property table gives this getter no setter, so value is read-only from Python.
PyObject* get_value(PyObject* self, void*) { return PyFloat_FromDouble(active(self).getValue()); }

// The methods that numpy's ufuncs call on object arrays, and math.floor and math.ceil.
template <std::size_t I>
PyObject* unary_method(PyObject* self, PyObject*) {
    // The table index is a template parameter because a method entry holds a bare function pointer
    // with no data attached. Each function thus gets its own instance, and the entry it uses is
    // fixed at compile time.
    return guarded([&] { return wrap(unary_functions[I].on_active(active(self))); });
}
template <std::size_t I>
PyObject* binary_method(PyObject* self, PyObject* other) {
    // self is always an active here, but the other operand may be a number or a foreign object,
    // which apply accepts or refuses with a TypeError. Unlike the operators, these methods do not
    // answer NotImplemented.
    return guarded([&] { return apply(binary_functions[I], self, other); });
}

PyObject* conjugate(PyObject* self, PyObject*) {
    // The same object is returned, so no operation is carried out and the result keeps its
    // identity. It needs a new reference because the caller will release the one it receives.
    Py_INCREF(self);
    return self;
}

template <std::size_t... U, std::size_t... B>
std::vector<PyMethodDef> active_methods(std::index_sequence<U...>, std::index_sequence<B...>) {
    // The fold expressions below visit the tables index by index. A function whose numpy name
    // differs gets two entries for the same pointer, so asin is reachable as asin and as arcsin.
    // Names are stored as pointers, which is fine for the string literals in the tables.
    std::vector<PyMethodDef> methods;
    const auto add = [&methods](const char* name, PyCFunction method, int flags) {
        // A null name marks a function without a separate numpy name, or pow, and must be left
        // out: a null name inside the array would end the method table early.
        if (name != nullptr) methods.push_back({name, method, flags, nullptr});
    };
    (add(unary_functions[U].name, &unary_method<U>, METH_NOARGS), ...);
    (add(unary_functions[U].numpy_name, &unary_method<U>, METH_NOARGS), ...);
    // pow is the operator **; the others are methods, as numpy's arctan2 and hypot want them.
    (add(std::string(binary_functions[B].name) == "pow" ? nullptr : binary_functions[B].name,
         &binary_method<B>, METH_O),
     ...);
    (add(binary_functions[B].numpy_name, &binary_method<B>, METH_O), ...);
    // A real number is its own conjugate: np.var, np.vdot and numpy.linalg ask for it.
    methods.push_back({"conjugate", &conjugate, METH_NOARGS, nullptr});
    // Python reads the table up to an entry with a null name, so this must remain the last one
    // added.
    methods.push_back({nullptr, nullptr, 0, nullptr});
    return methods;
}

template <typename F>
void* slot(F* function) {
    // A PyType_Slot stores functions and data alike as void*. The template lets one helper take
    // the various slot signatures without a cast at each use.
    return reinterpret_cast<void*>(function);
}

void define_adouble(py::module_& m) {
    // The type keeps pointers into these for the life of the interpreter.
    static std::vector<PyMethodDef> methods =
        active_methods(std::make_index_sequence<std::size(unary_functions)>(),
                       std::make_index_sequence<std::size(binary_functions)>());
    // The null setter makes value read-only, and the entry of nulls ends the table.
    static PyGetSetDef properties[] = {
        {"value", &get_value, nullptr, "The value of this active.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static const char doc[] = R"doc(adouble(value=0.0)

An active real number. Inside a ``korvex.recording`` block, every operation on actives that
stem from ``rec.independent`` is recorded on the tape; an adouble made otherwise (``adouble(2.5)``,
or one left from an earlier recording) is a constant of the tape. Arithmetic and comparisons
work with floats, ints and numpy real scalars on either side; numpy ufuncs (``np.sin``,
``np.exp``, ...) and ``x @ A`` work on object arrays of actives. There is no conversion to
float, so that a value cannot silently lose its derivatives: read ``.value`` instead. Equal
actives need not be the same value on the tape, so they are not hashable.)doc";
    // The list ends at the entry with slot number 0. Defining the comparison slot also calls for a
    // decision on hashing; the hash slot states it outright, so hash(x) raises TypeError instead
    // of using the object's address.
    static PyType_Slot slots[] = {
        {Py_tp_new, slot(&construct)},
        {Py_tp_dealloc, slot(&destroy)},
        {Py_tp_repr, slot(&represent)},
        {Py_tp_richcompare, slot(&compare_slot)},
        {Py_tp_hash, slot(&PyObject_HashNotImplemented)},
        {Py_tp_methods, methods.data()},
        {Py_tp_getset, properties},
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_nb_add, slot(&number_slot<Add>)},
        {Py_nb_subtract, slot(&number_slot<Subtract>)},
        {Py_nb_multiply, slot(&number_slot<Multiply>)},
        {Py_nb_true_divide, slot(&number_slot<Divide>)},
        {Py_nb_power, slot(&power_slot)},
        {Py_nb_negative, slot(&negative_slot)},
        {Py_nb_positive, slot(&positive_slot)},
        {Py_nb_absolute, slot(&absolute_slot)},
        {Py_nb_bool, slot(&bool_slot)},
        {0, nullptr},
    };
    // The default flags leave out the one for subclassing, on which is_active relies, and the one
    // for garbage collection, which is not needed because an active holds no references to other
    // Python objects. The basic size covers the header and the embedded adouble.
    static PyType_Spec active_type = {"korvex.adouble", sizeof(PyActive), 0, Py_TPFLAGS_DEFAULT,
                                      slots};
    PyObject* type = PyType_FromSpec(&active_type);
    if (type == nullptr) throw py::error_already_set();
    // Must be set before the first active is made, since new_active allocates through this pointer
    // and is_active compares with it.
    adouble_type = reinterpret_cast<PyTypeObject*>(type);  // kept, as the module keeps it
    // Above numpy's scalars (-1e6), below its arrays (0): np.float64(2) * x then defers to this
    // type's slot at once instead of going through a 0-d object array (ten times slower), while
    // an array times an active stays numpy's elementwise object loop.
    if (PyObject_SetAttrString(type, "__array_priority__", py::float_(-100.0).ptr()) != 0) {
        throw py::error_already_set();
    }
    m.add_object("adouble", py::handle(type));
}

// Scalar forms of the functions, for korvex/__init__.py to make elementwise.
void define_scalar_functions(py::module_& scalar) {
    for (const Unary& f : unary_functions) {
        // The lambda keeps the address of the table row. f is a reference to that row, so the
        // address stays valid after the loop; the tables live as long as the program.
        const Unary* entry = &f;
        scalar.def(f.name, [entry](py::handle x) -> py::object {
            // An active goes to the recording overload and gives an active; a number goes to the
            // standard function and gives a Python float. Code that calls scalar.sin(x) thus works
            // the same with or without actives.
            if (is_active(x)) return wrap(entry->on_active(active(x)));
            double v = 0;
            if (!as_number(x, v)) not_a_scalar(entry->name, x);
            return py::float_(entry->on_number(v));
        });
    }
    for (const Binary& f : binary_functions) {
        const Binary* entry = &f;
        scalar.def(f.name, [entry](py::handle a, py::handle b) { return apply(*entry, a, b); });
    }
    scalar.def("condassign", &condassign);
}

// ---------------------------------------------------------------------------------------------
// Arguments of the drivers

short as_tag(const char* call, py::handle tag) {
    // Converts through the index protocol, so 3 and np.int64(3) are accepted and 3.0 is refused.
    // The error Python sets for a refusal is cleared and replaced by one that names the driver.
    PyObject* index = PyNumber_Index(tag.ptr());  // ints and numpy integers, not floats
    if (index == nullptr) {
        PyErr_Clear();
        raise(PyExc_TypeError,
              std::string(call) + ": the tag must be an integer, got " + type_name(tag));
    }
    int overflow = 0;
    // When the integer does not fit a long long the function returns -1 and reports it through
    // overflow. -1 is itself a valid tag, so the range test alone would let 2**70 through as tag
    // -1. The range test then stops values such as 70000, which a cast to a 16-bit short would
    // turn into 4464.
    const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    // Released before the range check, so that neither way out of the function leaks it; the
    // message below uses the caller's object instead.
    Py_DECREF(index);
    if (overflow != 0 || value < std::numeric_limits<short>::min() ||
        value > std::numeric_limits<short>::max()) {
        raise(exceptions.argument_error,
              std::string(call) + ": tag " + std::string(py::str(tag)) +
                  " is out of range; tags are integers from -32768 to 32767");
    }
    return static_cast<short>(value);
}

using darray = py::array_t<double, py::array::c_style>;

std::string shape_text(const py::array& a) {
    std::string text = "(";
    // Writes the shape as Python prints a tuple. One dimension of 3 gives (3,) with the trailing
    // comma, 2 by 3 gives (2, 3), and a zero-dimensional array gives ().
    for (py::ssize_t k = 0; k < a.ndim(); ++k) {
        text += std::to_string(a.shape(k));
        if (a.ndim() == 1 || k + 1 < a.ndim()) text += ",";
        if (k + 1 < a.ndim()) text += " ";
    }
    return text + ")";
}

// obj as a C-contiguous float64 array (a copy where it is not one already) of the given number of
// dimensions. Real dtypes convert, as numpy converts them; complex, text, dates and objects that
// are not numbers are refused with a TypeError.
darray as_doubles(const char* call, const char* name, py::handle obj, int ndim) {
    py::array array;
    // An array that already is float64 and C-contiguous is used as it is, without a copy, so the
    // drivers read the caller's own memory. Whatever else comes in goes through numpy.asarray
    // first, which also turns lists and tuples into arrays.
    if (darray::check_(obj)) {
        array = py::reinterpret_borrow<py::array>(obj);
    } else {
        array = py::reinterpret_borrow<py::object>(numpy_asarray)(obj);
        const char kind = array.dtype().kind();
        // The dtype is checked before the conversion because numpy would convert some of the
        // refused kinds: casting complex values to float64 drops their imaginary parts. The
        // accepted kinds are floats, signed and unsigned integers, bools and objects.
        if (!(kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b' || kind == 'O')) {
            raise(PyExc_TypeError, std::string(call) + ": " + name +
                                       " must hold real numbers, got an array of dtype " +
                                       std::string(py::str(array.dtype())));
        }
        if (kind == 'O') {
            try {
                // Object arrays are converted element by element, as float() would do it. An array
                // of actives fails here, because they have no conversion to float, and the user
                // sees a TypeError naming the argument and not a result without derivatives.
                array = array.attr("astype")(py::dtype::of<double>());
            } catch (py::error_already_set& e) {
                raise(PyExc_TypeError, std::string(call) + ": " + name +
                                           " must hold real numbers (" + e.what() + ")");
            }
        }
        // Makes the array contiguous and float64, copying where needed. On failure ensure clears
        // the Python error and returns an empty handle, hence the test that follows.
        array = darray::ensure(array);
        if (!array) {
            raise(PyExc_TypeError,
                  std::string(call) + ": " + name + " cannot be converted to an array of float64");
        }
    }
    // The number of dimensions is checked and never adjusted: a matrix of shape (1, 3) passed
    // where a vector is due raises DimensionError instead of being flattened. The length checks
    // elsewhere read shape(0) and shape(1) and depend on this.
    if (array.ndim() != ndim) {
        raise(exceptions.dimension_error,
              std::string(call) + ": " + name + " must have " + std::to_string(ndim) +
                  " dimension" + (ndim == 1 ? "" : "s") + ", got shape " + shape_text(array));
    }
    // Hands the reference over to the typed array without converting again; the steps above have
    // established the dtype and the layout that the cast assumes.
    return py::reinterpret_steal<darray>(array.release());
}

void check_length(const char* call, const char* name, const darray& a, std::size_t expected,
                  short tag, const char* what) {
    // Reads the first dimension, so the array must have passed as_doubles with one dimension. For
    // a vector of 2 against a tape with 3 independents the message reads: x has shape (2,); tape 1
    // has 3 independents, so it must have shape (3,).
    if (static_cast<std::size_t>(a.shape(0)) != expected) {
        raise(exceptions.dimension_error,
              std::string(call) + ": " + name + " has shape " + shape_text(a) + "; tape " +
                  std::to_string(tag) + " has " + std::to_string(expected) + " " + what +
                  ", so it must have shape (" + std::to_string(expected) + ",)");
    }
}

int as_int(std::size_t v) { return static_cast<int>(v); }

// m is the number of dependents and n the number of independents, in the order in which the C++
// drivers take them.
struct TapeShape {
    int m;
    int n;
};
// The tape's shape, read for the driver call, which an unknown tag names.
TapeShape shape_of(const char* call, short tag) {
    std::size_t stats[korvex::stat_count];
    try {
        // An unknown tag is caught and thrown again with the name of the driver in front, and the
        // translator makes it korvex.TapeNotFound. Looking the shape up first means that the
        // result arrays can be allocated with the right size before the driver runs.
        korvex::tapestats(tag, stats);
    } catch (const korvex::tape_not_found&) {
        throw korvex::tape_not_found(std::string(call) + ": tape " + std::to_string(tag) +
                                     " has not been recorded");
    }
    return {as_int(stats[korvex::stat_dependents]), as_int(stats[korvex::stat_independents])};
}

// What every driver does with the number of changed comparisons it returns; the drivers at many
// points count the points with a changed comparison instead.
void check_branches(const char* call, short tag, int changed, bool raise_on_change,
                    bool counts_points) {
    // Needs the GIL, so run calls it after taking the lock back. With one changed comparison on
    // tape 3 the message begins "jacobian: 1 comparison recorded on tape 3 has another outcome";
    // for a driver at many points the count is worded as points, and the verb stays plural.
    if (changed == 0) return;
    const std::string message =
        std::string(call) + ": " +
        (counts_points ? "at " + std::to_string(changed) + " of the points, comparisons"
                       : std::to_string(changed) + " comparison" + (changed == 1 ? "" : "s")) +
        " recorded on tape " + std::to_string(tag) +
        (changed == 1 && !counts_points ? " has" : " have") +
        " another outcome, so the tape describes another branch of the function there; "
        "record it again there";
    if (raise_on_change) {
        // The position is None because the drivers return a count alone. The exception translated
        // from korvex::branch_changed is the one that carries a position.
        raise_branch_changed(message +
                                 " (or pass check_branches=False to accept the result with "
                                 "a korvex.BranchWarning)",
                             tag, changed, py::none());
        throw py::error_already_set();
    }
    // A nonzero return means that a warnings filter turned the warning into an exception. It has
    // to be passed on, otherwise the driver would return a result with an error pending.
    if (PyErr_WarnEx(exceptions.branch_warning, message.c_str(), 2) != 0) {
        throw py::error_already_set();
    }
}

// Row pointers into a C-contiguous matrix, for the drivers' double** arguments.
template <typename T>
std::vector<T*> rows_of(T* data, py::ssize_t rows, py::ssize_t cols) {
    // Row i starts i * cols entries into the data. The pointers own nothing and are valid while
    // the array behind data lives. Zero rows give an empty vector.
    std::vector<T*> pointers(static_cast<std::size_t>(rows));
    for (py::ssize_t i = 0; i < rows; ++i) pointers[static_cast<std::size_t>(i)] = data + i * cols;
    return pointers;
}

// Copies the strict lower triangle of a square matrix onto its upper one.
void mirror_lower(darray& h) {
    const py::ssize_t n = h.shape(0);
    double* d = h.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        // Entry (i, j) with j < i is written to (j, i). For n = 3 the entry (2, 0) at offset 6 is
        // copied to (0, 2) at offset 2. The upper triangle is written without being read, so its
        // earlier contents do not matter, and the diagonal is left alone.
        for (py::ssize_t j = 0; j < i; ++j) d[j * n + i] = d[i * n + j];
    }
}

PyObject* coo_matrix_type = nullptr;

// A scipy.sparse.coo_matrix of shape (rows, cols) from coordinates; symmetric adds the mirror
// image of every entry off the diagonal.
py::object to_coo(const korvex::sparse_matrix& s, bool symmetric) {
    // scipy is imported by the first sparse result and the class is kept from then on, so the
    // other drivers work without scipy installed.
    if (coo_matrix_type == nullptr) {
        coo_matrix_type =
            py::object(py::module_::import("scipy.sparse").attr("coo_matrix")).release().ptr();
    }
    std::size_t count = s.value.size();
    // With symmetric set, s must hold a single triangle, and the count has to include the mirror
    // images before the arrays are allocated. The entries (0, 0), (1, 0) and (1, 1) give 3 + 1 =
    // 4.
    if (symmetric) {
        for (std::size_t k = 0; k < s.value.size(); ++k) count += s.row[k] != s.col[k];
    }
    py::array_t<double> value(static_cast<py::ssize_t>(count));
    py::array_t<int> row(static_cast<py::ssize_t>(count)), col(static_cast<py::ssize_t>(count));
    double* v = value.mutable_data();
    int* r = row.mutable_data();
    int* c = col.mutable_data();
    std::size_t at = 0;
    for (std::size_t k = 0; k < s.value.size(); ++k) {
        v[at] = s.value[k];
        r[at] = s.row[k];
        c[at++] = s.col[k];
        // Diagonal entries are not mirrored: a coo_matrix adds up entries with equal coordinates
        // when it is converted, so a diagonal stored twice would come out doubled.
        if (symmetric && s.row[k] != s.col[k]) {
            v[at] = s.value[k];
            r[at] = s.col[k];
            c[at++] = s.row[k];
        }
    }
    return py::reinterpret_borrow<py::object>(coo_matrix_type)(
        py::make_tuple(value, py::make_tuple(row, col)),
        py::arg("shape") = py::make_tuple(s.rows, s.cols));
}

// ---------------------------------------------------------------------------------------------
// Drivers

constexpr const char* branch_doc =
    "A recorded comparison with another outcome at x raises korvex.BranchChanged; with "
    "check_branches=False the result is returned with a korvex.BranchWarning.";

// One call of a driver: its name, the tape, the point x (shape (n,), or (n, d + 1) for taylor).
struct DriverCall {
    // The members are initialised in the order of their declaration, so a bad tag is reported
    // before a bad array. call is kept as a pointer for later messages and must outlive the
    // object, as the string literals passed here do. Whether x fits the tape is not checked yet;
    // shape or points_shape does that.
    DriverCall(const char* call, py::handle tag_arg, py::handle x_arg, const char* x_name = "x",
               int ndim = 1, bool at_points = false)
        : name(call),
          tag(as_tag(call, tag_arg)),
          x(as_doubles(call, x_name, x_arg, ndim)),
          points(at_points) {}

    int n() const { return static_cast<int>(x.shape(0)); }

    // The tape's shape, with x checked against it.
    TapeShape shape() const {
        const TapeShape s = shape_of(name, tag);
        check_length(name, "x", x, static_cast<std::size_t>(s.n), tag, "independents");
        return s;
    }

    // For the second vector of a driver. expected is the length that the tape, or x, prescribes,
    // and what completes the message that names it.
    darray argument(const char* arg_name, py::handle arg, std::size_t expected,
                    const char* what) const {
        darray a = as_doubles(name, arg_name, arg, 1);
        check_length(name, arg_name, a, expected, tag, what);
        return a;
    }

    // Runs driver() (which returns the count of changed comparisons) without the GIL, then
    // raises or warns as check_branches says.
    template <typename Driver>
    void run(bool raise_on_change, Driver driver) const {
        int changed = 0;
        {
            // The inner block ends the release before check_branches runs, since that touches
            // Python. If the driver throws, leaving the block takes the GIL back as well, so the
            // exception reaches its translator with the lock held. Inside driver() no Python
            // object may be created and no reference count changed; the wrappers pass it raw
            // pointers into arrays that stay alive meanwhile.
            py::gil_scoped_release released;
            changed = driver();
        }
        check_branches(name, tag, changed, raise_on_change, points);
    }

    // A full symmetric n x n matrix whose lower triangle driver(rows) fills.
    template <typename Driver>
    darray symmetric(bool raise_on_change, py::ssize_t size, Driver driver) const {
        // The new array is not initialised. The driver writes the lower triangle and mirror_lower
        // the rest, both without the GIL since they work on raw memory, and the array is returned
        // once the branch check has passed.
        darray h({size, size});
        run(raise_on_change, [&] {
            const std::vector<double*> rows = rows_of(h.mutable_data(), size, size);
            const int changed = driver(rows.data());
            mirror_lower(h);
            return changed;
        });
        return h;
    }

    const char* name;
    short tag;
    darray x;
    bool points;  // X holds points in its rows, and the driver counts points, not comparisons
};

py::array_t<double> function(py::handle tag_arg, py::handle x_arg, bool keep, bool branches) {
    const DriverCall call("function", tag_arg, x_arg);
    const TapeShape shape = call.shape();
    darray y(shape.m);
    call.run(branches, [&] {
        // The fourth argument asks the forward sweep to keep what a later reverse sweep needs, 1
        // for a first-order one. The order of calls is therefore function with keep=True, then
        // reverse, in the same thread.
        return korvex::forward(call.tag, shape.m, shape.n, keep ? 1 : 0, call.x.data(),
                               y.mutable_data());
    });
    // The move hands the reference to the returned array type, which differs from darray in its
    // flags, so the data is not copied.
    return std::move(y);
}

py::array_t<double> reverse(py::handle tag_arg, py::handle u_arg) {
    // u stands where the point stands in the other drivers: there is no point here.
    const DriverCall call("reverse", tag_arg, u_arg, "u");
    const TapeShape shape = shape_of("reverse", call.tag);
    // The vector has one weight per dependent, so it is checked against m and the result has n
    // entries, the other way round from a forward driver. DriverCall::shape would compare it with
    // n, which is why the two checks are made by hand here.
    check_length("reverse", "u", call.x, static_cast<std::size_t>(shape.m), call.tag, "dependents");
    darray z(shape.n);
    call.run(true, [&] {
        return korvex::reverse(call.tag, shape.m, shape.n, 0, call.x.data(), z.mutable_data());
    });
    return std::move(z);
}

py::array_t<double> gradient(py::handle tag_arg, py::handle x_arg, bool branches) {
    const DriverCall call("gradient", tag_arg, x_arg);
    // n is taken from the length of x, both for the result and for the driver; unlike jacobian,
    // this wrapper does not look up the shape of the tape first.
    darray g(call.n());
    call.run(branches,
             [&] { return korvex::gradient(call.tag, call.n(), call.x.data(), g.mutable_data()); });
    return std::move(g);
}

py::array_t<double> jacobian(py::handle tag_arg, py::handle x_arg, bool branches) {
    const DriverCall call("jacobian", tag_arg, x_arg);
    const TapeShape shape = call.shape();
    darray j({shape.m, shape.n});
    call.run(branches, [&] {
        // The row pointers lead into the numpy array itself, so the driver writes its rows
        // straight into the result. They are built inside the callback because they are needed
        // just for the call.
        const std::vector<double*> rows = rows_of(j.mutable_data(), shape.m, shape.n);
        return korvex::jacobian(call.tag, shape.m, shape.n, call.x.data(), rows.data());
    });
    return std::move(j);
}

py::array_t<double> hessian(py::handle tag_arg, py::handle x_arg, bool branches) {
    const DriverCall call("hessian", tag_arg, x_arg);
    return call.symmetric(branches, call.n(), [&](double* const* rows) {
        return korvex::hessian(call.tag, call.n(), call.x.data(), rows);
    });
}

py::array_t<double> hess_vec(py::handle tag_arg, py::handle x_arg, py::handle v_arg,
                             bool branches) {
    const DriverCall call("hess_vec", tag_arg, x_arg);
    // The expected length comes from x and not from the tape, which is what the wording of the
    // message says: with x of length 3, v must have shape (3,).
    const darray v =
        call.argument("v", v_arg, static_cast<std::size_t>(call.n()), "independents as x has");
    darray hv(call.n());
    call.run(branches, [&] {
        return korvex::hess_vec(call.tag, call.n(), call.x.data(), v.data(), hv.mutable_data());
    });
    return std::move(hv);
}

py::array_t<double> lagrange_hessian(py::handle tag_arg, py::handle x_arg, py::handle w_arg,
                                     bool branches) {
    const DriverCall call("lagrange_hessian", tag_arg, x_arg);
    const TapeShape shape = call.shape();
    const darray w = call.argument("w", w_arg, static_cast<std::size_t>(shape.m), "dependents");
    // The shape is needed before the sweep because w is checked against m, while the matrix has
    // the size n by n.
    return call.symmetric(branches, shape.n, [&](double* const* rows) {
        return korvex::lagrange_hessian(call.tag, shape.m, shape.n, call.x.data(), w.data(), rows);
    });
}

py::object sparse_jacobian(py::handle tag_arg, py::handle x_arg, bool branches) {
    const DriverCall call("sparse_jacobian", tag_arg, x_arg);
    const TapeShape shape = call.shape();
    korvex::sparse_matrix j;
    // The driver fills a C++ structure while the GIL is released. The Python matrix is built
    // afterwards, when the lock is held again and the branch check has passed.
    call.run(branches,
             [&] { return korvex::sparse_jac(call.tag, shape.m, shape.n, call.x.data(), j); });
    return to_coo(j, false);
}

py::object sparse_hessian(py::handle tag_arg, py::handle x_arg, bool branches) {
    const DriverCall call("sparse_hessian", tag_arg, x_arg);
    korvex::sparse_matrix h;
    call.run(branches, [&] { return korvex::sparse_hess(call.tag, call.n(), call.x.data(), h); });
    // The mirroring is asked for here because the driver delivers one triangle, whereas the matrix
    // given to Python is full.
    return to_coo(h, true);
}

// J v (jac_vec: a direction v of n entries in, m out) or u^T J (vec_jac: weights u of m in, n
// out); the two C++ drivers take the same arguments.
using jacobian_product_driver = int (*)(short, int, int, const double*, const double*, double*);
py::array_t<double> jacobian_product(const char* name, jacobian_product_driver driver, bool weights,
                                     py::handle tag_arg, py::handle x_arg, py::handle vector_arg,
                                     bool branches) {
    // The flag weights swaps the two lengths. On a tape with m = 2 and n = 3, jac_vec takes a v of
    // 3 entries and returns 2, and vec_jac takes a u of 2 entries and returns 3. The name of the
    // argument in error messages follows the same flag.
    const DriverCall call(name, tag_arg, x_arg);
    const TapeShape shape = call.shape();
    const darray vector = call.argument(weights ? "u" : "v", vector_arg,
                                        static_cast<std::size_t>(weights ? shape.m : shape.n),
                                        weights ? "dependents" : "independents");
    darray result(weights ? shape.n : shape.m);
    call.run(branches, [&] {
        return driver(call.tag, shape.m, shape.n, call.x.data(), vector.data(),
                      result.mutable_data());
    });
    return std::move(result);
}

py::array_t<double> jac_vec(py::handle tag_arg, py::handle x_arg, py::handle v_arg, bool branches) {
    return jacobian_product("jac_vec", &korvex::jac_vec, false, tag_arg, x_arg, v_arg, branches);
}

py::array_t<double> vec_jac(py::handle tag_arg, py::handle x_arg, py::handle u_arg, bool branches) {
    return jacobian_product("vec_jac", &korvex::vec_jac, true, tag_arg, x_arg, u_arg, branches);
}

py::array_t<double> lagrange_hess_vec(py::handle tag_arg, py::handle x_arg, py::handle w_arg,
                                      py::handle v_arg, bool branches) {
    const DriverCall call("lagrange_hess_vec", tag_arg, x_arg);
    const TapeShape shape = call.shape();
    // w and v are checked in turn against different sides of the tape: w has one weight per
    // dependent, v one component per independent. On a tape where m equals n, swapping the two
    // would pass both checks.
    const darray w = call.argument("w", w_arg, static_cast<std::size_t>(shape.m), "dependents");
    const darray v = call.argument("v", v_arg, static_cast<std::size_t>(shape.n), "independents");
    darray hv(shape.n);
    call.run(branches, [&] {
        return korvex::lagrange_hess_vec(call.tag, shape.m, shape.n, call.x.data(), w.data(),
                                         v.data(), hv.mutable_data());
    });
    return std::move(hv);
}

py::object sparse_lagrange_hessian(py::handle tag_arg, py::handle x_arg, py::handle w_arg,
                                   bool branches) {
    const DriverCall call("sparse_lagrange_hessian", tag_arg, x_arg);
    const TapeShape shape = call.shape();
    const darray w = call.argument("w", w_arg, static_cast<std::size_t>(shape.m), "dependents");
    korvex::sparse_matrix h;
    call.run(branches, [&] {
        return korvex::sparse_lagrange_hessian(call.tag, shape.m, shape.n, call.x.data(), w.data(),
                                               h);
    });
    return to_coo(h, true);
}

// The tape's shape, with X (P points of n inputs, shape (P, n)) checked against it.
TapeShape points_shape(const DriverCall& call) {
    // The second dimension is compared, as the points are the rows. The number of points is free,
    // and a mismatch is reported before any result is allocated.
    const TapeShape shape = shape_of(call.name, call.tag);
    if (call.x.shape(1) != shape.n) {
        raise(exceptions.dimension_error,
              std::string(call.name) + ": X has shape " + shape_text(call.x) + "; tape " +
                  std::to_string(call.tag) + " has " + std::to_string(shape.n) +
                  " independents, so X must have shape (P, " + std::to_string(shape.n) +
                  ") for P points");
    }
    return shape;
}

// A result of one row of width entries per point, which driver(inputs, rows) fills from the rows
// of X.
template <typename Driver>
py::array_t<double> row_per_point(const DriverCall& call, bool branches, int width, Driver driver) {
    const py::ssize_t points = call.x.shape(0);
    // One contiguous block holds the rows of all points, and the driver receives a pointer to each
    // row on both sides. width is m for function values and n for gradients. X must already have
    // passed points_shape, since its second dimension is used as the row length here.
    darray result({points, static_cast<py::ssize_t>(width)});
    call.run(branches, [&] {
        const std::vector<const double*> in = rows_of(call.x.data(), points, call.x.shape(1));
        const std::vector<double*> out = rows_of(result.mutable_data(), points, width);
        return driver(static_cast<int>(points), in.data(), out.data());
    });
    return std::move(result);
}

py::array_t<double> function_points(py::handle tag_arg, py::handle x_arg, bool branches) {
    // The last argument marks the call as one at many points, so check_branches words its message
    // in points instead of comparisons.
    const DriverCall call("function_points", tag_arg, x_arg, "X", 2, true);
    const TapeShape shape = points_shape(call);
    return row_per_point(call, branches, shape.m, [&](int points, auto in, auto out) {
        return korvex::forward_points(call.tag, shape.m, shape.n, points, in, out);
    });
}

py::array_t<double> gradient_points(py::handle tag_arg, py::handle x_arg, bool branches) {
    const DriverCall call("gradient_points", tag_arg, x_arg, "X", 2, true);
    const TapeShape shape = points_shape(call);
    return row_per_point(call, branches, shape.n, [&](int points, auto in, auto out) {
        return korvex::gradient_points(call.tag, shape.n, points, in, out);
    });
}

py::array_t<double> jacobian_points(py::handle tag_arg, py::handle x_arg, bool branches) {
    const DriverCall call("jacobian_points", tag_arg, x_arg, "X", 2, true);
    const TapeShape shape = points_shape(call);
    const py::ssize_t points = call.x.shape(0);
    darray j({points, static_cast<py::ssize_t>(shape.m), static_cast<py::ssize_t>(shape.n)});
    call.run(branches, [&] {
        const std::vector<const double*> in = rows_of(call.x.data(), points, shape.n);
        // Row i of table p starts at (p m + i) n.
        const std::vector<double*> rows = rows_of(j.mutable_data(), points * shape.m, shape.n);
        // The driver wants one table of row pointers for each point, and each table is a stretch
        // of the shared list rows, so no pointers are copied. With m = 2 and n = 3, the table of
        // point 1 starts at rows[2], whose data begins at entry 6. rows must stay alive and
        // unchanged while the tables are in use.
        std::vector<double* const*> tables(static_cast<std::size_t>(points));
        for (py::ssize_t p = 0; p < points; ++p) {
            tables[static_cast<std::size_t>(p)] = rows.data() + p * shape.m;
        }
        return korvex::jacobian_points(call.tag, shape.m, shape.n, static_cast<int>(points),
                                       in.data(), tables.data());
    });
    return std::move(j);
}

py::array_t<double> taylor(py::handle tag_arg, py::handle x_arg, bool branches) {
    // X has two dimensions here as well, but its rows are inputs and not points. The flag for
    // points is left at its default, so a changed count is reported as comparisons.
    const DriverCall call("taylor", tag_arg, x_arg, "X", 2);
    const darray& x = call.x;
    const TapeShape shape = shape_of("taylor", call.tag);
    // The rows must match the independents, and at least one column is required, because the
    // degree is the number of columns less one and an empty row would give -1.
    if (x.shape(0) != shape.n || x.shape(1) == 0) {
        raise(exceptions.dimension_error,
              "taylor: X has shape " + shape_text(x) + "; tape " + std::to_string(call.tag) +
                  " has " + std::to_string(shape.n) + " independents, so X must have shape (" +
                  std::to_string(shape.n) + ", d + 1) for degree d >= 0");
    }
    const py::ssize_t width = x.shape(1);
    darray y({static_cast<py::ssize_t>(shape.m), width});
    call.run(branches, [&] {
        const std::vector<const double*> in = rows_of(x.data(), shape.n, width);
        const std::vector<double*> out = rows_of(y.mutable_data(), shape.m, width);
        // Three columns mean degree 2. This overload takes the degree and then the number of
        // derivatives to keep, which is 0 as no reverse sweep follows.
        return korvex::forward(call.tag, shape.m, shape.n, static_cast<int>(width - 1), 0,
                               in.data(), out.data());
    });
    return std::move(y);
}

py::dict tapestats(py::handle tag_arg) {
    const short tag = as_tag("tapestats", tag_arg);
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(tag, stats);
    // The position of a name is the index of its statistic in the library's array, so the order
    // must follow the library's stat_ constants. A statistic added there without a name here would
    // leave a null pointer at the end of the table.
    static const char* const names[korvex::stat_count] = {
        "independents", "dependents",          "max_live",           "operations",
        "locations",    "constants",           "operation_bytes",    "kept_value_bytes",
        "kept_degree",  "registers",           "register_map_bytes", "workspace_bytes",
        "comparisons",  "recorded_operations",
    };
    py::dict result;
    for (std::size_t k = 0; k < korvex::stat_count; ++k) result[names[k]] = stats[k];
    return result;
}

// ---------------------------------------------------------------------------------------------
// Recording

class Recording {
  public:
    // Checks the tag and stores the settings, but starts nothing. Recording begins in enter, so an
    // object that is created and never used in a with block leaves the tape alone.
    Recording(py::handle tag, bool keep) : tag_(as_tag("recording", tag)), keep_(keep) {}
    ~Recording() {
        // A recording left running by a block that never exited; only the thread that records it
        // sees it as its own.
        if (owned()) korvex::trace_abort();
    }

    Recording& enter() {
        // A nonzero epoch marks the object as used, and it is never set back to zero. One object
        // thus serves one block, even after that block has ended. If start_recording throws, the
        // epoch stays zero and the object can still be entered.
        if (epoch_ != 0) {
            raise(exceptions.recording_error,
                  "recording: this recording of tape " + std::to_string(tag_) +
                      " was entered already; make a new korvex.recording(tag) for each block");
        }
        epoch_ = korvex::detail::start_recording(tag_, keep_ ? 1 : 0,
                                                 korvex::detail::inline_recording_fingerprint());
        return *this;
    }

    bool exit(py::handle type, py::handle, py::handle) {
        // A recording that has already ended, or that belongs to another thread, is left alone.
        // Each return is false, which tells Python not to swallow an exception raised in the
        // block.
        if (!owned()) return false;
        // An exception type means that the block failed, so the recording is dropped and the tag
        // keeps the tape it had.
        if (!type.is_none()) {
            korvex::trace_abort();
            return false;
        }
        try {
            korvex::trace_off();
        } catch (...) {
            // The recording would stay in progress past the block; nothing can finish it now.
            korvex::trace_abort();
            // Throws the original failure of trace_off again, so the user sees why the tape could
            // not be finished.
            throw;
        }
        return false;
    }

    py::array independent(py::handle x0_arg) {
        check_owned("independent");
        // The whole input is converted before the first independent is marked, so a bad element
        // leaves the recording as it was.
        const darray x0 = as_doubles("recording.independent", "x0", x0_arg, 1);
        const py::ssize_t n = x0.shape(0);
        py::array result(py::dtype("O"), n);
        PyObject** items = static_cast<PyObject**>(result.mutable_data());
        for (py::ssize_t i = 0; i < n; ++i) {
            py::object item = wrap(0.0);
            // The active is created with a placeholder value; <<= then gives it the value and
            // marks it as the next independent. The order of the loop is therefore the numbering
            // of the independents.
            active(item) <<= x0.data()[i];
            // A new object array may hold None or null in its slots, and this release copes with
            // both. The slot then takes over the reference that release gives up. If an iteration
            // throws, item still owns its object and frees it.
            Py_XDECREF(items[i]);
            items[i] = item.release().ptr();
        }
        return result;
    }

    void dependent(py::handle y) {
        check_owned("dependent");
        // Single values are recognised before numpy is involved. The numpy scalars that this test
        // misses, such as np.float32, become zero-dimensional arrays below, and ravel turns those
        // into one element.
        if (is_active(y) || PyFloat_Check(y.ptr()) || PyLong_Check(y.ptr())) {
            mark(y);
            return;
        }
        const py::array values = py::reinterpret_borrow<py::object>(numpy_asarray)(y, "O");
        // The items are marked one at a time, so a value refused part way raises after those
        // before it have been marked. If the error leaves the with block, exit abandons the
        // recording as a whole.
        for (py::handle item : values.attr("ravel")()) mark(item);
    }

  private:
    bool owned() const {
        // The pointer shows the recording active in the calling thread, and its epoch tells
        // whether it is the one started by this object. Comparing the tag would not do: a later
        // recording of the same tag has the same tag but another epoch.
        const korvex::detail::Recording* r = korvex::detail::active_recording();
        return epoch_ != 0 && r != nullptr && r->epoch == epoch_;
    }
    void check_owned(const char* call) const {
        if (!owned()) {
            raise(exceptions.recording_error,
                  std::string("recording.") + call + ": tape " + std::to_string(tag_) +
                      " is not being recorded by this recording in this thread; call it inside "
                      "the `with korvex.recording(tag) as rec:` block, in the thread that "
                      "entered it");
        }
    }
    static void mark(py::handle item) {
        // The operator >>= marks a dependent and writes its value to a double, which is of no use
        // here.
        double ignored = 0;
        if (is_active(item)) {
            active(item) >>= ignored;
            return;
        }
        double v = 0;
        if (!as_number(item, v)) {
            raise(PyExc_TypeError,
                  "recording.dependent: expected korvex.adouble values or real numbers, got " +
                      type_name(item));
        }
        // A dependent that is a plain number still has to take its place in the order of the
        // dependents. It becomes a new active holding v, which is then marked like the others; its
        // derivatives are zero, since it does not depend on an independent.
        adouble constant(v);
        constant >>= ignored;
    }

    short tag_;
    bool keep_;
    std::uint64_t epoch_ = 0;
};

// Seconds per call of the C++ gradient driver on tape tag at x, over calls back to back with no
// Python in between: the reference that bench/python_bench.py sets korvex.gradient beside.
double time_gradient(py::handle tag_arg, py::handle x_arg, int calls) {
    const short tag = as_tag("time_gradient", tag_arg);
    const darray x = as_doubles("time_gradient", "x", x_arg, 1);
    // Besides ruling out a meaningless count, this keeps the division at the end away from zero.
    // All checks that may raise a Python error come before the GIL is released.
    if (calls < 1) raise(exceptions.argument_error, "time_gradient: calls must be at least 1");
    const int n = static_cast<int>(x.shape(0));
    std::vector<double> g(static_cast<std::size_t>(n));
    py::gil_scoped_release released;
    const auto start = std::chrono::steady_clock::now();
    // The return value is ignored, so a changed comparison gives neither an error nor a warning
    // here. The buffer is allocated once, before the clock starts, and each call overwrites it.
    for (int k = 0; k < calls; ++k) korvex::gradient(tag, n, x.data(), g.data());
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / calls;
}

}  // namespace

PYBIND11_MODULE(_korvex, m) {
    m.doc() = "The compiled core of korvex: actives, recordings, drivers and exceptions.";
    py::options options;
    // The setting holds while the options object lives, so it covers all the definitions up to the
    // end of this function.
    options.disable_function_signatures();  // each docstring starts with its own signature
    const py::module_ np = py::module_::import("numpy");
    // The order of the set-up matters. The numpy handles are needed by the conversions, the
    // exception classes must exist before the translator that raises them is registered, and the
    // adouble type must exist before a scalar function or a recording can create an active.
    // np.bool_ is listed by itself because it is not one of numpy's integers; np.floating leaves
    // the complex types out.
    numpy_real_scalars =
        py::make_tuple(np.attr("integer"), np.attr("floating"), np.attr("bool_")).release().ptr();
    numpy_asarray = py::object(np.attr("asarray")).release().ptr();
    define_exceptions(m);
    py::register_exception_translator(&translate_exceptions);
    define_adouble(m);
    py::module_ scalar = m.def_submodule("scalar", "Scalar forms of korvex's functions.");
    define_scalar_functions(scalar);

    m.attr("__version__") = korvex::library_version_string();

    py::class_<Recording>(m, "recording", R"doc(
recording(tag, keep=False)

Records the tape named tag in a with block (tags 0 to 32767 are the caller's; negative ones come
from korvex.reserve_tag):

    with korvex.recording(1) as rec:
        x = rec.independent([1.0, 2.0])   # 1-D object array of korvex.adouble
        rec.dependent(x[0] * korvex.sin(x[1]))

The tape replaces any earlier one of the same tag when the block ends. If the block raises, the
recording is abandoned: the tag keeps the tape it had before (or none). keep=True readies the tape
for a first-order reverse sweep at the recorded point. Each thread records its own tape.)doc")
        .def(py::init<py::handle, bool>(), py::arg("tag"), py::arg("keep") = false)
        .def("__enter__", &Recording::enter, py::return_value_policy::reference_internal)
        .def("__exit__", &Recording::exit)
        .def("independent", &Recording::independent, py::arg("x0"), R"doc(
independent(x0) -> ndarray of shape (n,), dtype object

Marks n new independents with the values x0 (a sequence or 1-D array of n reals), numbered after
those marked before on this tape, and returns them as korvex.adouble.)doc")
        .def("dependent", &Recording::dependent, py::arg("y"), R"doc(
dependent(y)

Marks y as the next dependent(s): an adouble or a real number, or a sequence or array of them
(taken in C order).)doc");

    // The argument names are shared by the definitions below. check = true does not change check:
    // it yields a new argument object with that default, which is why one const object can be used
    // again each time.
    const py::arg tag("tag"), x("x"), check("check_branches");
    const std::string branches = std::string("\n\n") + branch_doc;
    // The docstring is a temporary string that dies at the end of the statement, which is enough
    // because pybind11 copies the text while it defines the function. The arguments after kw_only
    // must be given by name.
    m.def("function", &function, tag, x, py::kw_only(), py::arg("keep") = false, check = true,
          ("function(tag, x, *, keep=False, check_branches=True) -> ndarray (m,)\n\nThe values "
           "of the m dependents of the tape at x, an array of shape (n,). keep=True readies "
           "korvex.reverse at x in this thread." +
           branches)
              .c_str());
    m.def("reverse", &reverse, tag, py::arg("u"), R"doc(
reverse(tag, u) -> ndarray (n,)

u^T F'(x) for weights u (shape (m,)), by a first-order reverse sweep at the point of the last
korvex.function(tag, x, keep=True) in this thread, or at the recorded point after
korvex.recording(tag, keep=True). Without either it raises korvex.SweepOrderError.)doc");
    m.def("gradient", &gradient, tag, x, py::kw_only(), check = true,
          ("gradient(tag, x, *, check_branches=True) -> ndarray (n,)\n\nThe gradient of the "
           "tape's only dependent at x, an array of shape (n,)." +
           branches)
              .c_str());
    m.def("jacobian", &jacobian, tag, x, py::kw_only(), check = true,
          ("jacobian(tag, x, *, check_branches=True) -> ndarray (m, n)\n\nThe Jacobian J[i, j] "
           "= dF_i/dx_j of the tape at x, an array of shape (n,)." +
           branches)
              .c_str());
    m.def("hessian", &hessian, tag, x, py::kw_only(), check = true,
          ("hessian(tag, x, *, check_branches=True) -> ndarray (n, n)\n\nThe Hessian of the "
           "tape's only dependent at x (shape (n,)), full and symmetric." +
           branches)
              .c_str());
    m.def("hess_vec", &hess_vec, tag, x, py::arg("v"), py::kw_only(), check = true,
          ("hess_vec(tag, x, v, *, check_branches=True) -> ndarray (n,)\n\nThe Hessian of the "
           "tape's only dependent at x (shape (n,)) times v (shape (n,))." +
           branches)
              .c_str());
    m.def("lagrange_hessian", &lagrange_hessian, tag, x, py::arg("w"), py::kw_only(), check = true,
          ("lagrange_hessian(tag, x, w, *, check_branches=True) -> ndarray (n, n)\n\nsum_i w[i] "
           "* Hessian(F_i) at x (shape (n,)) for weights w (shape (m,)), full and symmetric." +
           branches)
              .c_str());
    m.def("sparse_jacobian", &sparse_jacobian, tag, x, py::kw_only(), check = true,
          ("sparse_jacobian(tag, x, *, check_branches=True) -> scipy.sparse.coo_matrix (m, "
           "n)\n\nThe Jacobian at x (shape (n,)) on its structural pattern, evaluated with "
           "compressed directions (the pattern and its colouring are found by the first call "
           "and kept with the tape)." +
           branches)
              .c_str());
    m.def("sparse_hessian", &sparse_hessian, tag, x, py::kw_only(), check = true,
          ("sparse_hessian(tag, x, *, check_branches=True) -> scipy.sparse.coo_matrix (n, "
           "n)\n\nThe Hessian of the tape's only dependent at x (shape (n,)) on its structural "
           "pattern, full and symmetric (both triangles stored)." +
           branches)
              .c_str());
    m.def("jac_vec", &jac_vec, tag, x, py::arg("v"), py::kw_only(), check = true,
          ("jac_vec(tag, x, v, *, check_branches=True) -> ndarray (m,)\n\nJ v: the Jacobian at "
           "x (shape (n,)) times a direction v (shape (n,)), by one tangent sweep." +
           branches)
              .c_str());
    m.def("vec_jac", &vec_jac, tag, x, py::arg("u"), py::kw_only(), check = true,
          ("vec_jac(tag, x, u, *, check_branches=True) -> ndarray (n,)\n\nu^T J: weights u "
           "(shape (m,)) times the Jacobian at x (shape (n,)), by one reverse sweep." +
           branches)
              .c_str());
    m.def("lagrange_hess_vec", &lagrange_hess_vec, tag, x, py::arg("w"), py::arg("v"),
          py::kw_only(), check = true,
          ("lagrange_hess_vec(tag, x, w, v, *, check_branches=True) -> ndarray (n,)\n\n(sum_i "
           "w[i] * Hessian(F_i)) at x (shape (n,)) times v (shape (n,)), for weights w (shape "
           "(m,))." +
           branches)
              .c_str());
    m.def("sparse_lagrange_hessian", &sparse_lagrange_hessian, tag, x, py::arg("w"), py::kw_only(),
          check = true,
          ("sparse_lagrange_hessian(tag, x, w, *, check_branches=True) -> "
           "scipy.sparse.coo_matrix (n, n)\n\nsum_i w[i] * Hessian(F_i) at x (shape (n,)) for "
           "weights w (shape (m,)) on its structural pattern, full and symmetric: the Hessian "
           "of a Lagrangian for scipy's constrained solvers." +
           branches)
              .c_str());
    // Continues a sentence that each of the three definitions below begins, which is why the text
    // starts with a space.
    const std::string points_doc =
        " P points at once (X of shape (P, n)), bit for bit what the one-point driver gives at "
        "each row, in one sweep over the tape for a block of points. A point where a recorded "
        "comparison has another outcome raises korvex.BranchChanged (changed counts such "
        "points); with check_branches=False the result comes with a korvex.BranchWarning.";
    m.def("function_points", &function_points, tag, py::arg("X"), py::kw_only(), check = true,
          ("function_points(tag, X, *, check_branches=True) -> ndarray (P, m)\n\nThe function "
           "at" +
           points_doc)
              .c_str());
    m.def("gradient_points", &gradient_points, tag, py::arg("X"), py::kw_only(), check = true,
          ("gradient_points(tag, X, *, check_branches=True) -> ndarray (P, n)\n\nThe gradient "
           "of the tape's only dependent at" +
           points_doc)
              .c_str());
    m.def("jacobian_points", &jacobian_points, tag, py::arg("X"), py::kw_only(), check = true,
          ("jacobian_points(tag, X, *, check_branches=True) -> ndarray (P, m, n)\n\nThe "
           "Jacobian at" +
           points_doc)
              .c_str());
    m.def("taylor", &taylor, tag, py::arg("X"), py::kw_only(), check = true,
          ("taylor(tag, X, *, check_branches=True) -> ndarray (m, d + 1)\n\nTaylor forward "
           "sweep: X (shape (n, d + 1)) holds the coefficients x_0 .. x_d of each input's path "
           "x(t) = x_0 + x_1 t + ... + x_d t^d; row i of the result holds those of F_i(x(t))." +
           branches)
              .c_str());
    m.def("tapestats", &tapestats, tag, R"doc(
tapestats(tag) -> dict

Statistics of the tape: independents, dependents, operations (after trace_off fused some),
recorded_operations (before), locations, constants, comparisons, max_live, operation_bytes,
kept_value_bytes, kept_degree, registers, register_map_bytes, workspace_bytes.)doc");
    // The lambda takes a handle and converts it with as_tag, so tags get the same type and range
    // checks, with the function's name in the message, as in the drivers.
    m.def(
        "remove_tape",
        [](py::handle tag_arg) { korvex::remove_tape(as_tag("remove_tape", tag_arg)); }, tag,
        "remove_tape(tag)\n\nFrees the tape named tag; unknown tags are ignored.");
    m.def("_time_gradient", &time_gradient, tag, x, py::arg("calls"),
          "_time_gradient(tag, x, calls) -> seconds per call of the C++ gradient driver, for "
          "benchmarks.");
    m.def("reserve_tag", &korvex::reserve_tag, R"doc(
reserve_tag() -> int

Reserves a tag for a tape of the caller's own: a negative tag that no other reservation holds.
Negative tags are the library's: recording one that is not reserved raises RecordingError, so
tapes numbered by hand (0 and up) never collide with reserved ones. korvex.Function uses this.)doc");
    m.def(
        "release_tag",
        [](py::handle tag_arg) { korvex::release_tag(as_tag("release_tag", tag_arg)); }, tag, R"doc(
release_tag(tag)

Gives back a tag from reserve_tag and frees its tape. ArgumentError if it is not reserved,
RecordingError while a thread records it.)doc");
    m.def(
        "serialize_tape",
        [](py::handle tag_arg) {
            const std::vector<unsigned char> data =
                korvex::serialize_tape(as_tag("serialize_tape", tag_arg));
            // The length is passed explicitly, as the data is binary and may contain zero bytes.
            // Python receives its own copy, so the vector can go out of scope.
            return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
        },
        tag, R"doc(
serialize_tape(tag) -> bytes

The tape of tag in the format of tape files (docs/tape-format.md); deserialize_tape loads it,
in this process or another. korvex.Function pickles through it.)doc");
    m.def(
        "deserialize_tape",
        [](py::handle tag_arg, const py::bytes& data) {
            const short t = as_tag("deserialize_tape", tag_arg);
            // Copies the bytes object into a string that keeps its length, zero bytes included,
            // and stays alive for the call. The tag is converted first, so a bad tag is reported
            // before the data is looked at.
            const std::string bytes = data;
            korvex::deserialize_tape(t, reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size());
        },
        tag, py::arg("data"), R"doc(
deserialize_tape(tag, data)

Makes the tape in data (from serialize_tape) the tape of tag. The bytes are checked whole first:
damaged or foreign data raises korvex.Error naming the first problem, and tag keeps its tape.)doc");
}
