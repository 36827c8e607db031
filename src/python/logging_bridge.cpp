#include "python/logging_bridge.hpp"

#include <Python.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "python/gil.hpp"
#include "python/module_thread_call.hpp"
#include "python/shutdown.hpp"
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

struct CacheEntry {
  PyObject* logger;  // strong reference, kept for the process
  int level;         // most verbose Python level the logger was enabled for
};
using Cache = std::map<std::string, CacheEntry, std::less<>>;

class PythonLoggingBridge final : public log::Sink {
 public:
  explicit PythonLoggingBridge(PyObject* logging) : logging_(logging) {}

  bool enabled(Level level, std::string_view target) const override {
    if (static_cast<int>(level) > static_cast<int>(Level::Debug)) return false;
    if (interpreter_exiting()) return false;
    auto cache = cache_.load(std::memory_order_acquire);
    auto it = cache->find(target);
    return it == cache->end() || python_level(level) >= it->second.level;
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
    auto cache = cache_.load(std::memory_order_acquire);
    auto it = cache->find(rec.target);
    PyObject* logger = nullptr;
    bool cached = it != cache->end();
    if (cached) {
      logger = it->second.logger;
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
      ModuleThreadCall run;  // the handlers may fork
      PyObject* r = PyObject_CallMethod(logger, "handle", "O", record);
      if (run.forked_inside()) {
        PyErr_Clear();  // as in the parent: a handler's exception goes no further
        run.end_child();
      }
      Py_XDECREF(r);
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
    // Copy, change, swap: readers see the old or the new cache, never half of one.
    PyObject* replaced = nullptr;
    {
      std::lock_guard lock(write_mutex_);
      auto next = std::make_shared<Cache>(*cache_.load());
      Py_INCREF(logger);
      auto [it, inserted] = next->emplace(std::string(target), CacheEntry{logger, level});
      if (!inserted) {
        replaced = it->second.logger;
        it->second = CacheEntry{logger, level};
      }
      cache_.store(std::move(next), std::memory_order_release);
    }
    // Outside the lock: the release may run finalisers, which may log.
    Py_XDECREF(replaced);
  }

  PyObject* logging_;
  std::atomic<std::shared_ptr<const Cache>> cache_{std::make_shared<const Cache>()};
  base::ProcessMutex write_mutex_{base::LockRank::LogWriter};
};

}  // namespace

void install_logging_bridge() {
  PyObject* logging = PyImport_ImportModule("logging");
  if (logging == nullptr) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    PyObject* s = v ? PyObject_Str(v) : nullptr;
    std::string desc = s ? PyUnicode_AsUTF8(s) : "unknown error";
    Py_XDECREF(s);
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
