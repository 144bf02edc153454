// Symbolic links are followed: the file at the end of the chain is replaced
// and every link stays the link it was.

#include "atomic_support.hpp"

#include <cerrno>
#include <filesystem>

using namespace nbio_test;

namespace {

struct Link {
  const char *at;
  const char *to;  // "@" stands for the scratch directory
};

struct Chain {
  const char *name;
  std::vector<Link> links;
  const char *open_as;
  const char *replaced;
  bool target_exists;
};

void PrintTo(const Chain &c, std::ostream *os) { *os << c.name; }

const Chain chains[] = {
    {"relative", {{"link", "f"}}, "link", "f", true},
    {"chain_of_two", {{"l1", "l2"}, {"l2", "f"}}, "l1", "f", true},
    {"dangling_creates_the_target", {{"link", "f"}}, "link", "f", false},
    {"into_a_subdirectory", {{"link", "sub/f"}}, "link", "sub/f", true},
    {"absolute", {{"link", "@/sub/f"}}, "link", "sub/f", true},
    {"from_a_subdirectory_upwards", {{"sub/link", "../f"}}, "sub/link", "f", true},
};

// A link's text; "@" stands for the scratch directory.
std::string link_text(const std::string &to, const std::string &dir) {
  return to[0] == '@' ? dir + to.substr(1) : to;
}

}  // namespace

class AtomicLink : public ScratchDir, public ::testing::WithParamInterface<Chain> {};

TEST_P(AtomicLink, replaces_the_final_target_and_keeps_every_link) {
  const Chain &chain = GetParam();
  ASSERT_TRUE(std::filesystem::create_directory(path("sub")));
  if (chain.target_exists) write_file(path(chain.replaced), pattern(500, 1));
  for (const Link &link : chain.links) {
    const std::string why_not = make_symlink(link_text(link.to, dir()), path(link.at));
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }

#ifdef _WIN32
  if (!chain.target_exists) {
    // Windows cannot name the file a link to nothing would lead to: the save
    // is refused, and the link stays.
    errno = 0;
    nbio_t *handle = nbio_open(path(chain.open_as).c_str(), NBIO_MODE_WRITE_ATOMIC);
    EXPECT_EQ(handle, nullptr) << "a link to nothing opened for a save";
    EXPECT_EQ(errno, ENOENT) << open_error();
    nbio_free(handle);
    EXPECT_TRUE(is_symlink(path(chain.open_as))) << chain.open_as << " is no longer a link";
    return;
  }
#endif
  const auto content = pattern(70000, 2);
  ASSERT_TRUE(calls_are(save_atomic(path(chain.open_as), content), atomic_calls(content.size())));

  EXPECT_EQ(read_file(path(chain.replaced)), content);
  EXPECT_TRUE(is_plain_file(path(chain.replaced))) << chain.replaced << " is no longer a regular file";
  for (const Link &link : chain.links) {
    EXPECT_TRUE(is_symlink(path(link.at))) << link.at << " is no longer a link";
    EXPECT_EQ(read_file(path(link.at)), content) << "reading through " << link.at;
#ifndef _WIN32
    std::error_code ignored;
    EXPECT_EQ(std::filesystem::read_symlink(path(link.at), ignored).string(), link_text(link.to, dir()));
#endif
  }
  for (const std::string &name : entries(dir())) EXPECT_NE(name[0], '.') << name;
  for (const std::string &name : entries(path("sub"))) EXPECT_NE(name[0], '.') << name;
}

INSTANTIATE_TEST_SUITE_P(Chains, AtomicLink, ::testing::ValuesIn(chains),
                         [](const auto &info) { return std::string(info.param.name); });

// A bare name is resolved against the working directory, as fopen resolves
// it: its directory is ".", and a link there to another bare name is
// followed there too.
class AtomicInWorkingDirectory : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    before_ = std::filesystem::current_path();
    std::filesystem::current_path(dir());
  }
  void TearDown() override {
    std::filesystem::current_path(before_);
    ScratchDir::TearDown();
  }

 private:
  std::filesystem::path before_;
};

TEST_F(AtomicInWorkingDirectory, bare_names_and_links_between_them_are_replaced_there) {
  write_file(path("f"), pattern(500, 1));
  const auto first = pattern(70000, 2);
  const auto second = pattern(70000, 3);
  ASSERT_TRUE(calls_are(save_atomic("f", first), atomic_calls(first.size())));
  EXPECT_EQ(read_file(path("f")), first);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
  const std::string why_not = make_symlink("f", path("link"));
  if (!why_not.empty()) GTEST_SKIP() << "the bare name was replaced; a link to it cannot be made: " << why_not;
  ASSERT_TRUE(calls_are(save_atomic("link", second), atomic_calls(second.size())));
  EXPECT_EQ(read_file(path("f")), second);
  EXPECT_TRUE(is_symlink(path("link")));
  EXPECT_EQ(entries(dir()), (std::vector<std::string>{"f", "link"}));
}
