#include "failing_allocator.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>

#ifdef _WIN32
#include <windows.h>
#endif

namespace nbio_alloc {
namespace {

std::atomic<bool> armed{false};
std::atomic<uint64_t> countdown{0};
std::atomic<bool> has_struck{false};
std::atomic<int64_t> live{0};

}  // namespace

void fail_nth(uint64_t n) {
  countdown = n;
  has_struck = false;
  live = 0;
  armed = true;
}

void disarm() { armed = false; }
bool struck() { return has_struck; }
int64_t live_blocks() { return live; }

}  // namespace nbio_alloc

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NBIO_SANITIZER_OWNS_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(NBIO_SANITIZER_OWNS_MALLOC)

// The sanitizer's runtime replaces malloc itself and keeps its own heap; a
// second replacement would hand its blocks to glibc's free.
bool nbio_alloc::available() { return false; }

#else

bool nbio_alloc::available() { return true; }

namespace {

bool fails_now() {
  using namespace nbio_alloc;
  if (!armed) return false;
  if (--countdown != 0) return false;
  has_struck = true;
  errno = ENOMEM;
  return true;
}

void count(void *block, int64_t delta) {
  if (block && nbio_alloc::armed) nbio_alloc::live += delta;
}

#ifdef _WIN32

// The C runtime's own heap, found in its DLL: blocks the runtime allocates
// inside itself, and frees there, come from it too, so every block has one
// owner whichever side frees it. A static link puts this program's malloc
// in front of the library's calls and of the C++ runtime's.
struct base_heap {
  void *(*malloc)(size_t);
  void *(*calloc)(size_t, size_t);
  void *(*realloc)(void *, size_t);
  void (*free)(void *);
};

template <typename Function>
Function crt_function(HMODULE crt, const char *name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(crt, name)));
}

// Found on the first allocation, without a guarded static: the guard's lock
// would allocate, and so call back in here while it is held.
base_heap heap;

const base_heap &base() {
  if (!heap.free) {
#ifdef _UCRT
    const HMODULE crt = GetModuleHandleW(L"ucrtbase.dll");
#else
    const HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
#endif
    heap = {crt_function<void *(*)(size_t)>(crt, "malloc"), crt_function<void *(*)(size_t, size_t)>(crt, "calloc"),
            crt_function<void *(*)(void *, size_t)>(crt, "realloc"), crt_function<void (*)(void *)>(crt, "free")};
  }
  return heap;
}

void *base_malloc(size_t size) { return base().malloc(size); }
void *base_calloc(size_t n, size_t size) { return base().calloc(n, size); }
void *base_realloc(void *block, size_t size) { return base().realloc(block, size); }
void base_free(void *block) { base().free(block); }

#else

}  // namespace

// glibc's own entry points, which stay exported for replacements like this
// one; valgrind intercepts them too, so its leak check still sees every block.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

namespace {

void *base_malloc(size_t size) { return __libc_malloc(size); }
void *base_calloc(size_t n, size_t size) { return __libc_calloc(n, size); }
void *base_realloc(void *block, size_t size) { return __libc_realloc(block, size); }
void base_free(void *block) { __libc_free(block); }

#endif

}  // namespace

extern "C" {
void *malloc(size_t size) {
  if (fails_now()) return nullptr;
  void *block = base_malloc(size);
  count(block, 1);
  return block;
}

void *calloc(size_t n, size_t size) {
  if (fails_now()) return nullptr;
  void *block = base_calloc(n, size);
  count(block, 1);
  return block;
}

void *realloc(void *block, size_t size) {
  if (size == 0 && block) {
    count(block, -1);
    return base_realloc(block, size);
  }
  if (fails_now()) return nullptr;
  void *grown = base_realloc(block, size);
  if (!block) count(grown, 1);
  return grown;
}

void free(void *block) {
  count(block, -1);
  base_free(block);
}
}

// operator new too, so that C++ allocations meet the same failures (valgrind
// would otherwise serve them itself).
void *operator new(size_t size) {
  if (void *block = malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return malloc(size ? size : 1); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return malloc(size ? size : 1); }
void operator delete(void *block) noexcept { free(block); }
void operator delete[](void *block) noexcept { free(block); }
void operator delete(void *block, size_t) noexcept { free(block); }
void operator delete[](void *block, size_t) noexcept { free(block); }

#endif
