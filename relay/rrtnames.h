#pragma once
// The names of the redirection routes, looked up through the resolver
// once the route list is loaded: start-up never waits for them.  A route
// that names hosts is pending until its look-up comes back, then found
// (its tasks open the numeric hosts found) or failed (an agent's JOIN
// through it is refused); the log says which.  A control request through
// a route looks the names up itself and never waits for the route's.
//
// RRT_LOOKUPS_MAX routes are looked up at a time, so that control
// requests always find resolver workers; the others wait their turn.  An
// agent's JOIN through a pending route is held (one a route) and made when
// the route's names come back: the agent sends a group's JOIN only once.
#include <cstddef>

#include "dchain.h"
#include "gkh.h"

// Route look-ups out at once, with the task list's (which go first).
constexpr size_t RRT_LOOKUPS_MAX = 2;

// Marks every route of ht that names a host pending and starts looking
// them up.  Routes of numeric hosts only are found at once.
void rrt_names_start(skht_t ht) noexcept;
// Starts the look-ups of routes waiting their turn while there is room;
// called on every turn of the loop (nothing to do costs a comparison).
void rrt_names_tend() noexcept;
// Route look-ups out now.
size_t rrt_names_out() noexcept;
// Cancels the look-ups still out, drops the held JOINs and forgets the
// routes: called before their table is freed.
void rrt_names_stop() noexcept;
// Holds an agent's JOIN of group through the pending route r until r's
// names come back, when it is made as if it came then.  0 (held), or 16
// (EBUSY) when r holds a JOIN already (logged).
int rrt_hold_join(const redir_route *r, const char *group) noexcept;
// Withdraws the JOIN of group held for its route's names: true when one
// was held (logged).
bool rrt_drop_join(const char *group) noexcept;
