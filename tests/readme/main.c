/* A reader's own program for the README's pkg-config line: it needs nbio's
 * header and library and nothing else. */
#include <nbio/nbio.h>

int main(void) {
  nbio_t *file = nbio_open("main.c", NBIO_MODE_READ);
  if (!file) return 1;
  nbio_begin_read(file);
  while (!nbio_iterate(file)) {
  }
  const int error = nbio_get_error(file);
  nbio_free(file);
  return error == 0 ? 0 : 1;
}
