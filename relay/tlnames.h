#pragma once
// The task-list lines that name hosts: their names are looked up through
// the resolver once the loop runs, and each such line is made (never
// routed) when they come back, so that start-up never waits for a name.
// Lines of numeric hosts are made as they are read.
//
// The task list still decides start-up: a line whose names fail, or that
// add_task then refuses, is named with its file and number and ends the
// daemon with the status that refusal had when the line was read (22 for
// a name that does not resolve).  A background start reports its status
// once the last pending line is made; when nobody waits for it any more
// the daemon stops, as after a load without pending lines.
//
// Lines share the route names' RRT_LOOKUPS_MAX look-ups at a time, and go
// first: the start-up status waits for them.  A line the resolver does not
// take (its queue full, or no worker) is tried again a second later from
// the loop's idle work, for TL_QUEUE_WAIT_MS at most: past that it fails
// as a name that does not resolve, so that a start-up always ends.
#include <cstddef>

#include "resolve.h"
#include "tasklist.h"

// How long a line may wait for the resolver to take its look-up.
constexpr long TL_QUEUE_WAIT_MS = RSV_WAIT_MS;

// Sends the start-up status; non-zero when nobody hears it any more.
using tl_report_fn = int (*)(int status) noexcept;

// Where status 0 goes when the last pending line is made (the daemon's
// report_startup: a hook rather than a call, so that the task list links
// without the daemon's start-up).  Null: nowhere.
void tl_names_on_started(tl_report_fn report) noexcept;

// Keeps line lineno of the task list path (text: the line as written,
// *tl its fields) to be made when the names of job come back, and starts
// the look-up when there is room.  0; -1 (logged) when the task list has
// no room for it, counting the lines pending.
int tl_names_add(const char *path, size_t lineno, const char *text, const task_line *tl,
                 const rsv_job *job) noexcept;
// Lines waiting for their names.
size_t tl_names_pending() noexcept;
// Look-ups of lines out now.
size_t tl_names_out() noexcept;
// Starts the look-ups of lines waiting their turn while there is room, and
// fails a line the resolver has refused for TL_QUEUE_WAIT_MS; called on
// every turn of the loop (nothing to do costs a comparison).
void tl_names_tend() noexcept;
// 0 while start-up stands; else the status with which the daemon ends: a
// line failed, or its start-up status was no longer heard (1).
int tl_names_fate() noexcept;
// Cancels the look-ups still out and forgets the lines (shutdown).
void tl_names_stop() noexcept;
