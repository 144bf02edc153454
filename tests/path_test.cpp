// Paths that are not regular files, and transfers against the stream's
// direction: each fails with the one errno of its cause or moves what the
// device gives. Names beyond ASCII work as the UTF-8 they are given in.
#include "support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace nbio_test;

namespace {

struct BadPath {
  const char *name;
  std::string (*make)(const std::string &dir);
  int reading_errno;  // modes 0, 2, 3 and 5
  int writing_errno;  // modes 1 and 4, and 6 on Windows
};

void PrintTo(const BadPath &p, std::ostream *os) { *os << p.name; }

std::string through_a_file(const std::string &dir) {
  write_file(dir + "/plain", pattern(10));
  return dir + "/plain/f";
}
std::string empty(const std::string &) { return ""; }

#ifdef _WIN32
// The limits of the wide calls' paths and of one name in them.
constexpr size_t path_max = MAX_PATH;
constexpr size_t name_max = 255;

std::string invalid_name_character(const std::string &dir) { return dir + "/a<b"; }
std::string invalid_utf8(const std::string &dir) { return dir + "/\xff\xfe"; }
std::string directory(const std::string &dir) { return dir; }
#else
constexpr size_t path_max = PATH_MAX;
constexpr size_t name_max = NAME_MAX;

std::string dangling_link(const std::string &dir) {
  const std::string link = dir + "/dangling";
  if (symlink((dir + "/missing/target").c_str(), link.c_str()) != 0) return {};
  return link;
}
std::string socket_name(const std::string &dir) {
  const std::string name = dir + "/socket";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name.c_str());
  const bool bound = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return bound ? name : std::string{};
}
#endif
std::string longer_than_path_max(const std::string &dir) { return dir + "/" + std::string(path_max, 'a'); }
std::string name_longer_than_name_max(const std::string &dir) { return dir + "/" + std::string(name_max + 1, 'a'); }

#ifdef _WIN32
// Windows has no error for a file used as a directory: that path is missing.
const BadPath bad_paths[] = {
    {"directory", directory, EISDIR, EISDIR},
    {"path_through_a_file", through_a_file, ENOENT, ENOENT},
    {"empty", empty, ENOENT, ENOENT},
    {"longer_than_path_max", longer_than_path_max, ENAMETOOLONG, ENAMETOOLONG},
    {"name_longer_than_name_max", name_longer_than_name_max, ENAMETOOLONG, ENAMETOOLONG},
    {"invalid_name_character", invalid_name_character, EINVAL, EINVAL},
    {"invalid_utf8", invalid_utf8, EILSEQ, EILSEQ},
};
constexpr unsigned last_mode = NBIO_MODE_WRITE_ATOMIC;
#else
const BadPath bad_paths[] = {
    {"dangling_link_into_a_missing_directory", dangling_link, ENOENT, ENOENT},
    {"path_through_a_file", through_a_file, ENOTDIR, ENOTDIR},
    {"empty", empty, ENOENT, ENOENT},
    {"longer_than_path_max", longer_than_path_max, ENAMETOOLONG, ENAMETOOLONG},
    {"name_longer_than_name_max", name_longer_than_name_max, ENAMETOOLONG, ENAMETOOLONG},
};
constexpr unsigned last_mode = NBIO_MODE_READ_WRITE_ALT;
#endif

}  // namespace

class BadPathOpen : public ScratchDir, public ::testing::WithParamInterface<BadPath> {};

TEST_P(BadPathOpen, fails_in_every_mode_with_its_errno_and_creates_nothing) {
  const std::string p = GetParam().make(dir());
  const auto entries = [&] { return std::distance(std::filesystem::directory_iterator(fs_path(dir())), {}); };
  const auto made = entries();
  for (unsigned mode = 0; mode <= last_mode; ++mode) {
    const bool writing = mode == NBIO_MODE_WRITE || mode == NBIO_MODE_WRITE_WHOLE || mode == NBIO_MODE_WRITE_ATOMIC;
    errno = 0;
    EXPECT_EQ(nbio_open(p.c_str(), mode), nullptr) << "mode " << mode;
    const int error = errno;
    EXPECT_EQ(error, writing ? GetParam().writing_errno : GetParam().reading_errno)
        << "mode " << mode << ": " << std::strerror(error);
  }
  EXPECT_FALSE(file_exists(dir() + "/missing"));
  EXPECT_EQ(entries(), made) << "the opens created something in " << dir();
}

INSTANTIATE_TEST_SUITE_P(Paths, BadPathOpen, ::testing::ValuesIn(bad_paths),
                         [](const auto &info) { return std::string(info.param.name); });

class SpecialPath : public ScratchDir {};

TEST_F(SpecialPath, dangling_link_to_a_missing_file_is_created_by_the_writing_modes_only) {
  const std::string refused = make_symlink(path("target"), path("link"));
  if (!refused.empty()) GTEST_SKIP() << refused;
  errno = 0;
  EXPECT_EQ(nbio_open(path("link").c_str(), NBIO_MODE_READ), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(file_exists(path("target")));
  nbio_t *h = nbio_open(path("link").c_str(), NBIO_MODE_WRITE);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_free(h);
  EXPECT_TRUE(file_exists(path("target")));
}

// A character device has no end to seek to: it measures 0 bytes, and a buffer
// grown by hand is filled from it.
TEST(DevZero, measures_zero_bytes_and_reads_zeros_into_a_grown_buffer) {
  SKIP_ON_WINDOWS("/dev/zero");
  nbio_t *h = nbio_open("/dev/zero", NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error();
  size_t len = 99;
  EXPECT_EQ(nbio_get_ptr(h, &len), nullptr);
  EXPECT_EQ(len, 0u);
  nbio_resize(h, 200000);
  std::memset(nbio_get_ptr(h, nullptr), 'x', 200000);
  nbio_begin_read(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), 4));
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(buffer_of(h), std::vector<unsigned char>(200000, 0));
  nbio_free(h);
}

TEST(DevZero, whole_read_in_mode_3_fills_the_buffer_in_one_call) {
  SKIP_ON_WINDOWS("/dev/zero");
  nbio_t *h = nbio_open("/dev/zero", NBIO_MODE_READ_WHOLE);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_resize(h, 1048576);
  std::memset(nbio_get_ptr(h, nullptr), 'x', 1048576);
  nbio_begin_read(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), 1));
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(buffer_of(h), std::vector<unsigned char>(1048576, 0));
  nbio_free(h);
}

class WrongDirection : public ScratchDir {};

// Modes 0 and 3 open "rb", modes 1 and 4 open "wb": the step that would move
// bytes against the stream fails with EBADF, touches neither buffer nor file,
// and leaves a handle that frees cleanly.
TEST_F(WrongDirection, every_mode_refuses_the_direction_its_stream_lacks_with_ebadf) {
  struct Case {
    unsigned mode;
    bool read;
  };
  for (const Case c : {Case{NBIO_MODE_WRITE, true}, Case{NBIO_MODE_WRITE_WHOLE, true}, Case{NBIO_MODE_READ, false},
                       Case{NBIO_MODE_READ_WHOLE, false}}) {
    write_file(path("f"), pattern(100000));
    nbio_t *h = nbio_open(path("f").c_str(), c.mode);
    ASSERT_NE(h, nullptr) << open_error();
    nbio_resize(h, 150000);
    const auto filled = pattern(150000, 3);
    std::memcpy(nbio_get_ptr(h, nullptr), filled.data(), filled.size());
    c.read ? nbio_begin_read(h) : nbio_begin_write(h);
    EXPECT_TRUE(calls_are(iterate_to_end(h), 1)) << "mode " << c.mode;
    EXPECT_EQ(nbio_get_error(h), EBADF) << "mode " << c.mode;
    EXPECT_EQ(buffer_of(h), filled) << "mode " << c.mode;
    nbio_free(h);
    const bool truncated = c.mode == NBIO_MODE_WRITE || c.mode == NBIO_MODE_WRITE_WHOLE;
    EXPECT_EQ(read_file(path("f")), truncated ? std::vector<unsigned char>{} : pattern(100000)) << "mode " << c.mode;
  }
}

#ifndef _WIN32
namespace {

constexpr unsigned every_mode = NBIO_MODE_WRITE_ATOMIC + 1;

// Opens `p` in each of the first `modes` modes in a child that SIGALRM ends
// if an open waits; gives per mode the errno's name or "opened", "waited"
// for an open that never returned, "not reached" for the modes after it.
std::vector<std::string> open_outcomes_without_waiting(const std::string &p, unsigned modes) {
  const ChildResult child = run_in_child([&] {
    alarm(10);
    for (unsigned mode = 0; mode < modes; ++mode) {
      std::printf("%u:", mode);
      std::fflush(stdout);
      errno = 0;
      nbio_t *h = nbio_open(p.c_str(), mode);
      std::printf("%s ", h ? "opened" : strerrorname_np(errno));
      std::fflush(stdout);
      nbio_free(h);
    }
  });
  std::vector<std::string> outcomes(modes, "not reached");
  std::istringstream words(child.out);
  for (std::string word; words >> word;) {
    const size_t colon = word.find(':');
    const unsigned mode = static_cast<unsigned>(std::stoul(word.substr(0, colon)));
    if (mode < modes) outcomes[mode] = colon + 1 < word.size() ? word.substr(colon + 1) : "waited";
  }
  return outcomes;
}

// What every mode makes of a file that is not a regular one: the errno's
// name, or "opened" where the mode uses such a file as the stream it is.
struct NotRegular {
  const char *name;
  std::string (*make)(const std::string &dir);  // its path; empty when it cannot be made
  std::array<const char *, every_mode> outcome;
};

void PrintTo(const NotRegular &k, std::ostream *os) { *os << k.name; }

std::string fifo(const std::string &dir) {
  const std::string name = dir + "/fifo";
  return mkfifo(name.c_str(), 0644) == 0 ? name : std::string{};
}
std::string dev_null(const std::string &) { return "/dev/null"; }
std::string sub_directory(const std::string &dir) {
  const std::string name = dir + "/d";
  return mkdir(name.c_str(), 0755) == 0 ? name : std::string{};
}
// Mode 6 follows links itself, the other modes through open: both must see
// what the link leads to.
std::string link_to_a_socket(const std::string &dir) {
  const std::string target = socket_name(dir);
  const std::string link = dir + "/link";
  return !target.empty() && symlink("socket", link.c_str()) == 0 ? link : std::string{};
}

// A FIFO's open waits for a peer in some modes, and its length is unknown
// until its writer closes it; a socket cannot be opened at all; mode 6 would
// rename over a device, a FIFO or a socket and so destroy it. Each of these
// has no length to read or replace: ESPIPE. A directory is EISDIR.
const NotRegular not_regular[] = {
    {"fifo_without_a_peer", fifo, {"ESPIPE", "ESPIPE", "ESPIPE", "ESPIPE", "ESPIPE", "ESPIPE", "ESPIPE"}},
    {"character_device", dev_null, {"opened", "opened", "opened", "opened", "opened", "opened", "ESPIPE"}},
    {"socket", socket_name, {"ESPIPE", "ESPIPE", "ESPIPE", "ESPIPE", "ESPIPE", "ESPIPE", "ESPIPE"}},
    {"link_to_a_socket", link_to_a_socket, {"ESPIPE", "ESPIPE", "ESPIPE", "ESPIPE", "ESPIPE", "ESPIPE", "ESPIPE"}},
    {"directory", sub_directory, {"EISDIR", "EISDIR", "EISDIR", "EISDIR", "EISDIR", "EISDIR", "EISDIR"}},
};

}  // namespace

class NotRegularOpen : public ScratchDir, public ::testing::WithParamInterface<NotRegular> {};

TEST_P(NotRegularOpen, gets_the_errno_of_its_kind_at_once_in_every_mode_and_is_left_as_it_was) {
  const std::string p = GetParam().make(dir());
  ASSERT_FALSE(p.empty()) << "cannot make the " << GetParam().name << " in " << dir() << ": " << std::strerror(errno);
  struct stat before {};
  ASSERT_EQ(stat(p.c_str(), &before), 0) << p << ": " << std::strerror(errno);
  const auto count = [&] { return std::distance(std::filesystem::directory_iterator(dir()), {}); };
  const auto made = count();
  const std::vector<std::string> outcomes = open_outcomes_without_waiting(p, every_mode);
  for (unsigned mode = 0; mode < every_mode; ++mode)
    EXPECT_EQ(outcomes[mode], GetParam().outcome[mode]) << p << " in mode " << mode;
  struct stat after {};
  ASSERT_EQ(stat(p.c_str(), &after), 0) << p << " is gone after the opens: " << std::strerror(errno);
  EXPECT_EQ(after.st_ino, before.st_ino) << p << " was replaced by another file";
  EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << p << " changed its kind";
  EXPECT_EQ(count(), made) << "the opens created something in " << dir();
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotRegularOpen, ::testing::ValuesIn(not_regular),
                         [](const auto &info) { return std::string(info.param.name); });
#else
TEST(NotRegularOpen, gets_the_errno_of_its_kind_at_once_in_every_mode_and_is_left_as_it_was) {
  SKIP_ON_WINDOWS("FIFOs, UNIX sockets and /dev/null");
}
#endif

class Fifo : public ScratchDir {};

TEST_F(Fifo, with_both_ends_open_is_refused_at_once_in_every_mode_with_espipe) {
  SKIP_ON_WINDOWS("FIFOs or /proc/self/fd");
#ifndef _WIN32
  int fds[2];
  ASSERT_EQ(pipe(fds), 0) << std::strerror(errno);
  const std::string read_end = "/proc/self/fd/" + std::to_string(fds[0]);
  const std::vector<std::string> outcomes = open_outcomes_without_waiting(read_end, NBIO_MODE_READ_WRITE_ALT + 1);
  for (unsigned mode = 0; mode <= NBIO_MODE_READ_WRITE_ALT; ++mode)
    EXPECT_EQ(outcomes[mode], "ESPIPE") << read_end << " in mode " << mode;
  close(fds[0]);
  close(fds[1]);
#endif
}

class NonAsciiName : public ScratchDir {};

// Paths are UTF-8: a name with accents, Cyrillic and a character beyond the
// Basic Multilingual Plane (a surrogate pair in UTF-16) is written under
// exactly that name by every writing mode and read back.
TEST_F(NonAsciiName, is_written_under_that_name_by_every_writing_mode_and_read_back) {
  const std::string name = "donn\xc3\xa9" "es-\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb-\xf0\x9f\x98\x80.bin";
#ifdef _WIN32
  const std::wstring listed = L"donn\u00e9es-\u0444\u0430\u0439\u043b-\U0001F600.bin";
#endif
  for (unsigned mode : {NBIO_MODE_WRITE, NBIO_MODE_WRITE_WHOLE, NBIO_MODE_WRITE_ATOMIC}) {
    const auto content = pattern(100000, mode);
    nbio_t *h = open_with_content(path(name), mode, content);
    ASSERT_NE(h, nullptr) << open_error() << "mode " << mode;
    nbio_begin_write(h);
    EXPECT_GT(iterate_to_end(h), 0) << "mode " << mode;
    EXPECT_EQ(nbio_get_error(h), 0) << "mode " << mode;
    nbio_free(h);
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(fs_path(dir()))) {
#ifdef _WIN32
      names.push_back(entry.path().filename().wstring() == listed ? name : entry.path().filename().string());
#else
      names.push_back(entry.path().filename().string());
#endif
    }
    EXPECT_EQ(names, std::vector<std::string>{name}) << "the directory after a save in mode " << mode;
    h = nbio_open(path(name).c_str(), NBIO_MODE_READ);
    ASSERT_NE(h, nullptr) << open_error() << "after mode " << mode;
    nbio_begin_read(h);
    EXPECT_GT(iterate_to_end(h), 0);
    EXPECT_EQ(buffer_of(h), content) << "read back after mode " << mode;
    nbio_free(h);
  }
}
