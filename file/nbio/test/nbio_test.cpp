// Self-test: writes test.bin (1 MiB of 0x42) in steps, reads it back in
// steps, and prints one line for each expectation that fails. Silent when
// everything holds; the exit status is 0 either way.

#include <nbio/nbio.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *test_file = "test.bin";
constexpr size_t test_len = 1048576;
constexpr unsigned char test_byte = 0x42;

// Steps to the end of the transfer; true when more than one call was needed.
bool run_transfer(nbio_t *handle) {
  bool looped = false;
  while (!nbio_iterate(handle)) looped = true;
  return looped;
}

bool holds_test_bytes(const unsigned char *ptr, size_t size) {
  if (size < test_len) return false;
  if (ptr[0] != test_byte) return false;
  return std::memcmp(ptr, ptr + 1, test_len - 1) == 0;
}

void nbio_write_test() {
  nbio_t *write = nbio_open(test_file, NBIO_MODE_WRITE);
  if (!write) {
    std::puts("ERROR: cannot open test.bin for writing");
    return;
  }
  nbio_resize(write, test_len);

  size_t size = 0;
  void *ptr = nbio_get_ptr(write, &size);
  if (size != test_len) std::puts("ERROR: wrong size (1)");
  if (ptr && size >= test_len) std::memset(ptr, test_byte, test_len);

  nbio_begin_write(write);
  if (!run_transfer(write)) std::puts("Write finished immediately?");
  nbio_free(write);
}

void nbio_read_test() {
  nbio_t *read = nbio_open(test_file, NBIO_MODE_READ);
  if (!read) {
    std::puts("ERROR: cannot open test.bin for reading");
    return;
  }

  size_t size = 0;
  void *ptr = nbio_get_ptr(read, &size);
  if (size != test_len) std::puts("ERROR: wrong size (2)");
  if (ptr) std::puts("Read pointer is available before iterating?");

  nbio_begin_read(read);
  if (!run_transfer(read)) std::puts("Read finished immediately?");

  ptr = nbio_get_ptr(read, &size);
  if (size != test_len) std::puts("ERROR: wrong size (3)");
  if (!ptr || !holds_test_bytes(static_cast<const unsigned char *>(ptr), size))
    std::puts("ERROR: wrong data");
  nbio_free(read);
}

}  // namespace

int main() {
  nbio_write_test();
  nbio_read_test();
  return 0;
}
