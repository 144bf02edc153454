// nbio-copy [--stream] SRC DST: copies a file through two nbio handles, one
// step per turn of the loop, showing progress on standard output. The target
// is replaced atomically, so a copy that fails leaves it as it was. The
// handles run on io_uring where the kernel grants it; --stream keeps them on
// the stream calls. Without --stream the two files are opened on the engine
// too, at once. Errors go to standard error; the exit status is 0 on
// success, 1 on a failure, 2 on a wrong command line.

#include "arguments.hpp"
#include "progress.hpp"

#include <nbio/nbio.hpp>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr const char *usage = "usage: nbio-copy [--stream] SRC DST\n";
constexpr const char *help =
    "Copies SRC to DST in steps, showing the progress of each.\n"
    "DST is replaced atomically: a copy that fails leaves it as it was.\n"
    "Transfers and the two opens run on an engine (io_uring where the kernel\n"
    "allows it, worker threads elsewhere); --stream runs them on the stream\n"
    "calls, 64 KiB a step.\n";

int fail(const char *what, const char *path, std::error_code ec) {
  std::fprintf(stderr, "nbio-copy: %s '%s': %s\n", what, path, ec.message().c_str());
  return 1;
}

// Waits for the answer to `file`'s open, made on the engine when deferred
// (at once otherwise), and returns its error.
std::error_code answer(nbio::handle &file) {
  while (!file.step()) file.wait(100);
  return file.error();
}

// Steps the started transfer of `file` to its end, showing its progress.
std::error_code run(nbio::handle &file, const char *label, bool terminal) {
  progress shown(stdout, terminal, label, file.size());
  while (!file.step()) {
    shown.update(file.progress());
    file.wait(100);
  }
  const std::error_code ec = file.error();
  shown.finish(!ec);
  return ec;
}

bool stdout_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(STDOUT_FILENO) == 1;
#endif
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args = utf8_arguments(argc, argv);
  const size_t count = args.size();
  if (count == 2 && (args[1] == "--help" || args[1] == "-h")) {
    std::printf("%s%s", usage, help);
    return 0;
  }
  const bool stream = count > 1 && args[1] == "--stream";
  if (count != 3u + stream) {
    std::fputs(usage, stderr);
    return 2;
  }
  const char *src = args[1 + stream].c_str();
  const char *dst = args[2 + stream].c_str();
  const nbio::backend on = stream ? nbio::backend::stream : nbio::backend::async_deferred_open;
  const bool terminal = stdout_is_terminal();

  std::error_code ec;
  std::error_code out_ec;
  nbio::handle in = nbio::open(src, nbio::mode::read, ec, on);
  nbio::handle out;
  if (!ec) out = nbio::open(dst, nbio::mode::write_atomic, out_ec, on);
  // Both answers come before a byte moves: a target that cannot be made
  // fails the copy at once, not after reading all of a large source, and no
  // save is left half-opened for the engine to undo as the process exits.
  if (!ec) ec = answer(in);
  if (!out_ec && out) out_ec = answer(out);
  if (ec == std::errc::is_a_directory) return fail("cannot copy", src, ec);
  if (ec) return fail("cannot open", src, ec);
  // Replacing a device, a pipe or a socket would remove it, not write it.
  if (out_ec == std::errc::invalid_seek) {
    std::fprintf(stderr, "nbio-copy: cannot replace '%s': not a regular file\n", dst);
    return 1;
  }
  if (out_ec) return fail("cannot create", dst, out_ec);
  if ((ec = in.begin_read()) || (ec = run(in, "reading", terminal))) return fail("cannot read", src, ec);
  if ((ec = out.resize(in.size()))) return fail("no memory for", dst, ec);
  if (!in.buffer().empty()) std::memcpy(out.buffer().data(), in.buffer().data(), in.buffer().size());
  in = nbio::handle();
  if ((ec = out.begin_write()) || (ec = run(out, "writing", terminal))) return fail("cannot write", dst, ec);
  return 0;
}
