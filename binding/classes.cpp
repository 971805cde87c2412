/*
 * Exposes each record type to Python as an immutable class with read-only attributes. Each Spec
 * specialisation supplies a class's names, docstring, optional constructor and getter table;
 * make_class turns these into a heap type, and class_object caches it in slot<R> on first use. An
 * instance is a Box whose record pointer owns a heap copy of the record: wrap creates it,
 * record_of reads it back, dealloc frees it. Getters and constructors run inside guarded_call, so
 * a C++ failure reaches Python as a set exception with a null result.
 */
#include "binding/classes.hpp"

#include <fmt/format.h>

#include "binding/args.hpp"
#include "binding/call.hpp"

namespace vesk::py {

namespace {

// The object layout of every class: the header and the record it owns.
struct Box {
    // The header comes first, so a Box* and the instance's PyObject* share one address, which
    // every reinterpret_cast here relies on; the record pointer after it is owned by the object
    // and deleted in dealloc<R>.
    PyObject_HEAD
    void* record;
};

// Left undefined: the eight specialisations below are the only ones, so naming another record type
// in the templates fails to compile.
template <class R>
struct Spec;

// A function-local static gives each record type its own cell; class_object fills it once and
// nothing resets it.
template <class R>
PyObject*& slot() {
    static PyObject* type = nullptr;
    return type;
}

// Runs when the last reference goes. The record is deleted first, and deleting a null record does
// nothing. The type is read before the memory is freed and released only afterwards, because
// freeing goes through the type's own tp_free slot.
template <class R>
void dealloc(PyObject* self) {
    delete static_cast<R*>(reinterpret_cast<Box*>(self)->record);
    PyTypeObject* type = Py_TYPE(self);
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(type);  // instances of heap types hold their type
}

// Becomes tp_new for classes whose Spec names no constructor, so calling such a class from Python
// raises TypeError and its objects are made from C++ records through make_object.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

// Allocates an instance of `type` through its tp_alloc slot and moves the record into a new heap
// copy. A failed allocation has its Python error cleared and becomes InternalFailure naming the
// class. Constructors pass the type they were called on; make_object passes the cached class
// object.
template <class R>
PyRef wrap(PyTypeObject* type, R record) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyRef obj = PyRef::steal(alloc != nullptr ? alloc(type, 0) : nullptr);
    if (!obj) {
        PyErr_Clear();
        throw InternalFailure(fmt::format("cannot allocate an object of {}", Spec<R>::name));
    }
    // From here the object owns the record; record_of depends on this pointer being set before the
    // object is handed out.
    reinterpret_cast<Box*>(obj.get())->record = new R(std::move(record));
    return obj;
}

// The getter for one member, picked at compile time by the pointer-to-member Member. record_of
// checks the type on every read, and to_py builds a new value each time, so a list attribute
// returns a fresh list on each access.
template <class R, auto Member>
PyObject* get_field(PyObject* self, void*) noexcept {
    return guarded_call([&] { return to_py(record_of<R>(self).*Member); });
}

// No setter is given, so assigning the attribute raises and the field stays read-only; the
// attribute doc is empty.
#define VESK_FIELD(R, f) PyGetSetDef{#f, &get_field<R, &R::f>, nullptr, "", nullptr}
// The end marker the interpreter looks for in a getset table.
#define VESK_END_FIELDS PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr}

// ---- constructors

constexpr const char* intensity_data_names[] = {"index", "data"};
// The indexes passed to a.required in the constructor below follow the order of these names.
constexpr Params intensity_data_params("IntensityData.__new__", intensity_data_names, 2);

// tp_new of IntensityData. Each argument is converted by its kind, and a TypeError or
// OverflowError surfaces as the Python exception. The record is filled completely before wrap, so
// a half-built object is never visible.
PyObject* new_intensity_data(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded_call([&] {
        Arguments a(intensity_data_params, args, kwargs);
        IntensityData r;
        r.index = a.required<U64>(0);
        r.data = a.required<ListOf<U64>>(1);
        return wrap(type, std::move(r));
    });
}

constexpr const char* gt_correlation_result_names[] = {"lag_index", "g2_correlations"};
constexpr Params gt_correlation_result_params("GtCorrelationResult.__new__", gt_correlation_result_names, 2);

// Each g2_correlations item must be a 2-tuple of a Correlation instance, whose record is copied
// out, and a list of floats.
PyObject* new_gt_correlation_result(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded_call([&] {
        Arguments a(gt_correlation_result_params, args, kwargs);
        GtCorrelationResult r;
        r.lag_index = a.required<ListOf<I32>>(0);
        r.g2_correlations = a.required<ListOf<Tuple2<Instance<Correlation>, ListOf<F64>>>>(1);
        return wrap(type, std::move(r));
    });
}

constexpr const char* fcs_output_names[] = {
    "export_fcs", "export_intensity_tracing", "num_acquisitions", "correlations", "enabled_channels", "bin_width",
    "acquisition_time", "lag_index", "notes", "intensities_length", "g2_correlations"};
// Eleven names, matching both the count given to Params and the indexes 0 to 10 used in
// new_fcs_output.
constexpr Params fcs_output_params("PostProcessingFCSOutput.__new__", fcs_output_names, 11);

// correlations may hold at most MAX_CORRELATIONS pairs and enabled_channels at most
// MAX_CHANNEL_ENTRIES; a longer sequence that reports its length is refused before any item is
// read. bin_width and acquisition_time must fit in 32 bits: 4294967296, for example, raises
// OverflowError.
PyObject* new_fcs_output(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded_call([&] {
        using ChannelPair = Tuple2<U64, U64>;
        Arguments a(fcs_output_params, args, kwargs);
        PostProcessingFCSOutput r;
        r.export_fcs = a.required<Bool>(0);
        r.export_intensity_tracing = a.required<Bool>(1);
        r.num_acquisitions = a.required<U64>(2);
        r.correlations = a.required<CorrelationList>(3);
        r.enabled_channels = a.required<KeptChannelList<U64>>(4);
        r.bin_width = a.required<U32>(5);
        r.acquisition_time = a.required<U32>(6);
        r.lag_index = a.required<ListOf<I64>>(7);
        r.notes = a.required<Str>(8);
        r.intensities_length = a.required<U64>(9);
        r.g2_correlations = a.required<ListOf<Tuple2<ChannelPair, ListOf<ListOf<F64>>>>>(10);
        return wrap(type, std::move(r));
    });
}

// ---- the classes

template <>
struct Spec<IntensityTracingResult> {
    static constexpr const char* name = "IntensityTracingResult";
    // The interpreter takes the part before the last dot as __module__ and the rest as __name__,
    // so these classes report the builtins module.
    static constexpr const char* type_name = "builtins.IntensityTracingResult";
    static constexpr const char* doc = nullptr;
    // A null constructor makes make_class install no_constructor instead.
    static constexpr newfunc constructor = nullptr;
    // Non-const because the type slot takes a mutable PyGetSetDef pointer; static inline lets the
    // array be defined inside the specialisation.
    static inline PyGetSetDef fields[] = {
        VESK_FIELD(IntensityTracingResult, bin_file),
        VESK_FIELD(IntensityTracingResult, data_file),
        VESK_FIELD(IntensityTracingResult, time_tagger_file),
        VESK_END_FIELDS,
    };
};

template <>
struct Spec<SpectroscopyResult> {
    static constexpr const char* name = "SpectroscopyResult";
    static constexpr const char* type_name = "builtins.SpectroscopyResult";
    static constexpr const char* doc = nullptr;
    static constexpr newfunc constructor = nullptr;
    static inline PyGetSetDef fields[] = {
        VESK_FIELD(SpectroscopyResult, data_file),
        VESK_FIELD(SpectroscopyResult, bin_file),
        VESK_FIELD(SpectroscopyResult, time_tagger_file),
        VESK_END_FIELDS,
    };
};

template <>
struct Spec<IntensityData> {
    static constexpr const char* name = "IntensityData";
    static constexpr const char* type_name = "builtins.IntensityData";
    // A first line of the form name(signature) followed by a line of two dashes is the
    // interpreter's text-signature convention: it becomes __text_signature__ and is removed from
    // the visible docstring.
    static constexpr const char* doc = "IntensityData(index, data)\n--\n\n";
    static constexpr newfunc constructor = &new_intensity_data;
    static inline PyGetSetDef fields[] = {
        VESK_FIELD(IntensityData, index),
        VESK_FIELD(IntensityData, data),
        VESK_END_FIELDS,
    };
};

template <>
struct Spec<PostProcessingFCSInput> {
    static constexpr const char* name = "PostProcessingFCSInput";
    static constexpr const char* type_name = "builtins.PostProcessingFCSInput";
    static constexpr const char* doc = nullptr;
    static constexpr newfunc constructor = nullptr;
    static inline PyGetSetDef fields[] = {
        VESK_FIELD(PostProcessingFCSInput, correlations),
        VESK_FIELD(PostProcessingFCSInput, bin_width_us),
        VESK_FIELD(PostProcessingFCSInput, acquisition_time_us),
        VESK_FIELD(PostProcessingFCSInput, intensities),
        VESK_END_FIELDS,
    };
};

template <>
struct Spec<GtCorrelationResult> {
    static constexpr const char* name = "GtCorrelationResult";
    static constexpr const char* type_name = "builtins.GtCorrelationResult";
    static constexpr const char* doc = "GtCorrelationResult(lag_index, g2_correlations)\n--\n\n";
    static constexpr newfunc constructor = &new_gt_correlation_result;
    static inline PyGetSetDef fields[] = {
        VESK_FIELD(GtCorrelationResult, lag_index),
        VESK_FIELD(GtCorrelationResult, g2_correlations),
        VESK_END_FIELDS,
    };
};

template <>
struct Spec<DetectedConnectionsOutput> {
    static constexpr const char* name = "DetectedConnectionsOutput";
    static constexpr const char* type_name = "builtins.DetectedConnectionsOutput";
    static constexpr const char* doc = nullptr;
    static constexpr newfunc constructor = nullptr;
    static inline PyGetSetDef fields[] = {
        VESK_FIELD(DetectedConnectionsOutput, sma_channels),
        VESK_FIELD(DetectedConnectionsOutput, usb_channels),
        VESK_FIELD(DetectedConnectionsOutput, sma_frame),
        VESK_FIELD(DetectedConnectionsOutput, usb_frame),
        VESK_FIELD(DetectedConnectionsOutput, sma_line),
        VESK_FIELD(DetectedConnectionsOutput, usb_line),
        VESK_FIELD(DetectedConnectionsOutput, sma_pixel),
        VESK_FIELD(DetectedConnectionsOutput, usb_pixel),
        VESK_FIELD(DetectedConnectionsOutput, sma_laser_sync_in),
        VESK_FIELD(DetectedConnectionsOutput, usb_laser_sync_in),
        VESK_FIELD(DetectedConnectionsOutput, usb_laser_sync_out),
        VESK_END_FIELDS,
    };
};

template <>
struct Spec<PostProcessingFCSOutput> {
    static constexpr const char* name = "PostProcessingFCSOutput";
    static constexpr const char* type_name = "builtins.PostProcessingFCSOutput";
    static constexpr const char* doc =
        "PostProcessingFCSOutput(export_fcs, export_intensity_tracing, num_acquisitions, correlations, "
        "enabled_channels, bin_width, acquisition_time, lag_index, notes, intensities_length, g2_correlations)"
        "\n--\n\n";
    static constexpr newfunc constructor = &new_fcs_output;
    static inline PyGetSetDef fields[] = {
        VESK_FIELD(PostProcessingFCSOutput, export_fcs),
        VESK_FIELD(PostProcessingFCSOutput, export_intensity_tracing),
        VESK_FIELD(PostProcessingFCSOutput, num_acquisitions),
        VESK_FIELD(PostProcessingFCSOutput, correlations),
        VESK_FIELD(PostProcessingFCSOutput, enabled_channels),
        VESK_FIELD(PostProcessingFCSOutput, bin_width),
        VESK_FIELD(PostProcessingFCSOutput, acquisition_time),
        VESK_FIELD(PostProcessingFCSOutput, lag_index),
        VESK_FIELD(PostProcessingFCSOutput, notes),
        VESK_FIELD(PostProcessingFCSOutput, intensities_length),
        VESK_FIELD(PostProcessingFCSOutput, g2_correlations),
        VESK_END_FIELDS,
    };
};

template <>
struct Spec<Correlation> {
    static constexpr const char* name = "Correlation";
    static constexpr const char* type_name = "builtins.Correlation";
    static constexpr const char* doc = nullptr;
    static constexpr newfunc constructor = nullptr;
    static inline PyGetSetDef fields[] = {
        VESK_FIELD(Correlation, intensity1_index),
        VESK_FIELD(Correlation, intensity2_index),
        VESK_END_FIELDS,
    };
};

#undef VESK_FIELD
#undef VESK_END_FIELDS

// Builds a heap type from the Spec values. Instances are exactly sizeof(Box) bytes with no
// variable part, and Py_TPFLAGS_BASETYPE is left out, so no class here can be subclassed.
PyObject* make_class(const char* name, const char* type_name, const char* doc, newfunc constructor,
                     destructor dealloc_fn, PyGetSetDef* fields) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_fn)},
        {Py_tp_getset, fields},
        {Py_tp_new, reinterpret_cast<void*>(constructor != nullptr ? constructor : &no_constructor)},
        {Py_tp_doc, const_cast<char*>(doc)},  // copied by the interpreter
        {0, nullptr},
    };
    // Writing the end marker over the doc entry ends the slot table after three entries; the later
    // terminator is then never read.
    if (doc == nullptr) slots[3] = {0, nullptr};
    // Not a base class, no instance dict, class attributes fixed.
    PyType_Spec spec = {type_name, static_cast<int>(sizeof(Box)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    // PyErr_Print reports the interpreter's error and clears it, so the caller receives
    // InternalFailure as a C++ exception with no Python error left pending.
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) {
        PyErr_Print();
        throw InternalFailure(fmt::format("failed to create type object for {}", name));
    }
    return type;
}

}  // namespace

// Both make_object and record_of call this, so the class is created by whichever use comes first,
// even a type check in record_of before any object of the class exists.
template <class R>
PyObject* class_object() {
    PyObject*& type = slot<R>();
    if (type == nullptr) {
        PyObject* made = make_class(Spec<R>::name, Spec<R>::type_name, Spec<R>::doc, Spec<R>::constructor, &dealloc<R>,
                                    Spec<R>::fields);
        // Another thread may have made it meanwhile; keep the first.
        if (type == nullptr) type = made;
        else Py_DECREF(made);
    }
    return type;
}

template <class R>
const char* class_name() {
    return Spec<R>::name;
}

// The record is taken by value and moved into the object, so an rvalue argument costs no copy; the
// to_py overloads below pass a const reference, which does copy.
template <class R>
PyRef make_object(R record) {
    return wrap(reinterpret_cast<PyTypeObject*>(class_object<R>()), std::move(record));
}

// PyObject_TypeCheck also accepts subclasses, but none can exist here. A mismatch raises TypeError
// naming the value's type: a tuple passed where a Correlation is expected gives "'tuple' object
// cannot be converted to 'Correlation'".
template <class R>
const R& record_of(PyObject* obj) {
    if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(class_object<R>()))) {
        raise_cannot_convert(obj, Spec<R>::name);
    }
    const void* record = reinterpret_cast<Box*>(obj)->record;
    // Only objects made here hold a record; never read through a null one.
    if (record == nullptr) throw InternalFailure(fmt::format("{} object without a record", Spec<R>::name));
    // The reference points into the object's heap copy and is valid only while obj is alive;
    // Instance::from copies it at once.
    return *static_cast<const R*>(record);
}

// Explicit instantiations for one record type, so the templates declared in classes.hpp can link
// from other files, plus that record's to_py overload.
#define VESK_CLASS(R)                                       \
    template PyObject* class_object<R>();                   \
    template const char* class_name<R>();                   \
    template PyRef make_object<R>(R);                       \
    template const R& record_of<R>(PyObject*);              \
    PyRef to_py(const R& v) { return make_object<R>(v); }

// One line for each Spec above; without its line here, a record type's make_object, record_of and
// to_py are never emitted.
VESK_CLASS(IntensityTracingResult)
VESK_CLASS(SpectroscopyResult)
VESK_CLASS(IntensityData)
VESK_CLASS(PostProcessingFCSInput)
VESK_CLASS(GtCorrelationResult)
VESK_CLASS(DetectedConnectionsOutput)
VESK_CLASS(PostProcessingFCSOutput)
VESK_CLASS(Correlation)

#undef VESK_CLASS

}  // namespace vesk::py
