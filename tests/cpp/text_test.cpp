// Text through the C++ interface: nbio::save and nbio::save_truncating take
// a std::string, a std::string_view or a literal as they are, and
// nbio::bytes::text() gives a loaded file back as characters.
#include "../support.hpp"
#include "cpp_support.hpp"

#include <string>
#include <string_view>
#include <vector>

using namespace nbio_test;

// Each form a caller passes compiles without a cast; bytes still take the
// byte overload, with no ambiguity between the two.
static_assert(requires(const std::string &s) { nbio::save("p", s); });
static_assert(requires(std::string_view s) { nbio::save("p", s); });
static_assert(requires { nbio::save("p", "volume=7\n"); });
static_assert(requires { nbio::save("p", std::string("temporary")); });
static_assert(requires(const std::vector<std::byte> &b) { nbio::save("p", b); });
static_assert(requires(const std::string &s) { nbio::save_truncating("p", s); });

namespace {

using text_saver = std::error_code (*)(const char *, std::string_view, nbio::backend);

struct TextSaver {
  const char *name;
  text_saver save;
};

struct Text {
  const char *name;
  std::string content;
};

void PrintTo(const TextSaver &s, std::ostream *os) { *os << s.name; }
void PrintTo(const Text &t, std::ostream *os) { *os << t.name; }

const TextSaver text_savers[] = {
    {"save", nbio::save},
    {"save_truncating", nbio::save_truncating},
};

// Past one step (65,536 bytes), with a NUL inside, which must not end it.
std::string long_text_with_nul() {
  std::string s(2 * 65536 + 3, 'x');
  s[70000] = '\0';
  s.back() = '\n';
  return s;
}

const Text texts[] = {
    {"empty", ""},
    {"one_line", "volume=7\n"},
    {"long_with_nul", long_text_with_nul()},
};

std::vector<unsigned char> bytes_of_text(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

class TextSave : public ScratchDir, public ::testing::WithParamInterface<std::tuple<TextSaver, Text>> {
 protected:
  const TextSaver &saver() const { return std::get<0>(GetParam()); }
  const std::string &content() const { return std::get<1>(GetParam()).content; }
};

TEST_P(TextSave, a_std_string_is_saved_as_its_characters_and_loads_back_as_text) {
  write_file(path("settings.ini"), pattern(content().size() + 500, 1));
  const std::string file = path("settings.ini");
  const std::error_code saved = saver().save(file.c_str(), content(), nbio::backend::async);
  ASSERT_FALSE(saved) << saver().name << " of " << file << ": " << saved.message();
  EXPECT_EQ(read_file(file), bytes_of_text(content())) << "no NUL added, none dropped, the old file replaced";
  std::error_code ec;
  const nbio::bytes loaded = nbio::load(file.c_str(), ec);
  ASSERT_FALSE(ec) << "load of " << file << ": " << ec.message();
  EXPECT_EQ(loaded.text(), content());
}

INSTANTIATE_TEST_SUITE_P(Cases, TextSave, ::testing::Combine(::testing::ValuesIn(text_savers), ::testing::ValuesIn(texts)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

class TextLiteral : public ScratchDir {};

// The call a C++ user writes first, with a literal: its characters only.
TEST_F(TextLiteral, a_literal_is_saved_without_its_terminating_nul) {
  const std::string file = path("settings.ini");
  const std::error_code ec = nbio::save(file.c_str(), "volume=7\n");
  ASSERT_FALSE(ec) << file << ": " << ec.message();
  EXPECT_EQ(read_file(file), bytes_of_text("volume=7\n"));
}

TEST(TextOfBytes, an_empty_owner_gives_empty_text) {
  const nbio::bytes none;
  EXPECT_TRUE(none.text().empty());
}
