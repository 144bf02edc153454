// Progress display for one transfer: a bar redrawn in place on a terminal,
// one summary line per transfer anywhere else (a pipe, a file, a log).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>

class progress {
 public:
  // `label` names the transfer ("reading"); `total` is its length in bytes.
  progress(std::FILE *out, bool terminal, const char *label, std::size_t total);

  // Shows that `done` bytes have moved; cheap to call on every step.
  void update(std::size_t done);

  // Ends the display: the bar's last state, or the summary line when `ok`.
  void finish(bool ok);

 private:
  void draw(std::size_t done);
  double mib_per_second(std::size_t done) const;

  std::FILE *out_;
  bool terminal_;
  const char *label_;
  std::size_t total_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  std::size_t done_ = 0;
};
