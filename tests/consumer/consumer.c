/* A C11 user of an installed nbio: saves a file in steps, loads it back,
 * and prints the header's version for the test to compare. */
#include <nbio/nbio.h>

#include <stdio.h>
#include <string.h>

#define LEN 200000

static int save(const char *path) {
  nbio_t *h = nbio_open(path, NBIO_MODE_WRITE);
  if (!h) return 0;
  nbio_resize(h, LEN);
  unsigned char *data = nbio_get_ptr(h, NULL);
  for (size_t i = 0; i < LEN; ++i) data[i] = (unsigned char)(i * 7);
  nbio_begin_write(h);
  while (!nbio_iterate(h)) {
  }
  const int ok = nbio_get_error(h) == 0;
  nbio_free(h);
  return ok;
}

static int load(const char *path) {
  nbio_t *h = nbio_open(path, NBIO_MODE_READ);
  if (!h) return 0;
  nbio_begin_read(h);
  int steps = 1;
  while (!nbio_iterate(h)) ++steps;
  size_t len = 0;
  const unsigned char *data = nbio_get_ptr(h, &len);
  int ok = steps == 4 && len == LEN && nbio_get_progress(h) == LEN && nbio_get_error(h) == 0;
  for (size_t i = 0; ok && i < LEN; ++i) ok = data[i] == (unsigned char)(i * 7);
  nbio_free(h);
  return ok;
}

int main(int argc, char **argv) {
  if (argc != 2 || !save(argv[1]) || !load(argv[1])) {
    fputs("consumer: save and load failed\n", stderr);
    return 1;
  }
  printf("%d.%d.%d\n", NBIO_VERSION_MAJOR, NBIO_VERSION_MINOR, NBIO_VERSION_PATCH);
  return 0;
}
