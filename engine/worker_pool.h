// SPDX-License-Identifier: GPL-3.0-or-later
// The pool: a regular mail file converted on several threads, piece by
// piece, the pieces written to the log in file order.  Internal to the
// engine.
#pragma once

#include <cstdint>

#include "engine/message_rules.h"

// Where a conversion on one thread begins: at the mail file's position, or
// where the log of a pool that ran short of memory ends, a line end, with
// the rules' state there and the messages counted before.
struct Resume {
    std::int64_t offset = -1;  // -1: where the file stands
    MessageState state;
    std::int64_t messagesBefore = 0;
};

enum class PoolEnd { NotUsed, Done, OutOfMemory, LongLine };

// Converts on a pool of threads; NotUsed when there is no use for one: a
// pipe (which cannot be read at several places), a file of one chunk, a
// file whose first line cannot be read, no memory or thread to be had.
// OutOfMemory once the pool has run short of memory, LongLine at a line
// too long to hold, which one thread sends in pieces: resume then says
// where the log ends.  After the pool, the file's read position is where
// its reads end, as after reading it through.
PoolEnd ConvertOnThreads(int threads, Resume& resume);
