// The reference model of handles and the files they reach: what each
// operation must return and leave behind, worked out without touching a file.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace nbio_model {

// Bytes of a buffer or a file. The module zeroes every byte it allocates, so
// all of them are known.
class Content {
 public:
  size_t size() const { return bytes_.size(); }
  void resize_zero(size_t len) { bytes_.resize(len, 0); }
  void assign(const unsigned char *src, size_t len);
  void set(size_t at, const unsigned char *src, size_t len);
  // Copies `len` bytes at offset `at` of `from` to the same offset here,
  // growing this content as a file grows when written past its end.
  void copy_range(const Content &from, size_t at, size_t len);
  // The first offset at which `real` differs, or npos.
  size_t first_mismatch(const unsigned char *real, size_t len) const;
  // The same for the first `len` bytes only.
  size_t first_mismatch_in(const unsigned char *real, size_t len) const;
  // The first offset at which `real` holds neither this content's byte nor
  // `other`'s nor zero, or npos: what requests completing in any order may
  // leave when only some of them ran.
  size_t first_outside(const unsigned char *real, size_t len, const Content &other) const;
  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  std::vector<unsigned char> bytes_;
};

// One file on disk: several names and handles may reach the same one.
struct File {
  Content content;
};

enum class State { fresh, idle, reading, writing };

struct Handle {
  bool open = false;
  unsigned mode = 0;
  State state = State::fresh;
  size_t progress = 0;
  size_t len = 0;
  int error = 0;
  Content buffer;
  std::shared_ptr<File> file;
  // A write cancelled on a buffered stream may have left bytes in the
  // stream's buffer, so the disk could lag behind the file until the next
  // begin or free; the model does not count on the streams being unbuffered.
  bool pending = false;
  // A mode-6 save keeps its bytes in a temporary file of its own; once its
  // data has moved, the commit calls still to come (the third from last
  // renames it over the target, which `replaced` then holds until the
  // driver puts it at the path).
  unsigned commit_left = 0;
  std::shared_ptr<File> replaced;
  // Between a rename or cancel and the next write a mode-6 handle holds no
  // file, and a read fails at once.
  bool has_temp = false;

  bool busy() const { return state == State::reading || state == State::writing; }
};

// What nbio_open must do to `at_path` (the file the name leads to, null when
// missing) and the handle it gives, for every mode and unknown modes.
struct OpenOutcome {
  bool ok;
  int error;
};
OpenOutcome model_open(Handle &h, std::shared_ptr<File> &at_path, unsigned mode);

void model_begin(Handle &h, bool read);
bool model_iterate(Handle &h);
void model_resize(Handle &h, size_t len);
void model_resize_failed(Handle &h);
void model_cancel(Handle &h);
void model_free(Handle &h);

// The message a misuse prints, or null when the call is no misuse.
enum class Call { begin_read, begin_write, resize, free };
const char *misuse_message(const Handle &h, Call call, size_t resize_len);

}  // namespace nbio_model
