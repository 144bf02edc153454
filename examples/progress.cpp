/*
 * Shows one transfer's progress and its average speed since construction. On a terminal, updates
 * redraw the bar at most once per frame interval; elsewhere they only record the count. Finishing
 * ignores that interval, and off a terminal prints a summary for success alone.
 */
#include "progress.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// Redrawing on every 64 KiB step would spend more time on the terminal than
// on the copy; ten frames a second look smooth.
constexpr auto frame_interval = std::chrono::milliseconds(100);
constexpr int bar_width = 30;
constexpr double mib = 1024.0 * 1024.0;

}  // namespace

progress::progress(std::FILE *out, bool terminal, const char *label, std::size_t total)
    : out_(out), terminal_(terminal), label_(label), total_(total), start_(clock_type::now()),
      last_draw_(start_) {
  if (terminal_) draw(0);
}

void progress::update(std::size_t done) {
  // Recorded even when no frame is due, so a failed transfer's final bar shows the latest count.
  done_ = done;
  if (!terminal_) return;
  const auto now = clock_type::now();
  if (now - last_draw_ < frame_interval) return;
  last_draw_ = now;
  draw(done);
}

void progress::finish(bool ok) {
  if (terminal_) {
    draw(ok ? total_ : done_);
    std::fputc('\n', out_);
  } else if (ok) {
    const double seconds = std::chrono::duration<double>(clock_type::now() - start_).count();
    std::fprintf(out_, "%s: %zu bytes, %.3f s, %.1f MiB/s\n", label_, total_, seconds,
                 mib_per_second(total_));
  }
  std::fflush(out_);
}

void progress::draw(std::size_t done) {
  const double fraction = total_ == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
  // Rounds down: 99 of 100 bytes give 29.7, so 29 cells, and the last one fills only at the total.
  const int filled = static_cast<int>(fraction * bar_width);
  char bar[bar_width + 1];
  for (int i = 0; i < bar_width; ++i) bar[i] = i < filled ? '#' : '.';
  bar[bar_width] = '\0';
  std::fprintf(out_, "\r%-8s [%s] %3d%%  %8.1f MiB/s", label_, bar, static_cast<int>(fraction * 100),
               mib_per_second(done));
  // Without a newline, a buffered stream could hold the frame back.
  std::fflush(out_);
}

double progress::mib_per_second(std::size_t done) const {
  const double seconds = std::chrono::duration<double>(clock_type::now() - start_).count();
  return seconds > 0 ? static_cast<double>(done) / mib / seconds : 0.0;
}
