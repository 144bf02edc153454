// Fixtures shared by the suite: scratch directories and patterned files;
// child processes come from child_process.hpp.
#pragma once

#include "child_process.hpp"
#include "pattern.hpp"

#include <nbio/nbio.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The async run of the suite opens every handle with NBIO_ASYNC, on a build
// of the library that puts every transfer on the ring.
#ifdef NBIO_TEST_ASYNC
#define nbio_open(path, mode) nbio_open((path), (mode) | NBIO_ASYNC)
#endif

namespace nbio_test {

// Whether this run's handles are async: their transfers take as many calls
// as the device needs, not the stream's exact count.
#ifdef NBIO_TEST_ASYNC
constexpr bool async_run = true;
#else
constexpr bool async_run = false;
#endif

// The calls a transfer took, against the stream's exact count; an async run
// asks only that the transfer ended.
::testing::AssertionResult calls_are(int calls, int stream_calls);

// A test of how the stream moves a transfer call by call: the async run
// has no such steps to pin.
#define SKIP_ON_ASYNC_RUN() \
  if (::nbio_test::async_run) GTEST_SKIP() << "pins the stream's calls one by one"


// A UTF-8 path, the form nbio_open takes, as the file system library's
// path: on Windows a narrow string would be read in the ANSI code page.
std::filesystem::path fs_path(const std::string &utf8);

void write_file(const std::string &path, const std::vector<unsigned char> &bytes);
std::vector<unsigned char> read_file(const std::string &path);
bool file_exists(const std::string &path);

// Leaves none of the file's pages in the page cache, so that its reads wait
// for the device (where the system can be asked to; elsewhere a no-op).
void drop_cached(const std::string &file);

// Opens `file` in `mode`, grows the buffer to `content`'s length and copies
// it in; null when the open fails.
nbio_t *open_with_content(const std::string &file, unsigned mode, const std::vector<unsigned char> &content);

// Why the open just before failed, for the assertion on its result: errno,
// read before anything else can change it.
std::string open_error();

// A test of something Windows does not have, skipped there with the reason.
#ifdef _WIN32
#define SKIP_ON_WINDOWS(what) GTEST_SKIP() << "Windows has no " << (what)
#else
#define SKIP_ON_WINDOWS(what) static_cast<void>(0)
#endif

// Makes `link` a symbolic link to `target`; empty on success, otherwise why
// not (on Windows the process may lack the privilege, and Wine makes a
// plain file instead of a link).
std::string make_symlink(const std::string &target, const std::string &link);

#ifndef _WIN32
// The descriptors this process holds open on `file`, found through
// /proc/self/fd.
std::vector<int> descriptors_of(const std::string &file);
#endif

// Caps the size of files this process may write; writes past it fail with
// EFBIG instead of raising SIGXFSZ. no_file_size_limit lifts the cap.
// Windows has no such cap: there it fails the test.
void limit_file_size(unsigned long long bytes);
constexpr unsigned long long no_file_size_limit = ~0ull;

// The name of an errno value ("EFBIG"), for messages; the number where the
// C library knows no names.
std::string errno_name(int error);

// How many files, rings and other descriptors (on Windows, handles) the
// process holds; -1 where the system does not say.
long open_descriptors();

// The count open_descriptors gives once the process's engine runs: it is
// started, with a handle opened and freed on `scratch_file`, so that its
// ring and threads, which stay until the process exits, are not counted as
// a handle's.
long descriptors_beside_the_engine(const std::string &scratch_file);

// Polls until `done` holds, for at most 10 s: what the engine does after a
// free takes a moment.
bool eventually(const std::function<bool()> &done);

// Steps a started transfer to its end; returns how many calls it took, or
// -1 if it was still busy after `limit` calls (after a minute, on an async
// handle).
int iterate_to_end(nbio_t *handle, int limit = 100000);

// The call that ends a started transfer: the next one on the stream, the
// first of however many the device needs on an async handle.
bool ends_transfer(nbio_t *handle);

// Steps a whole-file write until it has ended or stalled with its error set;
// true when it stalled (busy, the error set), as one call shows on the
// stream.
bool stalls(nbio_t *handle);

// True when every byte of `got` is the file's byte at its offset or zero,
// as after a failed async read whose requests completed in any order.
bool read_or_zero(const std::vector<unsigned char> &got, const std::vector<unsigned char> &file);

// Copies the handle's buffer; empty when it is withheld.
std::vector<unsigned char> buffer_of(nbio_t *handle);

// What a program the suite started did: its exit status (-1 when it did not
// exit), and what it wrote to standard output and standard error, as text
// (Windows' "\r\n" line ends read "\n").
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` (the program, then its arguments) to its end with both
// outputs captured; standard error goes to a file, so that neither output
// can fill while the other is read. `in_child` runs in the child before the
// program starts (POSIX only: Windows starts the program directly).
ProgramRun run_command(const std::vector<std::string> &command, const std::function<void()> &in_child = {});

// A fresh scratch directory per test, removed with everything in it.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace nbio_test
