/*
 * Matches a Python call's positional and keyword arguments to a Params list and raises TypeError
 * in Python's own wording when they don't fit. Both constructors fill slots_ by position first,
 * then place each keyword by name, then check that every required slot is set. The order matters:
 * place_keyword takes an already filled slot as a duplicate. name_type_error and raise_too_long
 * put the argument's name in front of a failed conversion's message.
 */
#include "binding/args.hpp"

#include <vector>

#include <fmt/format.h>

namespace vesk::py {

namespace {

// With names a, b, c, one required and four given, this reads "takes from 1 to 3 positional
// arguments but 4 were given".
[[noreturn]] void too_many_positional(const Params& p, std::size_t given) {
    const char* verb = given == 1 ? "was" : "were";
    const std::size_t total = p.names().size();
    if (p.required() == total) {
        raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given", p.display(), total, given, verb));
    }
    raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", p.display(),
                                 p.required(), total, given, verb));
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string name_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // With exactly two names there is no comma, so ", and " only joins the last of three
            // or more.
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += fmt::format("'{}'", names[i]);
    }
    return out;
}

}  // namespace

Arguments::Arguments(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : params_(params) {
    const auto n = static_cast<std::size_t>(nargs);
    // Checking the count before storing keeps every write within slots_, since Params allows at
    // most MAX names.
    if (n > params_.names().size()) too_many_positional(params_, n);
    for (std::size_t i = 0; i < n; ++i) slots_[i] = PyRef::borrow(args[i]);
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_Size(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* name = PyTuple_GetItem(kwnames, k);
            if (name == nullptr) throw PyErrorSet{};
            // In a vector call the keyword values follow the nargs positional ones in the same
            // array, so the k-th keyword's value is at args[nargs + k].
            place_keyword(name, args[nargs + k]);
        }
    }
    check_required();
}

Arguments::Arguments(const Params& params, PyObject* args, PyObject* kwargs) : params_(params) {
    // A null tuple counts as no positional arguments.
    const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
    if (nargs < 0) throw PyErrorSet{};
    const auto n = static_cast<std::size_t>(nargs);
    if (n > params_.names().size()) too_many_positional(params_, n);
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyObject* v = PyTuple_GetItem(args, i);
        if (v == nullptr) throw PyErrorSet{};
        slots_[static_cast<std::size_t>(i)] = PyRef::borrow(v);
    }
    if (kwargs != nullptr) {
        // The items in the order given, held while they are placed.
        PyRef items = check(PyDict_Items(kwargs));
        const Py_ssize_t nkw = PyList_Size(items.get());
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* item = PyList_GetItem(items.get(), k);
            if (item == nullptr) throw PyErrorSet{};
            place_keyword(detail::tuple_item(item, 0), detail::tuple_item(item, 1));
        }
    }
    check_required();
}

void Arguments::place_keyword(PyObject* name, PyObject* value) {
    if (!PyUnicode_Check(name)) raise_type_error("keywords must be strings");
    const std::string key = str_of(name);
    const auto names = params_.names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (key == names[i]) {
            // The slot is already set, either by position or by an earlier keyword with the same
            // name.
            if (slots_[i]) {
                raise_type_error(fmt::format("{} got multiple values for argument '{}'", params_.display(), key));
            }
            slots_[i] = PyRef::borrow(value);
            return;
        }
    }
    raise_type_error(fmt::format("{} got an unexpected keyword argument '{}'", params_.display(), key));
}

void Arguments::check_required() const {
    std::vector<const char*> missing;
    // Only the first required() slots are checked; the later ones have defaults.
    for (std::size_t i = 0; i < params_.required(); ++i) {
        if (!slots_[i]) missing.push_back(params_.names()[i]);
    }
    if (missing.empty()) return;
    raise_type_error(fmt::format("{} missing {} required positional {}: {}", params_.display(), missing.size(),
                                 missing.size() == 1 ? "argument" : "arguments", name_list(missing)));
}

void Arguments::name_type_error(std::size_t i) const {
    std::string text;
    {
        TakenError error = take_error();
        // Any other exception is put back unchanged and the caller rethrows it.
        if (error.type.get() != PyExc_TypeError) {
            std::move(error).restore();
            return;
        }
        error.normalize();
        // Without a value, text stays empty and the message ends after "argument 'name': ".
        if (error.value) text = str_of(error.value.get());
    }
    const std::string message = fmt::format("argument '{}': {}", params_.names()[i], text);
    PyRef m = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (m) PyErr_SetObject(PyExc_TypeError, m.get());
}

void Arguments::raise_too_long(std::size_t i, const std::string& text) const {
    raise_value_error(fmt::format("argument '{}': {}", params_.names()[i], text));
}

}  // namespace vesk::py
