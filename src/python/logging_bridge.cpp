#include "python/logging_bridge.hpp"

#include <Python.h>

#include <atomic>
#include <array>
#include <functional>
#include <mutex>
#include <string>

#include "python/gil.hpp"
#include "python/module_thread_call.hpp"
#include "python/shutdown.hpp"
#include "python/text.hpp"
#include "base/error.hpp"
#include "base/process_mutex.hpp"
#include "base/log.hpp"

namespace rdz::py {

namespace {

using log::Level;

int python_level(Level l) {
  switch (l) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    default: return 5;
  }
}

constexpr int kOff = 1000;

// A target's logger, with the most verbose Python level it was enabled for.
struct CacheEntry {
  std::string target;
  PyObject* logger;  // strong reference, kept for the process
  int level;
};

// The targets seen so far, read by every log call site without any lock (a
// lock word copied held into a forked child would stop its first record):
// open addressing over a fixed array, each slot written once, under the
// write mutex, and never freed. Targets are the module's own constants, far
// fewer than the slots; one that finds no slot stays uncached.
class LevelCache {
 public:
  const CacheEntry* find(std::string_view target) const {
    for (std::size_t i = home(target), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n) {
      const CacheEntry* e = slots_[i].load(std::memory_order_acquire);
      if (e == nullptr || e->target == target) return e;
    }
    return nullptr;
  }

  // Under the write mutex. False when the target has an entry already, or no
  // slot is left.
  bool add(std::string_view target, PyObject* logger, int level) {
    for (std::size_t i = home(target), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n) {
      const CacheEntry* e = slots_[i].load(std::memory_order_relaxed);
      if (e != nullptr && e->target == target) return false;
      if (e == nullptr) {
        slots_[i].store(new CacheEntry{std::string(target), logger, level}, std::memory_order_release);
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr std::size_t kSlots = 256;
  static std::size_t home(std::string_view target) { return std::hash<std::string_view>{}(target) % kSlots; }
  std::array<std::atomic<const CacheEntry*>, kSlots> slots_{};
};

class PythonLoggingBridge final : public log::Sink {
 public:
  explicit PythonLoggingBridge(PyObject* logging) : logging_(logging) {}

  bool enabled(Level level, std::string_view target) const override {
    if (static_cast<int>(level) > static_cast<int>(Level::Debug)) return false;
    if (interpreter_exiting()) return false;
    const CacheEntry* e = cache_.find(target);
    return e == nullptr || python_level(level) >= e->level;
  }

  void log(const log::Record& rec) override {
    if (!enabled(rec.level, rec.target)) return;
    NativeGil gil;
    if (!gil) return;
    PyObject *etype, *evalue, *etb;
    PyErr_Fetch(&etype, &evalue, &etb);  // a pending exception survives the log call
    handle(rec);
    PyErr_Clear();
    PyErr_Restore(etype, evalue, etb);
  }

 private:
  void handle(const log::Record& rec) {
    const CacheEntry* e = cache_.find(rec.target);
    PyObject* logger = nullptr;
    const bool cached = e != nullptr;
    if (cached) {
      logger = e->logger;
      Py_INCREF(logger);
    } else {
      std::string name;
      for (std::size_t i = 0; i < rec.target.size(); ++i) {
        if (rec.target.compare(i, 2, "::") == 0) {
          name.push_back('.');
          ++i;
        } else {
          name.push_back(rec.target[i]);
        }
      }
      logger = PyObject_CallMethod(logging_, "getLogger", "s", name.c_str());
      if (logger == nullptr) return;
    }
    int level = python_level(rec.level);
    emit(logger, level, rec);
    PyErr_Clear();
    if (!cached) remember(rec.target, logger);
    Py_DECREF(logger);
  }

  static void emit(PyObject* logger, int level, const log::Record& rec) {
    PyObject* on = PyObject_CallMethod(logger, "isEnabledFor", "i", level);
    if (on == nullptr) return;
    int enabled = PyObject_IsTrue(on);
    Py_DECREF(on);
    if (enabled != 1) return;
    PyObject* name = PyObject_GetAttrString(logger, "name");
    if (name == nullptr) return;
    PyObject* file = rec.file ? PyUnicode_FromString(rec.file) : (Py_INCREF(Py_None), Py_None);
    PyObject* msg = PyUnicode_FromStringAndSize(rec.message.data(),
                                                static_cast<Py_ssize_t>(rec.message.size()));
    PyObject* args = PyTuple_New(0);
    PyObject* record = nullptr;
    if (file && msg && args)
      record = PyObject_CallMethod(logger, "makeRecord", "OiOIOOO", name, level, file, rec.line,
                                   msg, args, Py_None);
    if (record != nullptr) {
      // The handlers may fork; their exception goes no further.
      call_python([&] { return PyObject_CallMethod(logger, "handle", "O", record); }, [] { PyErr_Clear(); });
      Py_DECREF(record);
    }
    Py_XDECREF(args);
    Py_XDECREF(msg);
    Py_XDECREF(file);
    Py_DECREF(name);
  }

  void remember(std::string_view target, PyObject* logger) {
    int level = 5;  // when asking fails, the live check governs
    bool found = false;
    for (int l : {5, 10, 20, 30, 40}) {
      PyObject* on = PyObject_CallMethod(logger, "isEnabledFor", "i", l);
      if (on == nullptr) {
        PyErr_Clear();
        found = true;
        level = 5;
        break;
      }
      int t = PyObject_IsTrue(on);
      Py_DECREF(on);
      if (t == 1) {
        level = l;
        found = true;
        break;
      }
    }
    if (!found) level = kOff;
    // The first thread to remember a target keeps its entry; a reference is
    // kept only for an entry made here.
    Py_INCREF(logger);
    bool added;
    {
      std::lock_guard lock(write_mutex_);
      added = cache_.add(target, logger, level);
    }
    if (!added) Py_DECREF(logger);
  }

  PyObject* logging_;
  LevelCache cache_;
  base::ProcessMutex write_mutex_{base::LockRank::LogWriter};
};

}  // namespace

void install_logging_bridge() {
  PyObject* logging = PyImport_ImportModule("logging");
  if (logging == nullptr) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    std::string desc = printable_str(v, "unknown error");
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    throw rdz::Panic("Failed to initialize python logging: " + desc);
  }
  // Lives for the process: records may arrive until the very end.
  auto* bridge = new PythonLoggingBridge(logging);
  if (!log::install_sink(bridge)) {
    delete bridge;
    Py_DECREF(logging);
    throw rdz::Panic("a log sink is installed already");
  }
  log::set_max_level(log::Level::Debug);
}

}  // namespace rdz::py
