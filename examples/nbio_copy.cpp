// nbio-copy [--stream] SRC DST: copies a file through two nbio handles, one
// step per turn of the loop, showing progress on standard output. The target
// is replaced atomically, so a copy that fails leaves it as it was. The
// handles run on io_uring where the kernel grants it; --stream keeps them on
// the stream calls. Errors go to standard error; the exit status is 0 on success, 1 on a failure, 2 on a
// wrong command line.

#include "progress.hpp"

#include <nbio/nbio.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace {

constexpr const char *usage = "usage: nbio-copy [--stream] SRC DST\n";
constexpr const char *help =
    "Copies SRC to DST in steps, showing the progress of each.\n"
    "DST is replaced atomically: a copy that fails leaves it as it was.\n"
    "Transfers run on io_uring where the kernel allows it; --stream runs them\n"
    "on the stream calls, 64 KiB a step.\n";

int fail(const char *what, const char *path, std::error_code ec) {
  std::fprintf(stderr, "nbio-copy: %s '%s': %s\n", what, path, ec.message().c_str());
  return 1;
}

// Steps the started transfer of `file` to its end, showing its progress.
std::error_code run(nbio::handle &file, const char *label, bool terminal) {
  progress shown(stdout, terminal, label, file.size());
  while (!file.step()) shown.update(file.progress());
  const std::error_code ec = file.error();
  shown.finish(!ec);
  return ec;
}

// A directory opens as a stream whose length is nonsense; say what it is.
bool is_directory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s%s", usage, help);
    return 0;
  }
  const bool stream = argc > 1 && std::strcmp(argv[1], "--stream") == 0;
  if (argc != 3 + stream) {
    std::fputs(usage, stderr);
    return 2;
  }
  const char *src = argv[1 + stream];
  const char *dst = argv[2 + stream];
  const nbio::backend on = stream ? nbio::backend::stream : nbio::backend::async;
  const bool terminal = isatty(STDOUT_FILENO) == 1;

  if (is_directory(src)) return fail("cannot copy", src, nbio::errno_code(EISDIR));
  std::error_code ec;
  nbio::handle in = nbio::open(src, nbio::mode::read, ec, on);
  if (ec) return fail("cannot open", src, ec);
  if ((ec = in.begin_read()) || (ec = run(in, "reading", terminal))) return fail("cannot read", src, ec);

  nbio::handle out = nbio::open(dst, nbio::mode::write_atomic, ec, on);
  if (ec == std::errc::invalid_argument) {
    // Replacing a device, a pipe or a socket would remove it, not write it.
    std::fprintf(stderr, "nbio-copy: cannot replace '%s': not a regular file\n", dst);
    return 1;
  }
  if (ec) return fail("cannot create", dst, ec);
  if ((ec = out.resize(in.size()))) return fail("no memory for", dst, ec);
  if (!in.buffer().empty()) std::memcpy(out.buffer().data(), in.buffer().data(), in.buffer().size());
  in = nbio::handle();
  if ((ec = out.begin_write()) || (ec = run(out, "writing", terminal))) return fail("cannot write", dst, ec);
  return 0;
}
