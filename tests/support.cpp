#include "support.hpp"

#include "coverage_hook.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace nbio_test {

std::vector<unsigned char> pattern(size_t len, unsigned seed) {
  std::vector<unsigned char> bytes(len);
  for (size_t i = 0; i < len; ++i)
    bytes[i] = static_cast<unsigned char>(((i + seed) * 2654435761u) >> 13);
  return bytes;
}

void write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::vector<unsigned char> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

nbio_t *open_with_content(const std::string &file, unsigned mode, const std::vector<unsigned char> &content) {
  nbio_t *h = nbio_open(file.c_str(), mode);
  if (!h) return nullptr;
  nbio_resize(h, content.size());
  if (!content.empty()) std::memcpy(nbio_get_ptr(h, nullptr), content.data(), content.size());
  return h;
}

int iterate_to_end(nbio_t *handle, int limit) {
  for (int calls = 1; calls <= limit; ++calls)
    if (nbio_iterate(handle)) return calls;
  return -1;
}

std::vector<unsigned char> buffer_of(nbio_t *handle) {
  size_t len = 0;
  auto *data = static_cast<const unsigned char *>(nbio_get_ptr(handle, &len));
  if (!data) return {};
  return {data, data + len};
}

void ScratchDir::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nbio-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
}

void ScratchDir::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

namespace {

std::string drain(int fd) {
  std::string out;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(got));
  return out;
}

ChildResult run_forked(const std::function<void()> &in_child) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    keep_coverage_of_aborting_child();
    in_child();
    std::fflush(stdout);
    _exit(0);
  }
  close(fds[1]);
  result.out = drain(fds[0]);
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return result;
  result.exited = WIFEXITED(status);
  if (result.exited) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace

ChildResult run_in_child(const std::function<void()> &body) { return run_forked(body); }

ChildResult run_program(const std::string &program, const std::string &cwd) {
  return run_forked([&] {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  });
}

}  // namespace nbio_test
