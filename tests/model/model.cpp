/*
 * Works out in memory what each call on a handle should leave behind. model_open or model_begin
 * sets up a Handle, then model_iterate moves one step per call until it returns true, with any
 * failure left in the handle's error. Handles opened on one path share a File, so a write or
 * truncation through one is seen by the others' later reads. Atomic saves instead fill a File of
 * their own and hand the result over through `replaced`.
 */
#include "model.hpp"

#include <nbio/nbio.h>

#include <algorithm>
#include <cerrno>

namespace nbio_model {

void Content::assign(const unsigned char *src, size_t len) {
  bytes_.assign(src, src + len);
}

void Content::set(size_t at, const unsigned char *src, size_t len) {
  // Never grows the content, so the caller must keep at + len within size().
  std::copy(src, src + len, bytes_.begin() + static_cast<ptrdiff_t>(at));
}

void Content::copy_range(const Content &from, size_t at, size_t len) {
  // Only ever grows: writing 4 bytes over a 10-byte file keeps the last 6.
  if (bytes_.size() < at + len) bytes_.resize(at + len, 0);
  const auto start = from.bytes_.begin() + static_cast<ptrdiff_t>(at);
  std::copy(start, start + static_cast<ptrdiff_t>(len), bytes_.begin() + static_cast<ptrdiff_t>(at));
}

size_t Content::first_mismatch(const unsigned char *real, size_t len) const {
  // Lengths are compared before bytes: 5 real bytes against 8 held give 5.
  if (len != bytes_.size()) return std::min(len, bytes_.size());
  for (size_t i = 0; i < len; ++i)
    if (bytes_[i] != real[i]) return i;
  return npos;
}

size_t Content::first_mismatch_in(const unsigned char *real, size_t len) const {
  if (len > bytes_.size()) return bytes_.size();
  for (size_t i = 0; i < len; ++i)
    if (bytes_[i] != real[i]) return i;
  return npos;
}

size_t Content::first_outside(const unsigned char *real, size_t len, const Content &other) const {
  if (len != bytes_.size()) return std::min(len, bytes_.size());
  for (size_t i = 0; i < len; ++i) {
    // `other` may be shorter than this content, so its size is checked before its byte is read.
    const bool theirs = i < other.bytes_.size() && other.bytes_[i] == real[i];
    if (bytes_[i] != real[i] && real[i] != 0 && !theirs) return i;
  }
  return npos;
}

namespace {

bool opens_for_writing_only(unsigned mode) { return mode == NBIO_MODE_WRITE || mode == NBIO_MODE_WRITE_WHOLE; }
bool opens_for_reading_only(unsigned mode) { return mode == NBIO_MODE_READ || mode == NBIO_MODE_READ_WHOLE; }

// Progress jumps to the full length even after a cancel, while the error is left as it was.
void finish(Handle &h) {
  h.state = State::idle;
  h.progress = h.len;
}

// A failed transfer counts the bytes it moved.
bool fail(Handle &h, int error) {
  h.error = error;
  h.state = State::idle;
  return true;
}

bool read_step(Handle &h) {
  const bool whole = h.mode == NBIO_MODE_READ_WHOLE;
  const size_t at = whole ? 0 : h.progress;
  const size_t amount = whole ? h.len : std::min<size_t>(h.len - h.progress, NBIO_STEP_SIZE);
  // A zero-length read passes even on a handle that cannot read, since no bytes are asked for.
  if (amount > 0 && (opens_for_writing_only(h.mode) || h.mode == NBIO_MODE_WRITE_ATOMIC)) return fail(h, EBADF);
  const size_t file_len = h.file->content.size();
  // The file may have shrunk since the length was taken: a whole read of 16 bytes from a 10-byte
  // file copies 10, sets progress to 10 and fails with EIO.
  const size_t there = at < file_len ? std::min(amount, file_len - at) : 0;
  h.buffer.copy_range(h.file->content, at, there);
  if (there < amount) {
    h.progress = at + there;
    return fail(h, EIO);
  }
  h.progress = whole ? h.len : h.progress + amount;
  if (h.progress < h.len) return false;
  finish(h);
  return true;
}

bool write_step(Handle &h) {
  const bool whole = h.mode == NBIO_MODE_WRITE_WHOLE;
  const size_t at = whole ? 0 : h.progress;
  const size_t amount = whole ? h.len : std::min<size_t>(h.len - h.progress, NBIO_STEP_SIZE);
  if (amount > 0 && opens_for_reading_only(h.mode)) return fail(h, EBADF);
  if (amount > 0) h.file->content.copy_range(h.buffer, at, amount);
  h.progress = whole ? h.len : h.progress + amount;
  if (h.progress < h.len) return false;
  if (h.mode == NBIO_MODE_WRITE_ATOMIC) {
    // The data has all moved, but the handle stays busy until four more calls have run, even for
    // an empty save.
    h.commit_left = 4;
    return false;
  }
  if (whole) h.error = 0;
  finish(h);
  return true;
}

// Flush, sync, rename, directory sync: one call each.
bool commit_step(Handle &h) {
  // Counts 4 down to 0: the third call leaves 1 and publishes the new file, the fourth ends the
  // save.
  if (--h.commit_left == 1) {
    h.has_temp = false;
    h.replaced = std::make_shared<File>();
    h.replaced->content = h.buffer;
  }
  if (h.commit_left > 0) return false;
  finish(h);
  return true;
}

}  // namespace

OpenOutcome model_open(Handle &h, std::shared_ptr<File> &at_path, unsigned mode) {
  if (mode > NBIO_MODE_WRITE_ATOMIC) return {false, EINVAL};
  // The target is neither needed nor touched here, so this mode opens even when the path is
  // missing.
  if (mode == NBIO_MODE_WRITE_ATOMIC) {
    h = Handle{};
    h.open = true;
    h.mode = mode;
    h.file = std::make_shared<File>();
    h.has_temp = true;
    return {true, 0};
  }
  const bool truncates = opens_for_writing_only(mode);
  if (!at_path) {
    if (!truncates) return {false, ENOENT};
    at_path = std::make_shared<File>();
  }
  // Empties the shared File in place, so other handles on it keep their old length but find no
  // bytes.
  if (truncates) at_path->content.resize_zero(0);
  h = Handle{};
  h.open = true;
  h.mode = mode;
  h.file = at_path;
  h.len = truncates ? 0 : at_path->content.size();
  h.progress = h.len;
  // The buffer starts as zeros, not the file's bytes, until a read fills it.
  h.buffer.resize_zero(h.len);
  return {true, 0};
}

void model_begin(Handle &h, bool read) {
  h.error = 0;
  h.pending = false;
  h.state = read ? State::reading : State::writing;
  h.progress = 0;
  h.commit_left = 0;
  if (h.mode != NBIO_MODE_WRITE_ATOMIC) return;
  if (read && !h.has_temp) {
    fail(h, EBADF);
    return;
  }
  if (!read) {
    // Each save starts from an empty File, so no tail of a longer earlier save remains.
    h.file = std::make_shared<File>();
    h.has_temp = true;
  }
}

bool model_iterate(Handle &h) {
  switch (h.state) {
    case State::reading:
      return read_step(h);
    case State::writing:
      return h.commit_left > 0 ? commit_step(h) : write_step(h);
    case State::fresh:
    case State::idle:
      break;
  }
  // With nothing under way the call reports completion at once and keeps the last error.
  h.state = State::idle;
  return true;
}

void model_resize(Handle &h, size_t len) {
  // Existing bytes stay and added ones are zero; the file itself is unchanged.
  h.buffer.resize_zero(len);
  h.len = len;
  finish(h);
}

void model_resize_failed(Handle &h) {
  h.error = ENOMEM;
  finish(h);
}

void model_cancel(Handle &h) {
  // These checks need the state from before finish() makes it idle. Bytes already written stay in
  // the file.
  if (h.state == State::writing) h.pending = true;
  h.commit_left = 0;
  if (h.state == State::writing && h.mode == NBIO_MODE_WRITE_ATOMIC) h.has_temp = false;
  if (h.busy()) finish(h);
  else h.state = State::idle;
}

void model_free(Handle &h) { h = Handle{}; }

const char *misuse_message(const Handle &h, Call call, size_t resize_len) {
  if (h.busy()) {
    switch (call) {
      case Call::begin_read:
        return "ERROR - attempted file read operation while busy";
      case Call::begin_write:
        return "ERROR - attempted file write operation while busy";
      case Call::resize:
        return "ERROR - attempted file resize operation while busy";
      case Call::free:
        return "ERROR - attempted free() while busy";
    }
  }
  // Reached only when idle, so a busy handle gets the busy message even for a shrink. Resizing to
  // the same length is allowed.
  if (call == Call::resize && resize_len < h.len) return "ERROR - attempted file shrink operation, not implemented";
  return nullptr;
}

}  // namespace nbio_model
