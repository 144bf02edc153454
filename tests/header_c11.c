/* The public header compiles as C11 and links from C. */
#include <nbio/nbio.h>

int main(void) {
  size_t len = 0;
  nbio_t *handle = nbio_open("/nonexistent/nbio/file", NBIO_MODE_READ);
  bool done = nbio_iterate(handle);
  return (handle == NULL && !done && nbio_get_ptr(handle, &len) == NULL && nbio_get_error(handle) == 0) ? 0 : 1;
}
