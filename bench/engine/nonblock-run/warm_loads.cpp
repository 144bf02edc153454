// A throwaway program, kept with its figures: 10,000 warm 4 KiB files (made
// in DIR on the first run), loaded one at a time with open, fstat, read and
// close ("loop") and with nbio_open(NBIO_MODE_READ | NBIO_ASYNC), begin and
// iterate ("nbio"), five rounds; prints µs a file each round. Built
// against build/file/nbio/libnbio.a (-Ifile -luring -lpthread); run as
// warm_loads DIR [loop|nbio|both].
#include <nbio/nbio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

static double now() { return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int main(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : "/work/scratch/warm4k";
  const int n = 10000;
  const char *what = argc > 2 ? argv[2] : "both";
  mkdir(dir, 0755);
  std::vector<std::string> names;
  char buf[4096];
  memset(buf, 'x', sizeof buf);
  for (int i = 0; i < n; ++i) {
    names.push_back(std::string(dir) + "/f" + std::to_string(i));
    struct stat st;
    if (stat(names.back().c_str(), &st) != 0) {
      int fd = open(names.back().c_str(), O_WRONLY | O_CREAT, 0644);
      if (write(fd, buf, sizeof buf) != 4096) return 1;
      close(fd);
    }
  }
  for (int round = 0; round < 5; ++round) {
    if (!strcmp(what, "both") || !strcmp(what, "loop")) {
      double t0 = now();
      for (int i = 0; i < n; ++i) {
        int fd = open(names[i].c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        fstat(fd, &st);
        char *p = (char *)malloc(st.st_size);
        if (read(fd, p, st.st_size) != st.st_size) return 2;
        close(fd);
        free(p);
      }
      printf("loop %.2f us/file\n", (now() - t0) / n);
    }
    if (!strcmp(what, "both") || !strcmp(what, "nbio")) {
      double t0 = now();
      for (int i = 0; i < n; ++i) {
        nbio_t *h = nbio_open(names[i].c_str(), NBIO_MODE_READ | NBIO_ASYNC);
        nbio_begin_read(h);
        while (!nbio_iterate(h)) {}
        if (nbio_get_error(h)) return 3;
        nbio_free(h);
      }
      printf("nbio %.2f us/file\n", (now() - t0) / n);
    }
  }
}
