// SPDX-License-Identifier: MIT
// nbio: the C++20 interface over the C one in nbio.h.
//
// nbio::handle owns one nbio_t and always frees it; a busy one is cancelled
// first, so dropping or reassigning a handle mid-transfer is safe. Nothing
// here throws (it builds with -fno-exceptions) and nothing here aborts: the
// calls the C interface forbids while a transfer runs (begin, resize) are
// refused with an error code instead, and a shrinking resize likewise.
// Failures come back as std::error_code in the generic category, holding the
// errno value that nbio_open() or nbio_get_error() gives. A buffer outlives
// its handle as nbio::bytes, which take() and load() give.
//
//   std::error_code ec;
//   nbio::bytes scene = nbio::load("scene.bin", ec);
//   if (!ec) ec = nbio::save("scene.bak", scene.span());
//   if (!ec) ec = nbio::save("settings.ini", std::string("volume=7\n"));
#ifndef NBIO_NBIO_HPP
#define NBIO_NBIO_HPP

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "nbio.hpp needs C++20; C and older C++ use nbio.h"
#endif

#include "nbio.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

namespace nbio {

// The open modes of nbio_open(), under the same numbers.
enum class mode : unsigned {
  read = NBIO_MODE_READ,
  write = NBIO_MODE_WRITE,
  read_write = NBIO_MODE_READ_WRITE,
  read_whole = NBIO_MODE_READ_WHOLE,
  write_whole = NBIO_MODE_WRITE_WHOLE,
  read_write_alt = NBIO_MODE_READ_WRITE_ALT,
  write_atomic = NBIO_MODE_WRITE_ATOMIC,
};

// Where a handle's transfers run: on io_uring where the kernel grants it
// (NBIO_ASYNC; the default), or on the stream calls with their exact steps.
// async_deferred_open also runs the open on the engine (NBIO_DEFER_OPEN):
// open() then never fails, and the open's error ends the first transfer.
enum class backend : unsigned {
  async = NBIO_ASYNC,
  async_deferred_open = NBIO_ASYNC | NBIO_DEFER_OPEN,
  stream = 0,
};

// The error code for an errno value; 0 is success.
inline std::error_code errno_code(int value) noexcept {
  return {value, std::generic_category()};
}

// Owns one buffer that nbio_take() or nbio_load() gave, or none (then
// data() is null and size() 0), and releases it with nbio_release().
// Move-only: a buffer is never copied.
class bytes {
 public:
  bytes() noexcept = default;

  // Takes ownership of `owned`, `len` bytes long, from nbio_take() or
  // nbio_load().
  bytes(void *owned, std::size_t len) noexcept : data_(static_cast<std::byte *>(owned)), size_(len) {}

  bytes(const bytes &) = delete;
  bytes &operator=(const bytes &) = delete;

  bytes(bytes &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

  // Releases the buffer held before, if any.
  bytes &operator=(bytes &&other) noexcept {
    if (this != &other) {
      nbio_release(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  ~bytes() { nbio_release(data_); }

  // Null only on an empty owner: an empty file's buffer is a block too.
  std::byte *data() noexcept { return data_; }
  const std::byte *data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::byte> span() noexcept { return {data_, size_}; }
  std::span<const std::byte> span() const noexcept { return {data_, size_}; }
  // The bytes as characters, for text files: no terminating NUL is added,
  // and a NUL in the file is one of the characters. Valid while this owner
  // holds the buffer.
  std::string_view text() const noexcept { return {reinterpret_cast<const char *>(data_), size_}; }

  // Gives up ownership: the caller releases the returned buffer with
  // nbio_release(). This owner is empty afterwards; read size() first.
  void *release() noexcept {
    size_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  std::byte *data_ = nullptr;
  std::size_t size_ = 0;
};

// Owns one open handle, or none (then every call is harmless and answers as
// the C call on a null handle does: step() is false, the buffer is empty,
// begin and resize are refused).
// Move-only. The handle tracks its own transfer state, so state-changing C
// calls must go through it, not through native().
class handle {
 public:
  handle() noexcept = default;

  // Takes ownership of `owned`, taken to be not busy: hand over a handle
  // fresh from nbio_open() or one whose transfer has ended.
  explicit handle(nbio_t *owned) noexcept : h_(owned) {}

  handle(const handle &) = delete;
  handle &operator=(const handle &) = delete;

  handle(handle &&other) noexcept
      : h_(std::exchange(other.h_, nullptr)), busy_(std::exchange(other.busy_, false)) {}

  // Cancels and frees the handle held before, if any.
  handle &operator=(handle &&other) noexcept {
    if (this != &other) {
      close();
      h_ = std::exchange(other.h_, nullptr);
      busy_ = std::exchange(other.busy_, false);
    }
    return *this;
  }

  ~handle() { close(); }

  explicit operator bool() const noexcept { return h_ != nullptr; }

  // The C handle, still owned here: for queries such as nbio_get_error().
  nbio_t *native() const noexcept { return h_; }

  // Gives up ownership: the caller frees the returned handle, cancelling it
  // first if busy() said so. This owner is empty afterwards.
  nbio_t *release() noexcept {
    busy_ = false;
    return std::exchange(h_, nullptr);
  }

  // True while a transfer runs.
  bool busy() const noexcept { return busy_; }

  // True when large transfers run on io_uring (see nbio_is_async()).
  bool async() const noexcept { return nbio_is_async(h_); }

  // Starts a read of the whole buffer from the start of the file.
  // Returns device_or_resource_busy while a transfer runs and
  // bad_file_descriptor on an empty owner, starting nothing.
  std::error_code begin_read() noexcept { return begin(nbio_begin_read); }

  // Starts a write of the whole buffer to the start of the file; refused
  // as begin_read() is.
  std::error_code begin_write() noexcept { return begin(nbio_begin_write); }

  // Moves the next step; true when no transfer runs after the call (it
  // finished, failed, or there was none). error() tells which. An empty
  // owner gives false, as nbio_iterate(NULL) does, so the C and C++ loops
  // agree: one that waits for true never ends there. Check open()'s error
  // code before the loop. A handle of async_deferred_open not begun gives
  // false until its open is answered, and stays free to begin meanwhile;
  // error() then holds the open's error.
  bool step() noexcept {
    if (!h_) return false;
    const bool done = nbio_iterate(h_);
    busy_ = busy_ && !done;
    return done;
  }

  // Waits until the running transfer, or the unanswered open of
  // async_deferred_open, has something for step() to credit, at most
  // `timeout_ms` (see nbio_wait()); for code with nothing else to do.
  void wait(unsigned timeout_ms) const noexcept { nbio_wait(h_, timeout_ms); }

  // Stops the running transfer, if any; the buffer is handed out as it is.
  void cancel() noexcept {
    nbio_cancel(h_);
    busy_ = false;
  }

  // Grows the buffer to `len` bytes (see nbio_resize()). Returns
  // device_or_resource_busy while a transfer runs, invalid_argument for a
  // length below size(), bad_file_descriptor on an empty owner, and
  // not_enough_memory when the memory cannot be had; the buffer is
  // unchanged in every one of those cases.
  std::error_code resize(std::size_t len) noexcept {
    if (!h_) return std::make_error_code(std::errc::bad_file_descriptor);
    if (busy_) return std::make_error_code(std::errc::device_or_resource_busy);
    if (len < size()) return std::make_error_code(std::errc::invalid_argument);
    nbio_resize(h_, len);
    // The handle's error may be left from an earlier transfer; only a length
    // that did not change tells of a failure here.
    return size() == len ? std::error_code() : error();
  }

  // The buffer, owned by the handle and valid until the next resize() or
  // until the handle goes; empty while withheld (fresh, or busy).
  std::span<std::byte> buffer() const noexcept {
    std::size_t len = 0;
    void *data = nbio_get_ptr(h_, &len);
    if (!data) return {};
    return {static_cast<std::byte *>(data), len};
  }

  // The buffer's length, in every state; 0 on an empty owner.
  std::size_t size() const noexcept {
    std::size_t len = 0;
    nbio_get_ptr(h_, &len);
    return len;
  }

  // Bytes the running transfer has moved; size() when none runs, except
  // after a failed transfer: then the bytes it moved before failing.
  std::size_t progress() const noexcept { return nbio_get_progress(h_); }

  // progress() over size(), exact at every step; 1 when there is nothing to
  // move. An atomic save shows 1 through its commit steps: busy() says when
  // it is over.
  double fraction() const noexcept {
    const std::size_t len = size();
    return len == 0 ? 1.0 : static_cast<double>(progress()) / static_cast<double>(len);
  }

  // Why the last transfer ended or stalled, or the last resize failed;
  // empty when nothing failed.
  std::error_code error() const noexcept { return errno_code(nbio_get_error(h_)); }

  // Closes the file and gives the buffer (see nbio_take()): bytes no read
  // reached are zero. This owner is empty afterwards. Refused, with empty
  // bytes and the handle kept, with device_or_resource_busy while a
  // transfer runs, bad_file_descriptor on an empty owner, and
  // not_enough_memory when an empty buffer's block cannot be had.
  bytes take(std::error_code &ec) noexcept {
    if (!h_) {
      ec = std::make_error_code(std::errc::bad_file_descriptor);
      return {};
    }
    if (busy_) {
      ec = std::make_error_code(std::errc::device_or_resource_busy);
      return {};
    }
    std::size_t len = 0;
    void *data = nbio_take(h_, &len);
    if (!data) {
      ec = std::make_error_code(std::errc::not_enough_memory);
      return {};
    }
    h_ = nullptr;
    ec.clear();
    return {data, len};
  }

 private:
  std::error_code begin(void (*start)(nbio_t *)) noexcept {
    if (!h_) return std::make_error_code(std::errc::bad_file_descriptor);
    if (busy_) return std::make_error_code(std::errc::device_or_resource_busy);
    start(h_);
    busy_ = true;
    return {};
  }

  void close() noexcept {
    nbio_cancel(h_);
    nbio_free(h_);
    h_ = nullptr;
    busy_ = false;
  }

  nbio_t *h_ = nullptr;
  bool busy_ = false;
};

// Opens `path` in `how`, on io_uring unless `on` says otherwise. On failure
// the owner is empty and `ec` holds errno's reason; on success `ec` is
// cleared.
inline handle open(const char *path, mode how, std::error_code &ec, backend on = backend::async) noexcept {
  errno = 0;
  nbio_t *h = nbio_open(path, static_cast<unsigned>(how) | static_cast<unsigned>(on));
  ec = h ? std::error_code() : errno_code(errno != 0 ? errno : EIO);
  return handle(h);
}

// Runs the started transfer of `file` to its end, one step per call,
// waiting on the engine between the calls of an async handle, and returns
// the error that ended it, if any. A whole-file write that stalls
// (mode::write_whole on a full disk) would retry forever: it is cancelled,
// and its error returned. An empty owner gives bad_file_descriptor at once.
inline std::error_code finish(handle &file) noexcept {
  if (!file) return std::make_error_code(std::errc::bad_file_descriptor);
  while (!file.step()) {
    if (const std::error_code stalled = file.error()) {
      file.cancel();
      return stalled;
    }
    file.wait(100);
  }
  return file.error();
}

// Loads the whole file at `path`, waiting for it; no file stays open. On
// failure the bytes are empty and `ec` says why; on success `ec` is
// cleared, and an empty file gives a non-null buffer of size 0.
inline bytes load(const char *path, std::error_code &ec, backend on = backend::async) noexcept {
  handle file = open(path, mode::read_whole, ec, on);
  if (ec) return {};
  if ((ec = file.begin_read())) return {};
  if ((ec = finish(file))) return {};
  return file.take(ec);
}

namespace detail {

// Writes `content` through a fresh handle in `how`, stepping to the end.
inline std::error_code write_all(const char *path, mode how, std::span<const std::byte> content,
                                 backend on) noexcept {
  std::error_code ec;
  handle file = open(path, how, ec, on);
  if (ec) return ec;
  if ((ec = file.resize(content.size()))) return ec;
  if (!content.empty()) std::memcpy(file.buffer().data(), content.data(), content.size());
  if ((ec = file.begin_write())) return ec;
  return finish(file);
}

}  // namespace detail

// Saves `bytes` to `path` crash-safely (mode::write_atomic), stepping to the
// end: a new file takes the old one's place once its bytes are durable, so
// after a failure or a crash `path` holds its old content whole, or the new
// content. It is a new file: a hard link to the old one keeps the old
// content. Returns why it failed, or an empty code once the new file is in
// place.
inline std::error_code save(const char *path, std::span<const std::byte> bytes,
                            backend on = backend::async) noexcept {
  return detail::write_all(path, mode::write_atomic, bytes, on);
}

// Saves the characters of `text` (a std::string, a std::string_view or a
// literal; no terminating NUL) as save() above does: crash-safely.
inline std::error_code save(const char *path, std::string_view text, backend on = backend::async) noexcept {
  return save(path, std::as_bytes(std::span(text.data(), text.size())), on);
}

// Saves `bytes` to `path`, creating or truncating it in place (mode::write),
// stepping to the end: faster than save(), but a failure or a crash leaves
// the file empty or partial. Returns why it failed, or an empty code once
// the bytes have reached the operating system.
inline std::error_code save_truncating(const char *path, std::span<const std::byte> bytes,
                                       backend on = backend::async) noexcept {
  return detail::write_all(path, mode::write, bytes, on);
}

// Saves the characters of `text` as save_truncating() above does: in
// place, not crash-safe.
inline std::error_code save_truncating(const char *path, std::string_view text,
                                       backend on = backend::async) noexcept {
  return save_truncating(path, std::as_bytes(std::span(text.data(), text.size())), on);
}

}  // namespace nbio

#endif
