// LowPassFilter, HighPassFilter, BandPassFilter and BandStopFilter.
#include "data_handler/filters.hpp"

#include "python/binder.hpp"
#include "python/catalogue.hpp"
#include "python/signal/samples.hpp"

namespace rdz::py {

namespace dh = rdz::data_handler;

namespace {

// Declared only. Each filter type used below needs a specialisation that gives its Python name,
// its class object, a make() from the bound arguments and the constructor's Params; any other type
// fails to compile.
template <class F>
struct FilterInfo;

template <>
struct FilterInfo<dh::LowPassFilter> {
  static constexpr const char* name = "LowPassFilter";
  static PyClass& cls() { return cls_LowPassFilter; }
  // Converts the arguments in the order the Params names them, so a conversion error on fs is
  // raised before fl is looked at.
  static dh::LowPassFilter make(const std::array<PyObject*, 2>& a) {
    const double fs = arg<double>(a[0], "fs");
    const double fl = arg<double>(a[1], "fl");
    return dh::LowPassFilter::design(fs, fl);
  }
  // These names must match the indices make() reads and the text signature given to
  // cls_LowPassFilter below, "(fs, fl)".
  static inline const Params ctor{"__new__", name, {"fs", "fl"}, 2};
};

template <>
struct FilterInfo<dh::HighPassFilter> {
  static constexpr const char* name = "HighPassFilter";
  static PyClass& cls() { return cls_HighPassFilter; }
  static dh::HighPassFilter make(const std::array<PyObject*, 2>& a) {
    const double fs = arg<double>(a[0], "fs");
    const double fu = arg<double>(a[1], "fu");
    return dh::HighPassFilter::design(fs, fu);
  }
  static inline const Params ctor{"__new__", name, {"fs", "fu"}, 2};
};

template <>
struct FilterInfo<dh::BandPassFilter> {
  static constexpr const char* name = "BandPassFilter";
  static PyClass& cls() { return cls_BandPassFilter; }
  static dh::BandPassFilter make(const std::array<PyObject*, 3>& a) {
    const double fs = arg<double>(a[0], "fs");
    const double fl = arg<double>(a[1], "fl");
    const double fu = arg<double>(a[2], "fu");
    return dh::BandPassFilter::design(fs, fl, fu);
  }
  static inline const Params ctor{"__new__", name, {"fs", "fl", "fu"}, 3};
};

template <>
struct FilterInfo<dh::BandStopFilter> {
  static constexpr const char* name = "BandStopFilter";
  static PyClass& cls() { return cls_BandStopFilter; }
  static dh::BandStopFilter make(const std::array<PyObject*, 3>& a) {
    const double fs = arg<double>(a[0], "fs");
    const double fl = arg<double>(a[1], "fl");
    const double fu = arg<double>(a[2], "fu");
    return dh::BandStopFilter::design(fs, fl, fu);
  }
  static inline const Params ctor{"__new__", name, {"fs", "fl", "fu"}, 3};
};

// N must equal the size of the array that FilterInfo<F>::make takes, or the call to make() does
// not match.
template <class F, std::size_t N>
PyObject* filter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const auto a = bind<N>(FilterInfo<F>::ctor, args, kwargs);
    return new_instance(type, FilterInfo<F>::make(a));
  });
}

// The Params are built on the first call for each filter type and shared by later calls. Both
// paths give the same list. Exact floats are read straight from the list's item array while
// filtering. Anything else is first converted into a work array.
template <class F>
PyObject* filter_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Params params{"filter", FilterInfo<F>::name, {"iter"}, 1};
    const auto a = bind<1>(params, args, nargs, kwnames);
    // The record is held before `iter` is read: Python code run by the
    // conversion cannot filter with this object meanwhile.
    ExclusiveRef<F> record = receiver_mut<F>(FilterInfo<F>::cls(), self);
    // Reading, filtering and building the list in one pass lets the memory
    // work overlap the recurrence's latency. Any failure inside leaves the
    // record unchanged (run() stores the delay line last).
    if (signal::is_list_or_tuple(a[0])) {
      // When an item is not an exact float, the iterator throws NotPlainFloats part way through.
      // build_list drops the half-filled list before the exception reaches the handler below.
      try {
        const signal::PlainFloats in(a[0]);
        return signal::build_list(in.size(), [&](auto&& put) { record->run(in, put); });
      } catch (const signal::NotPlainFloats&) {
        // Items that need a conversion: read them all first, below.
      }
    }
    // WorkArray borrows this thread's reusable buffer unless an outer call on the same thread
    // already holds it, so a large input does not allocate afresh on each call.
    signal::WorkArray samples;
    signal::read_samples(a[0], "iter", *samples);
    return signal::build_list(samples->size(), [&](auto&& put) { record->run(*samples, put); });
  });
}

// Every filter class gets the same shape: its record type as the value, the N-argument constructor
// and one filter(iter) method. Only the attribute list differs.
template <class F, std::size_t N>
ClassSpec filter_spec(std::vector<PyGetSetDef> getset) {
  ClassSpec s = spec_for<F>();
  s.ctor = &filter_new<F, N>;
  s.methods.push_back(method("filter", "iter", &filter_method<F>, METH_FASTCALL | METH_KEYWORDS));
  s.getset = std::move(getset);
  return s;
}

// Getter-only attributes, six in all, each reading the record field of the same name.
template <class F>
std::vector<PyGetSetDef> section_fields() {
  return {attribute("a", &field_getter<F, &F::a>),   attribute("d1", &field_getter<F, &F::d1>),
          attribute("d2", &field_getter<F, &F::d2>), attribute("w0", &field_getter<F, &F::w0>),
          attribute("w1", &field_getter<F, &F::w1>), attribute("w2", &field_getter<F, &F::w2>)};
}

// The band filters expose ten such fields: d3, d4, w3 and w4 on top of the six above.
template <class F>
std::vector<PyGetSetDef> band_fields() {
  return {attribute("a", &field_getter<F, &F::a>),   attribute("d1", &field_getter<F, &F::d1>),
          attribute("d2", &field_getter<F, &F::d2>), attribute("d3", &field_getter<F, &F::d3>),
          attribute("d4", &field_getter<F, &F::d4>), attribute("w0", &field_getter<F, &F::w0>),
          attribute("w1", &field_getter<F, &F::w1>), attribute("w2", &field_getter<F, &F::w2>),
          attribute("w3", &field_getter<F, &F::w3>), attribute("w4", &field_getter<F, &F::w4>)};
}

ClassSpec lowpass_spec() { return filter_spec<dh::LowPassFilter, 2>(section_fields<dh::LowPassFilter>()); }
ClassSpec highpass_spec() { return filter_spec<dh::HighPassFilter, 2>(section_fields<dh::HighPassFilter>()); }
ClassSpec bandpass_spec() { return filter_spec<dh::BandPassFilter, 3>(band_fields<dh::BandPassFilter>()); }
// Only BandStopFilter adds r and s, for twelve attributes in all.
ClassSpec bandstop_spec() {
  using F = dh::BandStopFilter;
  auto fields = band_fields<F>();
  fields.push_back(attribute("r", &field_getter<F, &F::r>));
  fields.push_back(attribute("s", &field_getter<F, &F::s>));
  return filter_spec<F, 3>(std::move(fields));
}

}  // namespace

// Each signature string must list the same names, in the same order, as its FilterInfo Params,
// since both describe the one constructor.
PyClass cls_LowPassFilter{"LowPassFilter", "(fs, fl)", &lowpass_spec};
PyClass cls_HighPassFilter{"HighPassFilter", "(fs, fu)", &highpass_spec};
PyClass cls_BandPassFilter{"BandPassFilter", "(fs, fl, fu)", &bandpass_spec};
PyClass cls_BandStopFilter{"BandStopFilter", "(fs, fl, fu)", &bandstop_spec};

}  // namespace rdz::py
