// libFuzzer target: the input bytes choose the operations that the model
// driver runs against real handles and files, so every result, buffer and
// file is checked against the reference model while the fuzzer explores.
#include "../tests/model/driver.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// One scratch directory per fuzzing process, removed when it exits.
struct Scratch {
  std::string dir;
  Scratch() {
    dir = (std::filesystem::temp_directory_path() / "nbio-fuzz-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

#ifdef NBIO_FUZZ_ASYNC
constexpr unsigned open_flags = NBIO_ASYNC;
#else
constexpr unsigned open_flags = 0;
#endif

struct Fuzzing {
  Scratch scratch;
  nbio_model::Driver driver{scratch.dir, {5, false, open_flags}};
  ~Fuzzing() {
    std::fprintf(stderr, "nbio_fuzz: %llu operations matched the model\n",
                 static_cast<unsigned long long>(driver.operations()));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Fuzzing fuzzing;
  nbio_model::ByteSource source(data, size);
  const std::string failure = fuzzing.driver.run(source, UINT64_MAX);
  if (!failure.empty()) {
    std::fprintf(stderr, "nbio_fuzz: %s", failure.c_str());
    std::abort();
  }
  return 0;
}
