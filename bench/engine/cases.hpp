// The measured cases. Each runs in a child process of its own, on the engine
// its environment names, with its baseline beside it in the same process,
// and hands its figures to the parent with emit().
#pragma once

#include "common.hpp"

namespace engine_bench {

int many_handles(const Settings &s);   // 1: 900 handles under a 1024 limit
int small_files(const Settings &s);    // 2: many small files, cold and warm
int slow_device(const Settings &s);    // 3: a device at 5 ms a request
int frame_save(const Settings &s);     // 4: 256 MiB saved a call a frame
int large_load(const Settings &s);     // 5: 256 MiB warm load vs libuv, raw ring
int call_costs(const Settings &s);     // 6: what a call and the engine start cost
int idle_cpu(const Settings &s);       // 6, after call_costs: CPU with every handle idle

}  // namespace engine_bench
