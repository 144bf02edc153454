// The measured cases: the module's transfers and the baselines a caller
// would otherwise write, each a function that fills a Sample.
#pragma once

#include "sample.hpp"

#include <vector>

namespace bench {

enum class Group {
  load,   // whole-file load, file content in the page cache
  save,   // whole-file save into the page cache
  cold,   // whole-file load, file content evicted from the page cache first
  small,  // a 4 KiB file opened, read and released, many times per run
  idle,   // whole-file load, warm file, after the machine sat idle a while
  paced,  // whole-file load, warm file, stepped between frames of busy work
};

struct Case {
  const char *name;
  Group group;
  const char *what;
  bool (*run)(const Job &job, Sample &sample);
};

const std::vector<Case> &all_cases();

// Fills `data` with the content every load case checks for, as it stands
// in the file from offset `from` on.
void fill_pattern(unsigned char *data, size_t size, size_t from = 0);

}  // namespace bench
