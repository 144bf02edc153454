// nbio::bytes owns a taken buffer; nbio::handle::take gives one, or
// refuses what the C interface would abort on.
#include "../support.hpp"
#include "cpp_support.hpp"

#include <type_traits>
#include <utility>

using namespace nbio_test;

// Checked at compile time: a copy would leave two owners for one buffer, and each would free it.
static_assert(!std::is_copy_constructible_v<nbio::bytes> && !std::is_copy_assignable_v<nbio::bytes>);
static_assert(std::is_nothrow_move_constructible_v<nbio::bytes> && std::is_nothrow_move_assignable_v<nbio::bytes> &&
              std::is_nothrow_destructible_v<nbio::bytes>);
// Constness of the owner carries over to its bytes, so writing through span() needs a non-const
// owner.
static_assert(std::is_same_v<decltype(std::declval<nbio::bytes &>().span()), std::span<std::byte>>);
static_assert(std::is_same_v<decltype(std::declval<const nbio::bytes &>().span()), std::span<const std::byte>>);
static_assert(std::is_same_v<decltype(std::declval<const nbio::bytes &>().data()), const std::byte *>);

namespace {

// The two refusals: busy while a transfer runs, no_file when the owner holds no handle.
const std::error_code busy = std::make_error_code(std::errc::device_or_resource_busy);
const std::error_code no_file = std::make_error_code(std::errc::bad_file_descriptor);

}  // namespace

// Every owner here goes out of scope holding its buffer or having handed it
// on: a buffer freed twice or never shows under ASan and valgrind.
class Bytes : public ScratchDir {
 protected:
  // Writes a patterned file and loads it back. The seed is part of the file name, so one test can
  // hold two buffers from two different files. The check is an EXPECT because GoogleTest's ASSERT
  // macros return void and cannot be used in a function that returns a value.
  nbio::bytes loaded(size_t len, unsigned seed) {
    write_file(path("f" + std::to_string(seed)), pattern(len, seed));
    std::error_code ec;
    nbio::bytes got = nbio::load(path("f" + std::to_string(seed)).c_str(), ec);
    EXPECT_FALSE(ec) << "load: " << ec.message();
    return got;
  }
};

TEST_F(Bytes, empty_owner_holds_nothing) {
  nbio::bytes none;
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.span().empty());
  EXPECT_EQ(none.release(), nullptr);
}

TEST_F(Bytes, moving_hands_over_the_buffer_and_empties_the_source) {
  nbio::bytes from = loaded(1000, 1);
  // The address identifies the buffer after the move. It must not be null, or the comparison below
  // could pass with two empty owners.
  const std::byte *block = from.data();
  ASSERT_NE(block, nullptr);
  nbio::bytes to = std::move(from);
  // Reading the moved-from owner is intended: it must be empty, or its destructor would free the
  // buffer a second time.
  EXPECT_EQ(from.data(), nullptr);
  EXPECT_EQ(from.size(), 0u);
  EXPECT_EQ(to.data(), block) << "the buffer was copied, not moved";
  EXPECT_EQ(copy_of(to.span()), pattern(1000, 1));
}

TEST_F(Bytes, move_assignment_releases_the_buffer_held_before) {
  nbio::bytes kept = loaded(1000, 1);
  nbio::bytes other = loaded(2000, 2);
  const std::byte *block = other.data();
  kept = std::move(other);
  EXPECT_EQ(kept.data(), block);
  EXPECT_EQ(copy_of(kept.span()), pattern(2000, 2));
  EXPECT_EQ(other.data(), nullptr);
  // Through the alias this is still a move onto itself, but not one spelled out in the statement,
  // which compilers may warn about. An assignment that freed its old buffer first would lose the
  // very one it is about to take.
  nbio::bytes &alias = kept;
  kept = std::move(alias);
  EXPECT_EQ(kept.data(), block) << "moving onto itself let go of the buffer";
  // Assigning an empty owner is a way to free the buffer early.
  kept = nbio::bytes();
  EXPECT_EQ(kept.data(), nullptr);
}

TEST_F(Bytes, release_gives_the_buffer_to_the_caller) {
  nbio::bytes got = loaded(1000, 1);
  const std::byte *block = got.data();
  // Only the pointer comes back, so the caller must remember the length, here 1000, and give the
  // block to nbio_release itself.
  void *mine = got.release();
  EXPECT_EQ(mine, block);
  EXPECT_EQ(got.data(), nullptr);
  EXPECT_EQ(got.size(), 0u);
  EXPECT_EQ(copy_of({static_cast<const std::byte *>(mine), 1000}), pattern(1000, 1));
  nbio_release(mine);
}

TEST_F(Bytes, writes_through_span_reach_the_buffer) {
  nbio::bytes got = loaded(10, 1);
  got.span()[3] = std::byte{0x5A};
  EXPECT_EQ(std::as_const(got).span()[3], std::byte{0x5A});
  EXPECT_EQ(got.data()[3], std::byte{0x5A});
}

class Take : public ScratchDir {
 protected:
  // The returned handle is fresh: the file is open but no byte has been read. Each test decides
  // whether to begin a read before it takes the buffer.
  nbio::handle open_patterned(size_t len) {
    write_file(path("f"), pattern(len));
    std::error_code ec;
    nbio::handle h = nbio::open(path("f").c_str(), nbio::mode::read, ec);
    EXPECT_FALSE(ec) << ec.message();
    return h;
  }
};

TEST_F(Take, after_a_read_gives_the_content_and_empties_the_owner) {
  nbio::handle h = open_patterned(200000);
  ASSERT_FALSE(h.begin_read());
  ASSERT_FALSE(nbio::finish(h));
  // A stale error is put in first, so the check after take shows that success clears it.
  std::error_code ec = std::make_error_code(std::errc::interrupted);
  const nbio::bytes got = h.take(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(h);
  EXPECT_EQ(copy_of(got.span()), pattern(200000));
  EXPECT_EQ(h.take(ec).data(), nullptr);
  EXPECT_EQ(ec, no_file) << "a second take finds no handle";
}

TEST_F(Take, fresh_handle_gives_zeroed_bytes_of_the_files_length) {
  nbio::handle h = open_patterned(5000);
  std::error_code ec;
  // No read was begun, so none of the file's pattern may show: the length comes from the file, the
  // bytes are zero.
  const nbio::bytes got = h.take(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(copy_of(got.span()), std::vector<unsigned char>(5000, 0));
}

TEST_F(Take, while_busy_is_refused_and_the_transfer_goes_on) {
  nbio::handle h = open_patterned(200000);
  ASSERT_FALSE(h.begin_read());
  // False means the transfer has not ended, which is the state take must refuse.
  EXPECT_FALSE(h.step());
  std::error_code ec;
  const nbio::bytes refused = h.take(ec);
  EXPECT_EQ(ec, busy);
  EXPECT_EQ(refused.data(), nullptr);
  EXPECT_TRUE(h) << "the handle was let go";
  EXPECT_TRUE(h.busy());
  // The refused take left the handle with its owner, so the same read can run to its end and the
  // second take gets the whole content.
  ASSERT_FALSE(nbio::finish(h));
  const nbio::bytes got = h.take(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(copy_of(got.span()), pattern(200000));
}

TEST_F(Take, empty_owner_is_refused) {
  nbio::handle h;
  std::error_code ec;
  EXPECT_EQ(h.take(ec).data(), nullptr);
  EXPECT_EQ(ec, no_file);
}

TEST_F(Take, empty_file_gives_a_block_of_size_zero) {
  write_file(path("f"), {});
  std::error_code ec;
  nbio::handle h = nbio::open(path("f").c_str(), nbio::mode::read, ec);
  ASSERT_FALSE(ec) << ec.message();
  const nbio::bytes got = h.take(ec);
  EXPECT_FALSE(ec) << ec.message();
  // Size 0 alone does not tell an empty file from a refused take; only the refusal gives a null
  // pointer.
  EXPECT_NE(got.data(), nullptr);
  EXPECT_TRUE(got.empty());
}
