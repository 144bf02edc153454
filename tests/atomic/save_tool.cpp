// nbio_atomic_save PATH LEN: saves LEN patterned bytes over PATH through
// NBIO_MODE_WRITE_ATOMIC, for tests that watch a save from outside the
// process. Exits 0 on success, 1 with the error on standard output otherwise.

#include <nbio/nbio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::puts("usage: nbio_atomic_save PATH LEN");
    return 2;
  }
  const size_t len = std::strtoull(argv[2], nullptr, 10);
  nbio_t *h = nbio_open(argv[1], NBIO_MODE_WRITE_ATOMIC);
  if (!h) {
    std::printf("open: %s\n", std::strerror(errno));
    return 1;
  }
  nbio_resize(h, len);
  auto *data = static_cast<unsigned char *>(nbio_get_ptr(h, nullptr));
  for (size_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
  nbio_begin_write(h);
  while (!nbio_iterate(h)) {
  }
  const int error = nbio_get_error(h);
  nbio_free(h);
  if (error != 0) std::printf("save: %s\n", std::strerror(error));
  return error == 0 ? 0 : 1;
}
