// Preloaded into a test's interpreter: wraps getenv and secure_getenv and
// keeps the names read by one shared object (chosen by the start of its file
// name), apart by whether the reading thread held the interpreter lock. The
// C library's getenv takes no lock, so a read beside os.environ's setenv may
// walk a freed array: only a thread holding the lock may read.
//
// Plain C with no sanitizer of its own: it runs before any library is set up.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>

typedef char* (*getenv_fn)(const char*);
typedef int (*gil_check_fn)(void);

enum { kKept = 256, kNameLen = 64, kPrefixLen = 128 };

struct Reads {
  atomic_int count;
  char names[kKept][kNameLen];
};

static struct Reads g_locked, g_unlocked;
static char g_prefix[kPrefixLen];
static atomic_int g_watching;

static getenv_fn next_fn(const char* symbol, _Atomic(getenv_fn)* cache) {
  getenv_fn fn = atomic_load(cache);
  if (fn == NULL) {
    fn = (getenv_fn)dlsym(RTLD_NEXT, symbol);
    atomic_store(cache, fn);
  }
  return fn;
}

static int holds_interpreter_lock(void) {
  static _Atomic(gil_check_fn) check;
  gil_check_fn fn = atomic_load(&check);
  if (fn == NULL) {
    fn = (gil_check_fn)dlsym(RTLD_DEFAULT, "PyGILState_Check");
    if (fn == NULL) return 0;  // no interpreter: nobody holds its lock
    atomic_store(&check, fn);
  }
  return fn();
}

static void note(const void* caller, const char* name) {
  if (!atomic_load(&g_watching) || name == NULL) return;
  Dl_info info;
  if (dladdr(caller, &info) == 0 || info.dli_fname == NULL) return;
  const char* base = strrchr(info.dli_fname, '/');
  base = base ? base + 1 : info.dli_fname;
  if (strncmp(base, g_prefix, strlen(g_prefix)) != 0) return;
  struct Reads* reads = holds_interpreter_lock() ? &g_locked : &g_unlocked;
  const int i = atomic_fetch_add(&reads->count, 1);
  if (i < kKept) {
    strncpy(reads->names[i], name, kNameLen - 1);
    reads->names[i][kNameLen - 1] = '\0';
  }
}

char* getenv(const char* name) {
  static _Atomic(getenv_fn) next;
  note(__builtin_return_address(0), name);
  return next_fn("getenv", &next)(name);
}

char* secure_getenv(const char* name) {
  static _Atomic(getenv_fn) next;
  note(__builtin_return_address(0), name);
  return next_fn("secure_getenv", &next)(name);
}

// Starts keeping the reads of the shared objects whose file name starts with
// `prefix`; call it once, before the reads to watch.
void rdz_env_watch(const char* prefix) {
  strncpy(g_prefix, prefix, kPrefixLen - 1);
  atomic_store(&g_watching, 1);
}

// How many reads were kept with the lock held (locked != 0) or without it.
int rdz_env_reads(int locked) { return atomic_load(locked ? &g_locked.count : &g_unlocked.count); }

// The name of the i-th of them (the first kKept are kept).
const char* rdz_env_read_name(int locked, int i) {
  const struct Reads* reads = locked ? &g_locked : &g_unlocked;
  return i >= 0 && i < kKept && i < atomic_load(&reads->count) ? reads->names[i] : NULL;
}
