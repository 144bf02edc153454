// Everything measured in one run of the benchmark, and what is made of it.
#pragma once

#include "cases.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Every kept round of one case at one file size, in round order, so that
// entry r of two cases was measured side by side.
struct Runs {
  std::vector<int64_t> total_ns;
  std::vector<int64_t> open_ns;
  std::vector<int64_t> extra_kib;  // peak resident memory above the case's start
  std::vector<int64_t> step_ns;    // every step of every round
  std::vector<int64_t> caller_cpu_ns;
  std::vector<int64_t> process_cpu_ns;
};

struct Results {
  std::vector<size_t> sizes;
  size_t small_size = 0;
  int rounds = 0;
  int small_reps = 0;
  int settle_seconds = 0;
  double cold_resident = -1;  // fraction of a file still cached after eviction
  std::map<std::pair<std::string, size_t>, Runs> runs;

  const Runs *find(const std::string &name, size_t size) const;
};

int64_t median(std::vector<int64_t> values);
// Nearest-rank percentile, `q` from 0 to 1.
int64_t percentile(std::vector<int64_t> values, double q);

struct Target {
  std::string name;
  std::string measured_as;
  double measured;
  double goal;
  bool at_most;  // the goal is an upper bound
  bool met() const { return at_most ? measured <= goal : measured >= goal; }
};

std::vector<Target> targets(const Results &results);
void print_report(const Results &results, FILE *out);
// Writes results.csv, steps.csv and targets.csv into `dir`.
bool write_csv(const Results &results, const std::string &dir);

std::string size_label(size_t size);
// 256 MiB when measured, else the largest size: where the targets are read.
size_t target_size(const Results &results);

}  // namespace bench
