/* A C11 user of an installed nbio: saves a file in steps, loads it back in
 * steps and takes the buffer, loads it again in one call, and prints the
 * header's version for the test to compare. */
#include <nbio/nbio.h>

#include <stdio.h>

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

static int holds_the_pattern(const unsigned char *data, size_t len) {
  int ok = data != NULL && len == LEN;
  for (size_t i = 0; ok && i < LEN; ++i) ok = data[i] == (unsigned char)(i * 7);
  return ok;
}

static int load(const char *path) {
  nbio_t *h = nbio_open(path, NBIO_MODE_READ);
  if (!h) return 0;
  nbio_begin_read(h);
  int steps = 1;
  while (!nbio_iterate(h)) ++steps;
  const int ok = steps == 4 && nbio_get_progress(h) == LEN && nbio_get_error(h) == 0;
  size_t len = 0;
  unsigned char *data = nbio_take(h, &len);
  const int taken = holds_the_pattern(data, len);
  nbio_release(data);
  return ok && taken;
}

static int load_in_one_call(const char *path) {
  size_t len = 0;
  unsigned char *data = nbio_load(path, &len);
  const int ok = holds_the_pattern(data, len);
  nbio_release(data);
  return ok;
}

int main(int argc, char **argv) {
  if (argc != 2 || !save(argv[1]) || !load(argv[1]) || !load_in_one_call(argv[1])) {
    fputs("consumer: save and load failed\n", stderr);
    return 1;
  }
  if (nbio_version() != NBIO_VERSION) {
    fprintf(stderr, "consumer: the library is version %d, its header %d\n", nbio_version(), NBIO_VERSION);
    return 1;
  }
  printf("%d.%d.%d\n", NBIO_VERSION_MAJOR, NBIO_VERSION_MINOR, NBIO_VERSION_PATCH);
  return 0;
}
