// Random operation sequences from fixed seeds, checked against the model.
#include "../support.hpp"
#include "driver.hpp"

using namespace nbio_test;

namespace {

struct Run {
  uint64_t seed;
  uint64_t ops;
  unsigned misuse_per_mille;
  bool deferred_open = false;  // the async run's opens on the engine too
};

void PrintTo(const Run &r, std::ostream *os) { *os << "seed " << r.seed; }

// A few seconds in all; long runs use nbio_model_check.
const Run runs[] = {{1, 10000, 2}, {2, 10000, 2}, {3, 10000, 2}, {4, 10000, 2}, {5, 2000, 60}, {6, 10000, 2, true}};

}  // namespace

class ModelCheck : public ScratchDir, public ::testing::WithParamInterface<Run> {};

TEST_P(ModelCheck, random_operation_sequences_match_the_model) {
  const unsigned deferred = GetParam().deferred_open ? NBIO_DEFER_OPEN : 0u;
  nbio_model::Driver driver(dir(), {GetParam().misuse_per_mille, true, async_run ? NBIO_ASYNC | deferred : 0u});
  nbio_model::RandomSource source(GetParam().seed);
  EXPECT_EQ(driver.run(source, GetParam().ops), "");
  EXPECT_EQ(driver.operations(), GetParam().ops);
  // On Windows a misuse runs in this program started again, which cannot
  // replay an async handle's state: the stream run covers misuse there.
#ifdef _WIN32
  const bool probes_misuse = !async_run;
#else
  const bool probes_misuse = true;
#endif
  if (probes_misuse && GetParam().misuse_per_mille > 10) {
    EXPECT_GT(driver.misuses(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelCheck, ::testing::ValuesIn(runs),
                         [](const auto &info) { return "seed_" + std::to_string(info.param.seed); });
