// libFuzzer target: the input bytes choose the operations that the model
// driver runs against real handles and files, so every result, buffer and
// file is checked against the reference model while the fuzzer explores.
#include "../tests/model/driver.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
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

// The async target runs two drivers, one whose opens run on the engine too
// (NBIO_DEFER_OPEN); an input's first byte picks one.
#ifdef NBIO_FUZZ_ASYNC
constexpr unsigned open_flags[] = {NBIO_ASYNC, NBIO_ASYNC | NBIO_DEFER_OPEN};
#else
constexpr unsigned open_flags[] = {0};
#endif
constexpr size_t drivers = sizeof open_flags / sizeof open_flags[0];

struct Fuzzing {
  struct Run {
    Scratch scratch;
    unsigned flags;
    nbio_model::Driver driver;
    explicit Run(unsigned open) : flags(open), driver{scratch.dir, {5, false, open}} {}
  };
  std::unique_ptr<Run> runs[drivers];
  Fuzzing() {
    for (size_t i = 0; i < drivers; ++i) runs[i] = std::make_unique<Run>(open_flags[i]);
  }
  ~Fuzzing() {
    for (const auto &run : runs)
      std::fprintf(stderr, "nbio_fuzz: %llu operations matched the model (open flags %#x)\n",
                   static_cast<unsigned long long>(run->driver.operations()), run->flags);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Fuzzing fuzzing;
  size_t pick = 0;
  if (drivers > 1 && size > 0) {
    pick = data[0] % drivers;
    ++data;
    --size;
  }
  nbio_model::ByteSource source(data, size);
  const std::string failure = fuzzing.runs[pick]->driver.run(source, UINT64_MAX);
  if (!failure.empty()) {
    std::fprintf(stderr, "nbio_fuzz: %s", failure.c_str());
    std::abort();
  }
  return 0;
}
