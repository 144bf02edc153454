// SPDX-License-Identifier: MIT
// The stream calls: how a transfer that no engine takes moves its bytes, on
// the handle's standard-library stream, at the stream's running offset. Each
// gives false when fewer bytes moved than asked, with the handle's error
// set; the front end decides what the handle's state becomes. C names,
// hidden like every name but the interface's: the archive must link from C
// alone.
#pragma once

#include "nbio_handle.hpp"

extern "C" {

// Moves the next piece of at most NBIO_STEP_SIZE bytes and counts it in the
// progress.
bool nbio_stream_move_step(nbio_t *handle);

// Mode 3: reads the whole buffer in one call.
bool nbio_stream_read_whole(nbio_t *handle);

// Mode 4: writes the whole buffer in one call, from offset 0 each try, so
// the write finally reported finished leaves exactly the buffer in the file;
// the progress counts what this try moved.
bool nbio_stream_write_whole(nbio_t *handle);

// Flushes what the stream holds to the system.
bool nbio_stream_flush(nbio_t *handle);

}  // extern "C"
