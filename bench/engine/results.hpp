// The figures the children hand back, kept per round, summed up as medians
// with their ranges, printed as tables and written as CSV.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace engine_bench {

struct Key {
  int test_case;
  std::string row, engine, metric;
  bool operator<(const Key &o) const {
    return std::tie(test_case, row, engine, metric) < std::tie(o.test_case, o.row, o.engine, o.metric);
  }
};

struct Target {
  int test_case;
  std::string row_part;  // rows whose name holds this
  std::string metric;
  bool at_least;         // the median must be >= limit, else <= limit
  double limit;
  std::string engine;    // one engine only, or every engine when empty
};

class Results {
 public:
  // Reads a child's "row \t metric \t value" lines.
  void add_lines(int test_case, const std::string &engine, int round, const std::string &text);
  // Per round, a figure of engine `num` divided by the same figure of `den`,
  // stored as metric `name` under the engine label `label`.
  void add_ratio(int test_case, const std::string &metric, const std::string &num, const std::string &den,
                 const std::string &label, const std::string &name);
  // A figure of the whole run, not of a case (the machine's load), kept
  // for the summary CSV only.
  void add_run_figure(const std::string &name, double value);
  // Markdown tables: one a case, a line per row and engine, a column per metric.
  std::string tables(const std::map<int, std::string> &titles) const;
  // One line per target, row and engine: the median and whether it is met.
  std::string targets(const std::vector<Target> &list, std::string &csv) const;
  std::string raw_csv() const;
  std::string summary_csv() const;

 private:
  std::map<Key, std::map<int, double>> values_;
  std::map<int, std::vector<std::string>> metric_order_, row_order_;
  std::vector<std::string> engine_order_;
  std::vector<std::pair<std::string, double>> run_figures_;
};

// "median [min-max]" with a precision that suits the figure's size.
std::string median_range(const std::vector<double> &v);
double median(std::vector<double> v);

}  // namespace engine_bench
