/*
 * Plays random sequences of nbio calls on two files in one directory and checks the results
 * against a model of the module. run() calls step() until enough operations have run or the source
 * has no more picks; step() picks a slot and an operation, makes the call on the real handle,
 * makes the same change to the slot's model and throws Mismatch where the two differ. A slot also
 * keeps at_path, the File the model has under the slot's name, which check_disk() compares with
 * the real file. While an async transfer is in flight the model waits; once it has ended or been
 * cancelled, the model catches up or takes over the bytes really left. Each run ends in
 * close_all(), which leaves the directory empty for the next.
 */
#include "driver.hpp"

#include "../child_process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nbio_model {

namespace {

// Lengths around the step size and stdio's 4 KiB buffer, and one of a few MiB.
const size_t telling_sizes[] = {0,      1,      2,      4095,   4096,   4097,  65535,
                                65536,  65537,  131071, 131072, 131073, 200000};
// 3145735 bytes, which is 48 times 65536 and 7 more, so a transfer of it ends in a short piece.
constexpr size_t large_size = 3 * 1048576 + 7;
// Windows removes the name of a file that a handle holds open only when the
// handle closes (and refuses to make a new file there until then), so the
// driver removes no file that a handle holds.
#ifdef _WIN32
constexpr bool keeps_open_names = true;
#else
constexpr bool keeps_open_names = false;
#endif
// Put into a length before nbio_get_ptr is called: still there afterwards, it shows that the call
// did not write the length.
constexpr size_t sentinel = 0x5a5a5a5a;

// Thrown by pick() when the source has no more choices. It ends a run without counting as a
// failure.
struct RunDry {};
// Thrown by expect() at the first difference between module and model; run() turns the text into
// its report.
struct Mismatch {
  std::string what;
};

// A new operation needs a weight in op_weights, or it is never chosen, and a case in the switch of
// step().
enum Op : uint32_t {
  op_open,
  op_begin_read,
  op_begin_write,
  op_iterate,
  op_resize,
  op_resize_huge,
  op_get_ptr,
  op_get_ptr_no_len,
  op_fill,
  op_cancel,
  op_free,
  op_null_calls,
  op_change_file,
};

// Iterate dominates so that transfers run to their end as often as not.
const std::pair<Op, uint32_t> op_weights[] = {
    {op_open, 6},     {op_begin_read, 6},     {op_begin_write, 6},      {op_iterate, 32}, {op_resize, 5},
    {op_resize_huge, 1}, {op_get_ptr, 6},     {op_get_ptr_no_len, 2},   {op_fill, 5},     {op_cancel, 3},
    {op_free, 4},     {op_null_calls, 1},     {op_change_file, 4},
};

// The bound for the pick in step(), summed from the table so that a changed weight needs no second
// edit. The weights now add up to 81, of which iterate has 32.
uint32_t total_weight() {
  uint32_t sum = 0;
  for (const auto &w : op_weights) sum += w.second;
  return sum;
}

const char *state_name(State s) {
  switch (s) {
    case State::fresh:
      return "fresh";
    case State::idle:
      return "idle";
    case State::reading:
      return "reading";
    case State::writing:
      return "writing";
  }
  return "?";
}

// False means the file could not be opened, which check_disk() takes for a missing file. An empty
// file gives true and an empty vector.
bool read_whole_file(const std::string &path, std::vector<unsigned char> *out) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  unsigned char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + got);
  std::fclose(f);
  return true;
}

// `how` is the fopen mode, "wb" to replace the content or "ab" to append. The result of fclose
// counts too, since buffered bytes may reach the file, and fail to, only there. Nothing is passed
// to fwrite for an empty vector, whose data() may be null.
bool write_whole_file(const std::string &path, const std::vector<unsigned char> &bytes, const char *how) {
  FILE *f = std::fopen(path.c_str(), how);
  if (!f) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}


}  // namespace

Driver::Driver(std::string dir, DriverOptions options) : dir_(std::move(dir)), options_(options) {
  for (size_t i = 0; i < 2; ++i) slots_[i].path = dir_ + "/f" + std::to_string(i);
}

// A destructor must not let Mismatch out, so a difference found while closing is dropped here;
// run() has its own close_all() that reports it.
Driver::~Driver() {
  try {
    close_all();
  } catch (const Mismatch &) {
  }
}

// Returns an empty string when module and model agreed, else the first failure with the last
// operations before it. `max_ops` counts operations that ran, while operations_ is not reset here
// and so numbers them across several runs.
std::string Driver::run(Source &source, uint64_t max_ops) {
  source_ = &source;
  log_.clear();
  std::string failure;
  try {
    for (uint64_t done = 0; done < max_ops;) {
      // A choice that does not apply is not counted, but it has used up picks, so a finite source
      // still comes to its end.
      if (!step()) continue;
      ++done;
      ++operations_;
    }
  } catch (const RunDry &) {
  } catch (const Mismatch &m) {
    failure = m.what;
  }
  // Closing runs after a failure as well, so that handles and files do not stay behind. It makes
  // checks of its own, and a mismatch there is reported only when there was none before, as it may
  // just follow from the first.
  try {
    close_all();
  } catch (const Mismatch &m) {
    if (failure.empty()) failure = m.what;
  }
  if (failure.empty()) return failure;
  std::string report = "after " + std::to_string(operations_) + " operations: " + failure + "\nlast operations:\n";
  for (const auto &line : log_) report += "  " + line + "\n";
  return report;
}

// Gives a number from 0 to bound - 1. Since it may throw RunDry, an operation makes its picks
// before it touches the handle, the file or the model; a throw between those would leave the two
// sides apart and make close_all() report a false mismatch.
bool Driver::pick(uint32_t bound, uint32_t *out) {
  if (!source_->pick(bound, out)) throw RunDry{};
  return true;
}

size_t Driver::pick_size() {
  uint32_t v;
  pick(64, &v);
  // One pick in 64 gives the large size, and the rest index the table modulo its 13 entries: 5
  // gives 4097, and 13 gives 0.
  if (v == 0) return large_size;
  return telling_sizes[v % (sizeof telling_sizes / sizeof telling_sizes[0])];
}

void Driver::note(const Slot &slot, const std::string &what) {
  // The slot's place in slots_ is also the digit in its file name, so "f1" in the log is the file
  // f1.
  const size_t index = static_cast<size_t>(&slot - slots_);
  log_.push_back("#" + std::to_string(operations_) + " f" + std::to_string(index) + " " + what + " -> " +
                 state_name(slot.model.state) + " len " + std::to_string(slot.model.len) + " error " +
                 std::to_string(slot.model.error));
  // Keeps the last 40 lines, enough to see what led to a failure without a long run filling
  // memory.
  if (log_.size() > 40) log_.pop_front();
}

void Driver::expect(bool holds, const std::string &what) {
  if (!holds) throw Mismatch{what};
}

// Returns false when the chosen operation does not apply and nothing ran.
bool Driver::step() {
  uint32_t v;
  // The order and bounds of the picks are what gives a source its meaning: adding, removing or
  // moving one makes the same source play different operations.
  pick(2, &v);
  Slot &slot = slots_[v];
  pick(1000, &v);
  // Rolled before the operation itself, so misuse_per_mille is a share of the tries: 20 would make
  // one try in 50 a misuse.
  if (v < options_.misuse_per_mille) {
    if (!slot.model.open) return false;
    misuse(slot);
    return true;
  }
  static const uint32_t weights = total_weight();
  pick(weights, &v);
  Op op = op_iterate;
  // Walks the table, taking off each weight passed. A pick of 15 becomes 9 after open and 3 after
  // begin_read, which is below the 6 of begin_write, so that is chosen.
  for (const auto &w : op_weights) {
    if (v < w.second) {
      op = w.first;
      break;
    }
    v -= w.second;
  }
  const Handle &h = slot.model;
  switch (op) {
    case op_open:
      if (h.open) return false;
      open(slot);
      break;
    case op_begin_read:
    case op_begin_write:
      // A slot without an open handle gets past this check and those of iterate, resize, get_ptr,
      // cancel and free, so these calls are also made with a null handle.
      if (h.busy()) return false;
      begin(slot, op == op_begin_read);
      break;
    case op_iterate:
      iterate(slot);
      break;
    case op_resize:
      if (h.busy()) return false;
      resize(slot);
      break;
    case op_resize_huge:
      // Needs an option, since a sanitizer or another allocator may end the program on such a size
      // where malloc would return null.
      if (!h.open || h.busy() || !options_.huge_resize) return false;
      resize_huge(slot);
      break;
    case op_get_ptr:
    case op_get_ptr_no_len:
      get_ptr(slot, op == op_get_ptr);
      break;
    case op_fill:
      if (h.state != State::idle || h.len == 0) return false;
      fill(slot);
      break;
    case op_cancel:
      // A write cut short on a file no longer at its name leaves bytes the
      // driver cannot read back to learn which requests ran.
      if (slot.in_flight && h.state == State::writing && h.mode != NBIO_MODE_WRITE_ATOMIC && h.file != slot.at_path)
        return false;
      cancel(slot);
      break;
    case op_free:
      if (h.busy()) return false;
      free(slot);
      break;
    case op_null_calls:
      null_calls();
      break;
    case op_change_file:
      if (!may_change_file(slot)) return false;
      pick(5, &v);
      change_file(slot, v);
      break;
  }
  // After whatever ran, error, length, progress and buffer access must agree, so the operations
  // themselves need not check them.
  if (slot.model.open) check_state(slot);
  return true;
}

// Opens with any mode from 0 to 7, and the model says whether that must succeed and, if not, with
// which errno.
void Driver::open(Slot &slot) {
  uint32_t mode;
  pick(8, &mode);
  errno = 0;
  slot.real = nbio_open(slot.path.c_str(), mode | options_.open_flags);
  slot.in_flight = false;
  // Saved at once, as the calls below may change errno.
  int real_errno = errno;
  const OpenOutcome want = model_open(slot.model, slot.at_path, mode);
  note(slot, "open mode " + std::to_string(mode));
  // Has to come before the checks: it turns a deferred open that failed into a null handle with
  // its errno, the form they expect.
  if ((options_.open_flags & NBIO_DEFER_OPEN) && slot.real) settle_deferred_open(slot, want, real_errno);
  expect((slot.real != nullptr) == want.ok, "nbio_open gave " + std::string(slot.real ? "a handle" : "null"));
  if (!want.ok) expect(real_errno == want.error, "nbio_open failed with errno " + std::to_string(real_errno));
  check_disk(slot);
}

// An open on the engine answers at the handle's first calls: they run until
// it has, and a failed one stands for a null handle, with the open's errno.
// The fresh handle that succeeded is idle after those calls, as the model's
// is after its first.
void Driver::settle_deferred_open(Slot &slot, const OpenOutcome &want, int &real_errno) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool answered = false;
  while (!(answered = nbio_iterate(slot.real)) && std::chrono::steady_clock::now() < deadline) {
  }
  expect(answered, "a deferred open on " + slot.path + " was not answered within a minute");
  const int error = nbio_get_error(slot.real);
  // Also entered when the module reports no error where the model wants a failure. The handle is
  // then null as wanted, but real_errno is 0, so the errno check in open() reports it.
  if (error != 0 || !want.ok) {
    real_errno = error;
    nbio_free(slot.real);
    slot.real = nullptr;
    return;
  }
  model_iterate(slot.model);
}

void Driver::begin(Slot &slot, bool read) {
  // What a write puts in the file is later judged by the model's buffer, so a difference that is
  // already there is caught here rather than blamed on the transfer. A null pointer counts as a
  // mismatch at byte 0.
  if (slot.model.open && slot.model.state == State::idle && slot.model.len > 0) {
    const auto *data = static_cast<const unsigned char *>(nbio_get_ptr(slot.real, nullptr));
    const size_t at = data ? slot.model.buffer.first_mismatch(data, slot.model.len) : 0;
    expect(at == Content::npos, "before begin the buffer differs from the model at byte " + std::to_string(at));
  }
  read ? nbio_begin_read(slot.real) : nbio_begin_write(slot.real);
  if (!slot.model.open) return;
  model_begin(slot.model, read);
  // Set only for a transfer that the model holds busy on an async handle. From here the model
  // stands still until iterate_in_flight() or cancel_in_flight() clears the flag.
  slot.in_flight = nbio_is_async(slot.real) && slot.model.busy();
  slot.seen_progress = 0;
  note(slot, read ? "begin_read" : "begin_write");
  check_disk(slot);
}

void Driver::iterate(Slot &slot) {
  const bool got = nbio_iterate(slot.real);
  if (!slot.model.open) {
    expect(!got, "nbio_iterate on a null handle gave true");
    return;
  }
  if (slot.in_flight) {
    iterate_in_flight(slot, got);
    return;
  }
  const bool was_writing = slot.model.state == State::writing;
  // Without a transfer in flight both sides go in lockstep: one call of each, and the same answer.
  const bool want = model_iterate(slot.model);
  // Must come before check_disk(), which would otherwise compare the file an atomic save has put
  // in place with the one it replaced.
  take_rename(slot);
  note(slot, "iterate " + std::to_string(got));
  expect(got == want, "nbio_iterate gave " + std::to_string(got));
  if (was_writing && !slot.model.busy()) check_disk(slot);
}

// Once the real transfer has ended the model runs its own to the end and
// everything must agree, except where a failed read left the bytes of
// requests that did not run: each is then the old byte, the file's or zero,
// and the count may stop at the first of them, short of the file's end.
void Driver::iterate_in_flight(Slot &slot, bool ended) {
  note(slot, "iterate " + std::to_string(ended) + " in flight");
  if (!ended) return;
  slot.in_flight = false;
  Handle &h = slot.model;
  const bool reading = h.state == State::reading;
  // Copied before the model runs on and overwrites its buffer, as the old bytes are still needed
  // to judge a failed read.
  const Content before = h.buffer;
  while (!model_iterate(h)) {
  }
  take_rename(slot);
  note(slot, "ended");
  if (!reading) {
    check_disk(slot);
    return;
  }
  // A read without an error left the model with the full result, and its buffer is compared at the
  // next get_ptr or begin.
  if (h.error == 0 || h.len == 0) return;
  const auto *data = static_cast<const unsigned char *>(nbio_get_ptr(slot.real, nullptr));
  expect(data != nullptr, "no buffer after a failed read");
  const size_t progress = nbio_get_progress(slot.real);
  expect(progress <= h.progress, "failed read counts " + std::to_string(progress) + " bytes, the file's first " +
                                     std::to_string(h.progress) + " were there to read");
  // The bytes counted as read must be the file's, without exception; those after them may be old,
  // read or zero. With a progress of 65536, bytes 0 to 65535 are held to the stricter rule.
  const size_t wrong = h.buffer.first_mismatch_in(data, progress);
  expect(wrong == Content::npos, "failed read counts byte " + std::to_string(wrong) + ", which is not the file's");
  const size_t at = before.first_outside(data, h.len, h.file->content);
  expect(at == Content::npos, "failed read of a file of " + std::to_string(h.file->content.size()) +
                                  " bytes, progress " + std::to_string(progress) + ", left byte " + std::to_string(at) +
                                  " neither old, read nor zero");
  // Both sides have to go on from the same state, so the model takes the bytes and the count that
  // the real read left.
  h.buffer.assign(data, h.len);
  h.progress = progress;
}

// A cancel of an async transfer keeps whatever requests had completed, so
// the driver checks that each byte is one the transfer could have left and
// takes it as the model's.
void Driver::cancel_in_flight(Slot &slot) {
  Handle &h = slot.model;
  nbio_cancel(slot.real);
  slot.in_flight = false;
  const bool reading = h.state == State::reading;
  // Leaves the buffer as it was before the read, so the check below can use it as the old bytes.
  model_cancel(h);
  note(slot, "cancel in flight");
  if (reading) {
    if (h.len == 0) return;
    const auto *data = static_cast<const unsigned char *>(nbio_get_ptr(slot.real, nullptr));
    expect(data != nullptr, "no buffer after a cancelled read");
    const size_t at = h.buffer.first_outside(data, h.len, h.file->content);
    expect(at == Content::npos, "cancelled read left byte " + std::to_string(at) + " neither old, read nor zero");
    h.buffer.assign(data, h.len);
    return;
  }
  if (h.mode == NBIO_MODE_WRITE_ATOMIC) {
    // Cancelled after its rename, the save has replaced the target.
    std::vector<unsigned char> real;
    const bool replaced = read_whole_file(slot.path, &real) && h.buffer.first_mismatch(real.data(), real.size()) == Content::npos;
    // Where the file already held the same bytes, a rename cannot be told from none, and at_path
    // stays as it is.
    if (replaced && (!slot.at_path || slot.at_path->content.first_mismatch(real.data(), real.size()) != Content::npos)) {
      // A new File and not new content in the old one: a rename puts another file under the name,
      // and a handle may still refer to the one before.
      slot.at_path = std::make_shared<File>();
      slot.at_path->content = h.buffer;
    }
    check_disk(slot);
    return;
  }
  const Content before = h.file->content;
  // The file read back is the one this handle writes, because step() refuses the cancel once
  // another file has the name.
  adopt_disk(slot, before);
}

// After a cut-short write each byte of the file is its old one, the
// buffer's or, past the old end, zero; the file grew by no more than the
// buffer reaches. The ring writes through the descriptor, so nothing waits
// in a stream.
void Driver::adopt_disk(Slot &slot, const Content &before) {
  // With 1000 bytes before and a buffer of 4096, a size from 1000 to 4096 is accepted and 5000 is
  // not.
  Handle &h = slot.model;
  std::vector<unsigned char> real;
  expect(read_whole_file(slot.path, &real), "cannot read " + slot.path + " after a cancelled write");
  expect(real.size() >= before.size() && real.size() <= std::max(before.size(), h.len),
         "cancelled write left " + std::to_string(real.size()) + " bytes, " + std::to_string(before.size()) +
             " before, buffer " + std::to_string(h.len));
  // Zeros up to the real size make a gap between the old end and a later piece count as old bytes.
  Content old = before;
  old.resize_zero(real.size());
  const size_t at = old.first_outside(real.data(), real.size(), h.buffer);
  expect(at == Content::npos, "cancelled write left byte " + std::to_string(at) + " neither old, written nor zero");
  h.file->content.assign(real.data(), real.size());
  h.pending = false;
}

void Driver::take_rename(Slot &slot) {
  // Set by the model when an atomic save has renamed its new file into place; the slot then takes
  // that File as the one at its name.
  if (!slot.model.replaced) return;
  slot.at_path = std::move(slot.model.replaced);
  slot.model.replaced.reset();
}

// Stays as it is, grows by one byte, goes to a telling size or grows by up to 69999 bytes. It
// never shrinks, since a smaller length is a misuse and belongs to misuse().
void Driver::resize(Slot &slot) {
  const size_t old_len = slot.model.len;
  uint32_t how, extra;
  pick(4, &how);
  pick(70000, &extra);
  size_t len = old_len;
  if (how == 1) len = old_len + 1;
  if (how == 2) len = std::max(old_len, pick_size());
  if (how == 3) len = old_len + extra;
  nbio_resize(slot.real, len);
  if (!slot.model.open) return;
  model_resize(slot.model, len);
  note(slot, "resize " + std::to_string(len));
  size_t got_len = sentinel;
  // Asked for again, as growing may have moved the buffer.
  auto *data = static_cast<unsigned char *>(nbio_get_ptr(slot.real, &got_len));
  expect(got_len == len, "length after resize is " + std::to_string(got_len));
  expect(data != nullptr || len == 0, "no buffer after resize");
  // A caller fills what it grew before it writes.
  fill_pattern(data + old_len, len - old_len);
  slot.model.buffer.set(old_len, data + old_len, len - old_len);
}

// No allocation of 2^62 bytes can succeed, so the handle must keep its buffer and length and
// report the failure, which check_state() compares after the step.
void Driver::resize_huge(Slot &slot) {
  nbio_resize(slot.real, size_t{1} << 62);
  model_resize_failed(slot.model);
  note(slot, "resize 2^62");
}

void Driver::get_ptr(Slot &slot, bool with_len) {
  size_t len = sentinel;
  auto *data = static_cast<const unsigned char *>(nbio_get_ptr(slot.real, with_len ? &len : nullptr));
  if (!slot.model.open) {
    expect(data == nullptr && len == sentinel, "nbio_get_ptr on a null handle");
    return;
  }
  note(slot, with_len ? "get_ptr" : "get_ptr without len");
  const Handle &h = slot.model;
  if (with_len) expect(len == h.len, "nbio_get_ptr reports length " + std::to_string(len));
  // Fresh, reading and writing handles keep their buffer to themselves.
  if (h.state != State::idle) {
    expect(data == nullptr, "nbio_get_ptr hands out the buffer while " + std::string(state_name(h.state)));
    return;
  }
  if (h.len == 0) return;
  expect(data != nullptr, "nbio_get_ptr withholds the buffer of an idle handle");
  const size_t at = h.buffer.first_mismatch(data, h.len);
  expect(at == Content::npos, "buffer differs from the model at byte " + std::to_string(at));
}

void Driver::fill(Slot &slot) {
  Handle &h = slot.model;
  uint32_t whole, start, count;
  pick(4, &whole);
  pick(static_cast<uint32_t>(h.len), &start);
  // `count` is one less than the number of bytes filled, so at least one is. With a length of 10
  // and a start of 7 it is 0 to 2, which fills 1 to 3 bytes and stays inside the buffer.
  pick(static_cast<uint32_t>(h.len - start), &count);
  if (whole == 0) {
    start = 0;
    count = static_cast<uint32_t>(h.len - 1);
  }
  auto *data = static_cast<unsigned char *>(nbio_get_ptr(slot.real, nullptr));
  expect(data != nullptr, "no buffer to fill");
  fill_pattern(data + start, count + 1u);
  h.buffer.set(start, data + start, count + 1u);
  note(slot, "fill " + std::to_string(start) + "+" + std::to_string(count + 1u));
}

void Driver::cancel(Slot &slot) {
  if (slot.in_flight) {
    cancel_in_flight(slot);
    return;
  }
  nbio_cancel(slot.real);
  if (!slot.model.open) return;
  model_cancel(slot.model);
  note(slot, "cancel");
}

void Driver::free(Slot &slot) {
  nbio_free(slot.real);
  slot.real = nullptr;
  if (!slot.model.open) return;
  model_free(slot.model);
  note(slot, "free");
  check_disk(slot);
}

void Driver::null_calls() {
  // These five have no result to check; they pass by returning.
  nbio_begin_read(nullptr);
  nbio_begin_write(nullptr);
  nbio_resize(nullptr, 10);
  nbio_cancel(nullptr);
  nbio_free(nullptr);
  size_t len = sentinel;
  expect(!nbio_iterate(nullptr), "nbio_iterate(null) gave true");
  expect(nbio_get_ptr(nullptr, &len) == nullptr && len == sentinel, "nbio_get_ptr(null) touched its results");
  expect(nbio_get_error(nullptr) == 0, "nbio_get_error(null) is not 0");
  expect(nbio_get_progress(nullptr) == 0, "nbio_get_progress(null) is not 0");
}

// Another process may change the file whenever this handle is not in the
// middle of writing it; the model cannot know what a concurrent writer's
// interleaving leaves behind, nor which of an async transfer's requests ran
// before the change.
// Renames `from` onto `to`; false when the system refuses because `to` is
// open, as Wine does even when every handle on it shares delete. POSIX and
// Windows itself always replace it.
bool Driver::rename_over(const std::string &from, const std::string &to, [[maybe_unused]] bool to_is_open) {
#ifdef _WIN32
  std::error_code error;
  std::filesystem::rename(from, to, error);
  // Only a refusal on a file that is open is let through; any other error fails the run below.
  if (error == std::errc::permission_denied && to_is_open) return false;
  expect(!error, "cannot rename onto " + to + ": " + error.message());
#else
  expect(std::rename(from.c_str(), to.c_str()) == 0, "cannot rename onto " + to);
#endif
  return true;
}

bool Driver::may_change_file(const Slot &slot) const {
  const Handle &h = slot.model;
  // Files are compared by identity: once another file has the name, a handle still writing the old
  // one does not stand in the way.
  return !slot.in_flight && !(h.open && h.file == slot.at_path && (h.state == State::writing || h.pending));
}

void Driver::change_file(Slot &slot, unsigned how) {
  // Picked for every kind of change, even a removal that has no use for the bytes.
  std::vector<unsigned char> bytes(pick_size());
  fill_pattern(bytes.data(), bytes.size());
  std::string what;
  if (how == 0) {
    what = "rewritten in place";
    expect(write_whole_file(slot.path, bytes, "wb"), "cannot rewrite " + slot.path);
    // A rewrite in place keeps the same File, so a handle open on it sees the new content in the
    // model too. The rename below makes a new File, and the handle keeps the old.
    if (!slot.at_path) slot.at_path = std::make_shared<File>();
    slot.at_path->content.assign(bytes.data(), bytes.size());
  } else if (how == 1 && slot.at_path) {
    what = "appended to";
    expect(write_whole_file(slot.path, bytes, "ab"), "cannot append to " + slot.path);
    const size_t old = slot.at_path->content.size();
    slot.at_path->content.resize_zero(old + bytes.size());
    slot.at_path->content.set(old, bytes.data(), bytes.size());
  } else if (how == 2 && slot.at_path) {
    what = "truncated";
    // Never grows the file: a pick of 4096 on a file of 1000 bytes leaves it at 1000.
    const size_t len = std::min(bytes.size(), slot.at_path->content.size());
    expect(truncate(slot.path.c_str(), static_cast<off_t>(len)) == 0, "cannot truncate " + slot.path);
    slot.at_path->content.resize_zero(len);
  } else if (how == 3) {
    what = "replaced by rename";
    const std::string fresh = slot.path + ".new";
    expect(write_whole_file(fresh, bytes, "wb"), "cannot write " + fresh);
    if (rename_over(fresh, slot.path, slot.model.open && slot.model.file == slot.at_path)) {
      slot.at_path = std::make_shared<File>();
      slot.at_path->content.assign(bytes.data(), bytes.size());
    } else {
      what = "kept: the rename onto it was refused while it is open";
      // Otherwise check_no_temp_left() would take it for a temporary file of the module.
      expect(unlink(fresh.c_str()) == 0, "cannot remove " + fresh);
    }
  } else if (keeps_open_names && slot.model.open && slot.model.file == slot.at_path) {
    what = "kept: its name stays until the handle on it closes";
  } else {
    // Also reached by an append or truncation when no file is there, and then nothing is unlinked.
    what = "removed";
    if (slot.at_path) expect(unlink(slot.path.c_str()) == 0, "cannot remove " + slot.path);
    slot.at_path.reset();
  }
  note(slot, "file " + what + ", now " + (slot.at_path ? std::to_string(slot.at_path->content.size()) : "missing"));
  check_disk(slot);
}

void Driver::misuse(Slot &slot) {
#ifdef _WIN32
  // A child here is this program run again up to this call, and an async
  // transfer need not end at the same call twice: its state is not replayed.
  if (nbio_is_async(slot.real)) return;
#endif
  const Handle &h = slot.model;
  uint32_t which;
  pick(4, &which);
  Call call = static_cast<Call>(which);
  size_t len = pick_size();
  // While a transfer runs, any of the four calls is a misuse. An idle handle has just one to
  // offer, a resize to less than its length, and none when its buffer is empty.
  if (!h.busy()) {
    if (h.len == 0) return;
    call = Call::resize;
    len = h.len - 1;
  }
  const char *message = misuse_message(h, call, len);
  expect(message != nullptr, "the driver chose a call that is no misuse");
  nbio_t *real = slot.real;
  // Made in a child because a misuse must end in abort; the handle and the model here stay as they
  // were.
  const nbio_test::ChildResult child = nbio_test::run_in_child([&] {
    switch (call) {
      case Call::begin_read:
        nbio_begin_read(real);
        break;
      case Call::begin_write:
        nbio_begin_write(real);
        break;
      case Call::resize:
        nbio_resize(real, len);
        break;
      case Call::free:
        nbio_free(real);
        break;
    }
  });
  ++misuses_;
  note(slot, std::string("misuse: ") + message);
  expect(child.ended_by_abort(), "misuse ended with signal " + std::to_string(child.signal) + ", exit code " +
                                     std::to_string(child.exit_code));
  // The message must be the whole output, so extra text fails as well.
  expect(child.out == std::string(message) + "\n", "misuse printed \"" + child.out + "\"");
}

void Driver::check_state(Slot &slot) {
  const Handle &h = slot.model;
  const int error = nbio_get_error(slot.real);
  expect(error == h.error, "nbio_get_error gives " + std::to_string(error) + ", the model " + std::to_string(h.error));
  size_t len = sentinel;
  const void *data = nbio_get_ptr(slot.real, &len);
  expect(len == h.len, "length is " + std::to_string(len));
  if (slot.in_flight) {
    const size_t progress = nbio_get_progress(slot.real);
    // The model cannot know which requests have completed, so progress has only to stay within the
    // length and never go back between two looks.
    expect(progress >= slot.seen_progress && progress <= h.len,
           "progress in flight is " + std::to_string(progress) + " after " + std::to_string(slot.seen_progress));
    slot.seen_progress = progress;
    expect(data == nullptr, "buffer handed out while requests are in flight");
    return;
  }
  const size_t progress = nbio_get_progress(slot.real);
  expect(progress == h.progress, "progress is " + std::to_string(progress) + ", the model " + std::to_string(h.progress));
  if (h.state != State::idle) expect(data == nullptr, "buffer handed out while " + std::string(state_name(h.state)));
  if (h.state == State::idle && h.len > 0) expect(data != nullptr, "buffer withheld while idle");
}

// The disk holds what the model says whenever no stream may still hold
// unwritten bytes of this file.
void Driver::check_disk(const Slot &slot) {
  const Handle &h = slot.model;
  // Bytes may still wait in the handle's stream, and the disk is then allowed to lag behind the
  // model.
  if (h.open && h.file == slot.at_path && h.pending) return;
  std::vector<unsigned char> real;
  const bool exists = read_whole_file(slot.path, &real);
  expect(exists == (slot.at_path != nullptr), slot.path + (exists ? " exists" : " is missing"));
  if (!exists) return;
  const Content &want = slot.at_path->content;
  expect(real.size() == want.size(), "file holds " + std::to_string(real.size()) + " bytes, the model " +
                                         std::to_string(want.size()));
  const size_t at = want.first_mismatch(real.data(), real.size());
  expect(at == Content::npos, "file differs from the model at byte " + std::to_string(at));
}

void Driver::close_all() {
  for (Slot &slot : slots_) {
    if (slot.model.open) {
      // Let run to its end rather than cancelled, so that its result is checked as well.
      if (slot.in_flight) finish_in_flight(slot);
      // Covers a transfer that goes step by step; after it the handle is not busy, and freeing it
      // is no misuse.
      nbio_cancel(slot.real);
      model_cancel(slot.model);
      nbio_free(slot.real);
      model_free(slot.model);
      slot.real = nullptr;
      check_disk(slot);
    }
    // Comes after the free, as Windows keeps the name while a handle is open. The result is
    // ignored, since the file may be missing already.
    unlink(slot.path.c_str());
    slot.at_path.reset();
  }
  check_no_temp_left();
}

void Driver::finish_in_flight(Slot &slot) {
  // Bounds the wait, so a transfer that never ends fails the run with a message instead of hanging
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool ended;
  while (!(ended = nbio_iterate(slot.real)) && std::chrono::steady_clock::now() < deadline) {
  }
  expect(ended, "an async transfer on " + slot.path + " did not end within a minute");
  iterate_in_flight(slot, true);
}

// With every handle freed and both names removed, a save that left its
// temporary file behind shows in the directory.
void Driver::check_no_temp_left() {
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(dir_, error))
    expect(false, "left behind in " + dir_ + ": " + entry.path().filename().string());
  expect(!error, "cannot list " + dir_ + ": " + error.message());
}

void Driver::fill_pattern(unsigned char *at, size_t len) {
  // A byte depends on i + seed alone and the seed grows with each call, so successive fills are
  // the same sequence moved by one: byte 0 with seed 8 is byte 1 with seed 7. Bytes left from an
  // earlier fill therefore show up as a mismatch.
  const uint32_t seed = next_seed_++;
  for (size_t i = 0; i < len; ++i) at[i] = static_cast<unsigned char>(((i + seed) * 2654435761u) >> 13);
}

}  // namespace nbio_model
