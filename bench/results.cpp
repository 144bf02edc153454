/*
 * Turns the timings kept for each case into a text report, three CSV files and a list of goals
 * that are met or missed. The printers and the CSV writer walk all_cases(), look up the runs of a
 * case at one size through Results::find, and reduce them with median and percentile. Comparisons
 * between two cases go through ratios taken round by round, which targets() collects for both the
 * report and targets.csv. A case that was not measured comes back as a null pointer and ends as a
 * dash, a NaN or a row left out. Results is only read here, so the outputs can be made in any
 * order.
 */
#include "results.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <set>

namespace bench {
namespace {

constexpr size_t mib = size_t{1} << 20;

// The switch has no default, so a compiler can warn when a new group lacks a title; the empty
// string after it covers a value outside the enumerators.
const char *group_title(Group group) {
  switch (group) {
    case Group::load: return "Load, file in the page cache (warm)";
    case Group::save: return "Save, into the page cache";
    case Group::cold: return "Load, file evicted from the page cache first (cold)";
    case Group::small: return "Small file";
    case Group::idle: return "Load, file in the page cache, each run after the machine sat idle";
    case Group::paced: return "Load between frames of 16.7 ms of work (wall time)";
  }
  return "";
}

// Bytes per nanosecond equal 10^9 bytes per second, so no scaling is needed: 3,000,000 bytes in
// 1,000,000 ns is 3 GB/s. A time of zero or less gives 0 instead of a division by zero.
double gbps(size_t size, int64_t ns) { return ns > 0 ? static_cast<double>(size) / static_cast<double>(ns) : 0; }

// The median over rounds of base[r] / measured[r]: how many times faster the
// measured case ran than the base in the same round; with `transfer_only`,
// leaving out the time each spent opening.
double median_speedup(const Runs *measured, const Runs *base, bool transfer_only = false) {
  // Rounds are paired by index, so unequal counts cannot be compared. The NaN returned then fails
  // both comparisons in Target::met, which makes an unmeasured case show as a miss. The empty case
  // must stop here too, because the median below would index before the start.
  if (!measured || !base || measured->total_ns.size() != base->total_ns.size() || measured->total_ns.empty())
    return NAN;
  std::vector<double> ratios;
  for (size_t r = 0; r < measured->total_ns.size(); ++r) {
    // Opening time is taken off each side separately, so open_ns must hold an entry for each round
    // of total_ns. A round of 10 ms with 2 ms of opening counts as 8 ms.
    const int64_t b = base->total_ns[r] - (transfer_only ? base->open_ns[r] : 0);
    const int64_t m = measured->total_ns[r] - (transfer_only ? measured->open_ns[r] : 0);
    // The base is on top, so a value above 1 means the measured case was faster: 300 ns against
    // 200 ns gives 1.5.
    ratios.push_back(static_cast<double>(b) / static_cast<double>(m));
  }
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  return n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

double us(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

void print_group(const Results &results, Group group, FILE *out) {
  // The title is printed only if some case of the group has runs at one of the listed sizes, so
  // print_report can ask for every group without leaving empty tables.
  bool measured = false;
  for (const Case &c : all_cases())
    for (size_t size : results.sizes) measured = measured || (c.group == group && results.find(c.name, size));
  if (!measured) return;
  std::fprintf(out, "\n%s: median GB/s over %d rounds (median ms)\n", group_title(group), results.rounds);
  std::fprintf(out, "%-27s %-40s", "case", "what");
  for (size_t size : results.sizes) std::fprintf(out, " %20s", size_label(size).c_str());
  std::fprintf(out, "\n");
  for (const Case &c : all_cases()) {
    if (c.group != group) continue;
    std::fprintf(out, "%-27s %-40s", c.name, c.what);
    for (size_t size : results.sizes) {
      const Runs *runs = results.find(c.name, size);
      // A size that was not measured still fills its column, which keeps the later sizes under
      // their headings.
      if (!runs) {
        std::fprintf(out, " %20s", "-");
        continue;
      }
      const int64_t ns = median(runs->total_ns);
      char cell[64];
      // Both numbers are joined in a buffer first so that the pair can be right-aligned as one
      // 20-character column.
      std::snprintf(cell, sizeof cell, "%.2f (%.3g)", gbps(size, ns), static_cast<double>(ns) / 1e6);
      std::fprintf(out, " %20s", cell);
    }
    std::fprintf(out, "\n");
  }
}

void print_small(const Results &results, FILE *out) {
  // If the baseline was not run this is null, median_speedup gives NaN, and the rows still print
  // their nanoseconds.
  const Runs *base = results.find("stdio_small", results.small_size);
  std::fprintf(out, "\nSmall file of %s, %d times per round: median ns per open, read and release\n",
               size_label(results.small_size).c_str(), results.small_reps);
  std::fprintf(out, "%-27s %-40s %10s %16s\n", "case", "what", "ns", "x stdio_small");
  for (const Case &c : all_cases()) {
    if (c.group != Group::small) continue;
    const Runs *runs = results.find(c.name, results.small_size);
    if (!runs) continue;
    // The inverse turns a speedup into relative time: a case taking twice as long as stdio_small
    // shows 2.00, and stdio_small itself shows 1.00. The median is printed without dividing by
    // small_reps, so the stored times must already be per repetition.
    std::fprintf(out, "%-27s %-40s %10" PRId64 " %16.2f\n", c.name, c.what, median(runs->total_ns),
                 1.0 / median_speedup(runs, base));
  }
}

void print_memory(const Results &results, FILE *out) {
  std::fprintf(out, "\nPeak resident memory above the process's own, minus the file size: median MiB\n");
  std::fprintf(out, "%-27s", "case");
  for (size_t size : results.sizes) std::fprintf(out, " %10s", size_label(size).c_str());
  std::fprintf(out, "\n");
  for (const Case &c : all_cases()) {
    if (c.group != Group::load && c.group != Group::save) continue;
    std::fprintf(out, "%-27s", c.name);
    for (size_t size : results.sizes) {
      const Runs *runs = results.find(c.name, size);
      // KiB become MiB before the file size is taken off: 263168 KiB is 257 MiB, which leaves 1.00
      // for a 256 MiB file. The result is negative when the peak grew by less than the file size.
      const double extra = runs ? static_cast<double>(median(runs->extra_kib)) / 1024.0 - static_cast<double>(size) / mib : NAN;
      std::fprintf(out, " %10.2f", extra);
    }
    std::fprintf(out, "\n");
  }
}

void print_steps(const Results &results, FILE *out) {
  const size_t size = target_size(results);
  std::fprintf(out, "\nAt %s: open and per-step times over all rounds, microseconds\n", size_label(size).c_str());
  std::fprintf(out, "%-27s %10s %8s %10s %10s %10s\n", "case", "open p50", "steps", "step p50", "step p99", "step max");
  for (const Case &c : all_cases()) {
    const Runs *runs = results.find(c.name, size);
    if (!runs || c.group == Group::small) continue;
    std::fprintf(out, "%-27s %10.1f", c.name, us(median(runs->open_ns)));
    // Steps are pooled over rounds, so only a case with more steps than rounds has any round with
    // several steps. 500 steps in 5 rounds print as 100 steps; a case with a single step per round
    // gets a dash.
    if (runs->step_ns.size() > runs->total_ns.size()) {
      std::fprintf(out, " %8zu %10.1f %10.1f %10.1f\n", runs->step_ns.size() / runs->total_ns.size(),
                   us(percentile(runs->step_ns, 0.5)), us(percentile(runs->step_ns, 0.99)),
                   us(percentile(runs->step_ns, 1.0)));
    } else {
      std::fprintf(out, " %8s\n", "-");
    }
  }
}

// CPU time over the transfer: on the caller's thread, and in the whole
// process (the kernel workers of an async handle count there).
void print_cpu(const Results &results, FILE *out) {
  const size_t size = target_size(results);
  std::fprintf(out, "\nAt %s: CPU time of the transfer, median ms\n", size_label(size).c_str());
  std::fprintf(out, "%-27s %12s %12s\n", "case", "caller", "process");
  for (const Case &c : all_cases()) {
    const Runs *runs = results.find(c.name, size);
    // The null test has to come first, as the median reads through the pointer. A median of 0 also
    // results from an empty vector, so cases without CPU figures drop out here.
    if (!runs || (c.group != Group::load && c.group != Group::save) || median(runs->process_cpu_ns) == 0) continue;
    std::fprintf(out, "%-27s %12.1f %12.1f\n", c.name, static_cast<double>(median(runs->caller_cpu_ns)) / 1e6,
                 static_cast<double>(median(runs->process_cpu_ns)) / 1e6);
  }
}

// The median over rounds of the frames a paced load took.
double median_frames(const Results &results, const char *name) {
  const Runs *runs = results.find(name, target_size(results));
  if (!runs || runs->total_ns.empty()) return NAN;
  // The steps of all rounds share one vector, so this divides the total by the number of rounds:
  // 33 steps in 3 rounds give 11 frames.
  return static_cast<double>(runs->step_ns.size()) / static_cast<double>(runs->total_ns.size());
}

// The median over rounds of the measured case's caller CPU over the base's
// whole CPU time.
double median_cpu_share(const Runs *measured, const Runs *base) {
  if (!measured || !base || measured->caller_cpu_ns.size() != base->process_cpu_ns.size() ||
      measured->caller_cpu_ns.empty())
    return NAN;
  std::vector<int64_t> permille;
  // Shares are kept as whole thousandths so that the integer median can be used. Multiplying
  // before dividing matters, since a share below 1 would otherwise truncate to 0: 30 ms over 250
  // ms becomes 120, returned as 0.12.
  for (size_t r = 0; r < measured->caller_cpu_ns.size(); ++r)
    permille.push_back(base->process_cpu_ns[r] > 0 ? measured->caller_cpu_ns[r] * 1000 / base->process_cpu_ns[r] : 0);
  return static_cast<double>(median(permille)) / 1000.0;
}

// Upper bounds in microseconds; a max of 0 leaves out the target for the slowest step.
struct StepGoals {
  double p50, p99, max;
};

// Percentiles are taken over the steps of all rounds together. A case without steps adds no rows,
// unlike the speedup targets, which appear as NaN and count as missed.
void add_step_targets(const Results &results, std::vector<Target> &out, const char *name, const char *label,
                      StepGoals goals = {15, 300, 2000}) {
  const Runs *runs = results.find(name, target_size(results));
  if (!runs || runs->step_ns.empty()) return;
  const std::string at = std::string(name) + " at " + size_label(target_size(results)) + " in us";
  out.push_back({std::string(label) + " step p50", at, us(percentile(runs->step_ns, 0.5)), goals.p50, true});
  out.push_back({std::string(label) + " step p99", at, us(percentile(runs->step_ns, 0.99)), goals.p99, true});
  if (goals.max > 0)
    out.push_back({std::string(label) + " step max", at, us(percentile(runs->step_ns, 1.0)), goals.max, true});
}

// Judges the largest round instead of the median, so a single round more than 1 MiB above the file
// size misses the goal.
void add_memory_target(const Results &results, std::vector<Target> &out, const char *name) {
  const size_t size = target_size(results);
  const Runs *runs = results.find(name, size);
  if (!runs || runs->extra_kib.empty()) return;
  const int64_t worst = *std::max_element(runs->extra_kib.begin(), runs->extra_kib.end());
  out.push_back({std::string("peak memory above file size (") + name + ")",
                 "worst round at " + size_label(size) + " in MiB",
                 static_cast<double>(worst) / 1024.0 - static_cast<double>(size) / mib, 1.0, true});
}

}  // namespace

size_t target_size(const Results &results) {
  for (size_t size : results.sizes)
    if (size == 256 * mib) return size;
  // The empty check guards the dereference, because max_element on an empty range returns the end
  // iterator.
  return results.sizes.empty() ? 0 : *std::max_element(results.sizes.begin(), results.sizes.end());
}

// The pointer refers into the map, so it is valid only while that entry exists. A lookup that
// fails returns null and adds nothing.
const Runs *Results::find(const std::string &name, size_t size) const {
  const auto it = runs.find({name, size});
  return it == runs.end() ? nullptr : &it->second;
}

// Takes its argument by value because it sorts it; callers keep their round order, which the
// pairing of rounds relies on. An even count averages the middle two in integers, so 3 and 4 give
// 3, and an empty vector gives 0.
int64_t median(std::vector<int64_t> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int64_t percentile(std::vector<int64_t> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With 10 values, q = 0.5 gives rank 5 and index 4, and q = 0.99 gives rank 10 and index 9, the
  // largest. A rank of 0 maps to index 0, as subtracting 1 from it would wrap around.
  const double rank = std::ceil(q * static_cast<double>(values.size()));
  const size_t at = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return values[std::min(at, values.size() - 1)];
}

// Picks the largest unit that divides the size exactly, so a label never rounds: 1536 KiB stays
// "1536 KiB" because it is not a whole number of MiB.
std::string size_label(size_t size) {
  char text[32];
  if (size >= (size_t{1} << 30) && size % (size_t{1} << 30) == 0)
    std::snprintf(text, sizeof text, "%zu GiB", size >> 30);
  else if (size >= mib && size % mib == 0)
    std::snprintf(text, sizeof text, "%zu MiB", size >> 20);
  else if (size >= 1024 && size % 1024 == 0)
    std::snprintf(text, sizeof text, "%zu KiB", size >> 10);
  else
    std::snprintf(text, sizeof text, "%zu B", size);
  return text;
}

std::vector<Target> targets(const Results &results) {
  std::vector<Target> out;
  const size_t size = target_size(results);
  const std::string at = " at " + size_label(size);
  // The measured case comes first and the base second, the reverse of the "base time / measured
  // time" wording in the rows. With copy_limit at 70 ms and nbio_stepped at 100 ms the value is
  // 0.7, which meets a lower bound of 0.6.
  auto speedup = [&](const char *measured, const char *base) {
    return median_speedup(results.find(measured, size), results.find(base, size));
  };
  out.push_back({"stepped load vs copy limit", "copy_limit time / nbio_stepped time" + at,
                 speedup("nbio_stepped", "copy_limit"), 0.6, false});
  out.push_back({"stepped load vs read(2) 64 KiB into fresh memory", "read_64k time / nbio_stepped time" + at,
                 speedup("nbio_stepped", "read_64k"), 1.5, false});
  out.push_back({"stepped save vs write(2) 64 KiB", "write_64k time / nbio_stepped_save time" + at,
                 speedup("nbio_stepped_save", "write_64k"), 0.95, false});
  out.push_back({"stepped save vs write(2) 64 KiB (writes only)", "the same leaving out open and truncation" + at,
                 median_speedup(results.find("nbio_stepped_save", size), results.find("write_64k", size), true), 0.95,
                 false});
  add_step_targets(results, out, "nbio_stepped", "load");
  add_step_targets(results, out, "nbio_stepped_save", "save");
  add_memory_target(results, out, "nbio_stepped");
  add_memory_target(results, out, "nbio_stepped_save");
  const Runs *small = results.find("nbio_small", results.small_size);
  const Runs *stdio = results.find("stdio_small", results.small_size);
  // Inverted to a time ratio, where smaller is better, hence the upper bound: 1.3 allows 30% more
  // time than stdio.
  out.push_back({"4 KiB open+read+free vs stdio", "nbio_small time / stdio_small time",
                 1.0 / median_speedup(small, stdio), 1.3, true});

  out.push_back({"async load vs copy limit", "copy_limit time / nbio_async time" + at,
                 speedup("nbio_async", "copy_limit"), 1.5, false});
  out.push_back({"async load vs stream load", "nbio_stepped time / nbio_async time" + at,
                 speedup("nbio_async", "nbio_stepped"), 1.0, false});
  out.push_back({"async paced load, 1 ms a frame", "median frames, nbio_async_paced_1ms" + at,
                 median_frames(results, "nbio_async_paced_1ms"), 10, true});
  out.push_back({"async paced load, one call a frame", "median frames, nbio_async_paced_call" + at,
                 median_frames(results, "nbio_async_paced_call"), 12, true});
  // The final 0 drops the step max row for the async cases.
  add_step_targets(results, out, "nbio_async", "async load", {10, 200, 0});
  add_step_targets(results, out, "nbio_async_save", "async save", {10, 200, 0});
  out.push_back({"async save vs write(2) 64 KiB", "write_64k time / nbio_async_save time" + at,
                 speedup("nbio_async_save", "write_64k"), 1.0, false});
  out.push_back({"async save: caller CPU vs write(2)'s", "nbio_async_save_paused caller CPU / write_64k CPU" + at,
                 median_cpu_share(results.find("nbio_async_save_paused", size), results.find("write_64k", size)), 0.15,
                 true});
  out.push_back({"4 KiB async vs without the flag", "nbio_async_small time / nbio_small time",
                 1.0 / median_speedup(results.find("nbio_async_small", results.small_size), small), 1.1, true});
  // These sizes are optional: a row is added only when nbio_async ran at that size, so a run
  // without them does not report a miss.
  for (const size_t small_size : {size_t{64} << 10, size_t{1} << 20}) {
    if (!results.find("nbio_async", small_size)) continue;
    out.push_back({"async vs without the flag at " + size_label(small_size), "nbio_async time / nbio_stepped time",
                   1.0 / median_speedup(results.find("nbio_async", small_size), results.find("nbio_stepped", small_size)),
                   1.1, true});
  }
  return out;
}

void print_report(const Results &results, FILE *out) {
  print_group(results, Group::load, out);
  print_group(results, Group::save, out);
  print_group(results, Group::cold, out);
  // The default of -1 means no eviction figure was recorded, while 0 is a real result and is
  // printed.
  if (results.cold_resident >= 0)
    std::fprintf(out, "(cold: %.1f%% of a file's pages were still cached right after eviction)\n",
                 100.0 * results.cold_resident);
  print_group(results, Group::idle, out);
  if (results.settle_seconds > 0)
    std::fprintf(out, "(idle: %d s of sleep before each run, long enough for the guest to hand free memory back to the host)\n",
                 results.settle_seconds);
  print_small(results, out);
  print_memory(results, out);
  print_group(results, Group::paced, out);
  print_steps(results, out);
  print_cpu(results, out);
  std::fprintf(out, "\nTargets (ratios are medians of per-round ratios, both sides measured in the same round)\n");
  for (const Target &t : targets(results))
    std::fprintf(out, "%-40s %8.3f %s %-6g %-4s  %s\n", t.name.c_str(), t.measured, t.at_most ? "<=" : ">=", t.goal,
                 t.met() ? "met" : "MISS", t.measured_as.c_str());
}

// Returns false as soon as a file cannot be opened. The files are written one after another, so
// those finished earlier stay in place. The directory must exist, since fopen does not create it.
bool write_csv(const Results &results, const std::string &dir) {
  FILE *f = std::fopen((dir + "/results.csv").c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "group,case,size_bytes,rounds,median_ms,min_ms,max_ms,median_gbps,open_us,peak_extra_kib,"
                  "step_p50_us,step_p99_us,step_max_us\n");
  // Indexed by the numeric value of Group, so the order must follow the enumerators; a new group
  // needs its name here as well.
  const char *group_names[] = {"load", "save", "cold", "small", "idle", "paced"};
  for (const Case &c : all_cases()) {
    // Walks the stored runs and not results.sizes, so the small-file size gets its rows too. The
    // map is ordered by name and then size, which puts the sizes of a case in ascending order.
    for (const auto &[key, runs] : results.runs) {
      if (key.first != c.name) continue;
      const size_t size = key.second;
      const auto [lo, hi] = std::minmax_element(runs.total_ns.begin(), runs.total_ns.end());
      const bool stepped = runs.step_ns.size() > runs.total_ns.size();
      std::fprintf(f, "%s,%s,%zu,%zu,%.4f,%.4f,%.4f,%.4f,%.2f,%" PRId64 ",", group_names[static_cast<int>(c.group)],
                   c.name, size, runs.total_ns.size(), median(runs.total_ns) / 1e6, *lo / 1e6, *hi / 1e6,
                   gbps(size, median(runs.total_ns)), us(median(runs.open_ns)), median(runs.extra_kib));
      // The row so far ends with a comma, so two more leave three empty step fields and the column
      // count stays the same.
      if (stepped)
        std::fprintf(f, "%.2f,%.2f,%.2f\n", us(percentile(runs.step_ns, 0.5)), us(percentile(runs.step_ns, 0.99)),
                     us(percentile(runs.step_ns, 1.0)));
      else
        std::fprintf(f, ",,\n");
    }
  }
  std::fclose(f);

  // Each step time with the share of steps that took at least as long, at
  // shares spaced evenly on a log scale, and the fifty slowest steps: the
  // shape of the distribution and all of its tail in a few hundred rows.
  f = std::fopen((dir + "/steps.csv").c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "case,size_bytes,share_at_least,us\n");
  const size_t size = target_size(results);
  for (const Case &c : all_cases()) {
    const Runs *runs = results.find(c.name, size);
    if (!runs || runs->step_ns.size() <= runs->total_ns.size()) continue;
    std::vector<int64_t> steps = runs->step_ns;
    std::sort(steps.begin(), steps.end());
    const size_t n = steps.size();
    // Neighbouring shares near the tail often round to the same index, and the slowest fifty
    // overlap them. The set drops the repeats and yields indices in ascending order.
    std::set<size_t> picked;
    constexpr int points = 300;
    for (int k = 0; k < points; ++k) {
      // The exponent runs from 0 to -1, so the share falls from 1 to 1/n in even factors. For n =
      // 10000 the first point covers all steps and picks index 0; the last covers one step and
      // picks index 9999.
      const double share = std::pow(static_cast<double>(n), -static_cast<double>(k) / (points - 1));
      const auto at_least = static_cast<size_t>(std::llround(share * static_cast<double>(n)));
      // The clamp keeps the index within 0 to n - 1; a count of 0 would point one past the end,
      // and one above n would wrap around.
      picked.insert(n - std::clamp<size_t>(at_least, 1, n));
    }
    // With 50 steps or fewer, this takes them all.
    for (size_t i = n > 50 ? n - 50 : 0; i < n; ++i) picked.insert(i);
    // After sorting, n - i steps lie at or after index i, which is the share written: with n =
    // 200, index 198 gives 2/200 = 0.01.
    for (size_t i : picked)
      std::fprintf(f, "%s,%zu,%.7f,%.3f\n", c.name, size, static_cast<double>(n - i) / static_cast<double>(n),
                   us(steps[i]));
  }
  std::fclose(f);

  f = std::fopen((dir + "/targets.csv").c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "target,measured_as,measured,bound,goal,met\n");
  for (const Target &t : targets(results))
    std::fprintf(f, "%s,%s,%.4f,%s,%g,%s\n", t.name.c_str(), t.measured_as.c_str(), t.measured,
                 t.at_most ? "at most" : "at least", t.goal, t.met() ? "yes" : "no");
  std::fclose(f);
  return true;
}

}  // namespace bench
