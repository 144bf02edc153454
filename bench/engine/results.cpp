/*
 * Files benchmark figures under case, row, engine and metric, one value per round, and turns them
 * into Markdown tables and CSV. Medians are worked out from the stored rounds when output is asked
 * for. Lists beside the sorted map remember the order in which rows, engines and metrics first
 * arrived; the tables follow those lists, while the CSV of raw and summed-up figures follows the
 * map. Ratios draw on figures already filed, so add_ratio has to come after the add_lines calls it
 * needs.
 */
#include "results.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace engine_bench {

namespace {

void note(std::vector<std::string> &order, const std::string &name) {
  if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
}

// Whole numbers and sizes from 100 up print without decimals, from 10 up with one, below that with
// two: 123.4 gives 123, 12.34 gives 12.3, 1.234 gives 1.23, and 7 stays 7.
std::string number(double v) {
  char text[32];
  const double a = std::fabs(v);
  std::snprintf(text, sizeof text, a >= 100 || v == std::floor(v) ? "%.0f" : a >= 10 ? "%.1f" : "%.2f", v);
  return text;
}

std::vector<double> of(const std::map<int, double> &by_round) {
  std::vector<double> v;
  for (const auto &[round, value] : by_round) v.push_back(value);
  return v;
}

}  // namespace

// Takes its own copy because it sorts. An even count averages the middle two, so 1, 2, 3, 10 gives
// 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds of 3, 1.5 and 2 give "2 [1.50-3]"; when lowest and highest are equal, as with a single
// round, the range is left out.
std::string median_range(const std::vector<double> &v) {
  if (v.empty()) return "—";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  if (*lo == *hi) return number(*lo);
  return number(median(v)) + " [" + number(*lo) + "-" + number(*hi) + "]";
}

void Results::add_lines(int test_case, const std::string &engine, int round, const std::string &text) {
  std::istringstream in(text);
  std::string line;
  note(engine_order_, engine);
  while (std::getline(in, line)) {
    // Without a first tab, a + 1 wraps to 0 and the second search finds nothing either, so the
    // line is skipped below.
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const Key key{test_case, line.substr(0, a), engine, line.substr(a + 1, b - a - 1)};
    // A second value for the same key and round replaces the first; text that is no number reads
    // as 0.
    values_[key][round] = std::strtod(line.c_str() + b + 1, nullptr);
    note(row_order_[test_case], key.row);
    note(metric_order_[test_case], key.metric);
  }
}

void Results::add_ratio(int test_case, const std::string &metric, const std::string &num, const std::string &den,
                        const std::string &label, const std::string &name) {
  const std::string &engine = label;
  for (const std::string &row : row_order_[test_case]) {
    const auto n = values_.find({test_case, row, num, metric});
    const auto d = values_.find({test_case, row, den, metric});
    if (n == values_.end() || d == values_.end()) continue;
    // Pairs the values by round: 200 over 50 in round 3 stores 4 for round 3, and a round that one
    // side lacks gets no ratio. Inserting into values_ meanwhile leaves n and d usable, since a
    // std::map insertion keeps iterators valid.
    for (const auto &[round, value] : n->second) {
      const auto other = d->second.find(round);
      if (other != d->second.end() && value != 0) values_[{test_case, row, engine, name}][round] = value / other->second;
    }
    note(engine_order_, engine);
    note(metric_order_[test_case], name);
  }
}

void Results::add_run_figure(const std::string &name, double value) { run_figures_.push_back({name, value}); }

std::string Results::tables(const std::map<int, std::string> &titles) const {
  std::string out;
  for (const auto &[test_case, rows] : row_order_) {
    // add_ratio can leave an empty row list for a case without figures; that case has no metrics
    // and so gets no heading.
    const auto found = metric_order_.find(test_case);
    if (found == metric_order_.end()) continue;
    const auto &metrics = found->second;
    const auto title = titles.find(test_case);
    out += "\n### " + std::to_string(test_case) + ". " + (title == titles.end() ? "" : title->second) + "\n\n";
    out += "| row | engine |";
    for (const std::string &metric : metrics) out += " " + metric + " |";
    out += "\n|---|---|";
    for (size_t i = 0; i < metrics.size(); ++i) out += "---|";
    out += "\n";
    for (const std::string &row : rows) {
      for (const std::string &engine : engine_order_) {
        std::string line = "| " + row + " | " + engine + " |";
        bool any = false;
        for (const std::string &metric : metrics) {
          const auto it = values_.find({test_case, row, engine, metric});
          // A missing figure leaves its cell blank to keep the columns aligned; a line without a
          // single figure is dropped.
          any = any || it != values_.end();
          line += ' ';
          if (it != values_.end()) line += median_range(of(it->second));
          line += " |";
        }
        if (any) out += line + "\n";
      }
    }
  }
  return out;
}

std::string Results::targets(const std::vector<Target> &list, std::string &csv) const {
  std::string out = "\n| case | rows | engine | figure | target | worst row: median [range] | rows met | met |\n"
                    "|---|---|---|---|---|---|---|---|\n";
  csv = "case,rows,engine,metric,target,worst_row,worst_median,rows_met,rows,met\n";
  for (const Target &t : list) {
    for (const std::string &engine : engine_order_) {
      // The stream calls are the reference the engines are measured by.
      if (t.engine.empty() ? engine == "streams" : engine != t.engine) continue;
      const Key *worst = nullptr;
      double worst_median = 0;
      int rows = 0, met = 0;
      for (const auto &[key, by_round] : values_) {
        if (key.test_case != t.test_case || key.metric != t.metric || key.engine != engine) continue;
        if (key.row.find(t.row_part) == std::string::npos) continue;
        const double m = median(of(by_round));
        // Compares the unrounded median, so 1.499 misses a target of at least 1.5 although both
        // print as 1.50.
        const bool ok = t.at_least ? m >= t.limit : m <= t.limit;
        ++rows;
        met += ok;
        // The worst row has the lowest median for an at-least target and the highest otherwise.
        // With a limit of at least 1.5 and medians 2, 1.2 and 1.8, the count is 2 of 3 and the row
        // at 1.2 is shown. Ties keep the first row in key order.
        if (!worst || (t.at_least ? m < worst_median : m > worst_median)) {
          worst = &key;
          worst_median = m;
        }
      }
      if (!worst) continue;
      const std::string goal = std::string(t.at_least ? ">= " : "<= ") + number(t.limit);
      const std::string rows_text = t.row_part.empty() ? "every row" : "\"" + t.row_part + "\"";
      const std::string count = std::to_string(met) + " of " + std::to_string(rows);
      out += "| " + std::to_string(t.test_case) + " | " + rows_text + " | " + engine + " | " + t.metric + " | " + goal +
             " | " + worst->row + ": " + median_range(of(values_.at(*worst))) + " | " + count + " | " +
             (met == rows ? "met" : "**missed**") + " |\n";
      csv += std::to_string(t.test_case) + ",\"" + t.row_part + "\"," + engine + ",\"" + t.metric + "\",\"" + goal +
             "\",\"" + worst->row + "\"," + number(worst_median) + "," + std::to_string(met) + "," +
             std::to_string(rows) + "," + (met == rows ? "met" : "missed") + "\n";
    }
  }
  return out;
}

std::string Results::raw_csv() const {
  std::string out = "case,row,engine,metric,round,value\n";
  char value[32];
  for (const auto &[key, by_round] : values_)
    for (const auto &[round, v] : by_round) {
      // Six significant digits are kept, so 1234567 is written as 1.23457e+06.
      std::snprintf(value, sizeof value, "%.6g", v);
      out += std::to_string(key.test_case) + ",\"" + key.row + "\",\"" + key.engine + "\",\"" + key.metric + "\"," +
             std::to_string(round) + "," + value + "\n";
    }
  return out;
}

std::string Results::summary_csv() const {
  std::string out = "case,row,engine,metric,median,min,max,rounds\n";
  char figures[96];
  for (const auto &[key, by_round] : values_) {
    const auto v = of(by_round);
    // Both iterators point at a value because a key enters values_ together with its first round.
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::snprintf(figures, sizeof figures, "%.6g,%.6g,%.6g,%zu", median(v), *lo, *hi, v.size());
    out += std::to_string(key.test_case) + ",\"" + key.row + "\",\"" + key.engine + "\",\"" + key.metric + "\"," +
           figures + "\n";
  }
  // Case 0 is the run itself: one value, so median, min and max agree.
  for (const auto &[name, value] : run_figures_) {
    std::snprintf(figures, sizeof figures, "%.6g,%.6g,%.6g,1", value, value, value);
    out += "0,\"run\",\"\",\"" + name + "\"," + figures + "\n";
  }
  return out;
}

}  // namespace engine_bench
