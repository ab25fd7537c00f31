#pragma once
// Name look-ups off the event loop.  A job of a few host names is queued;
// worker threads resolve them with getaddrinfo (so /etc/hosts, nsswitch
// and resolv.conf rule as everywhere else) and hand the job back through
// an eventfd watched by the loop (tag "RSV"), whose handler calls the
// job's callback on the loop thread.  The loop itself never waits for a
// resolver.
//
// Jobs are identified by a number that is never reused: the owner of a job
// cancels it before the owner is freed, and a result that comes back for a
// cancelled job is dropped, so no callback meets a freed owner.  The queue
// is bounded (queued and running jobs together); a full queue refuses a
// job at once.  Workers start on the first job (never before the daemon
// forks into the background), with every signal blocked, and are detached.
//
// A running look-up cannot be stopped, and one may never return (glibc
// reads an answer over TCP with no time limit).  A job that outlives its
// owner (cancelled) or RSV_WAIT_MS is written off: its place in the queue
// is free at once, its thread no longer counts as a worker and another
// one serves the queue from the loop's next turn, and what the thread
// finds is dropped when it comes back (it then serves again, or ends when
// the workers are complete).
// Threads are bounded as a whole (RSV_THREADS_MAX); the log counts the
// written-off look-ups.
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lfxtypes.h"
#include "rqs.h"
#include "wopen.h"

constexpr uint32_t RSV_TAG = mk_tag32("RSV");
// Jobs queued or running at once.
constexpr size_t RSV_QUEUE_MAX = 64;
// Worker threads serving the queue, at most.
constexpr size_t RSV_WORKERS_MAX = 4;
// Threads at most, workers and written-off look-ups together: a look-up
// written off holds its thread (and often a socket to a name server)
// until it returns.
constexpr size_t RSV_THREADS_MAX = 16;
// A job not back within this is written off, and its names fail with
// EAI_AGAIN.  Longer than glibc waits with a default resolv.conf (5 s, two
// attempts, three name servers): only a look-up that the resolver's own
// time-outs do not end meets it.
constexpr long RSV_WAIT_MS = 30000;
// Names in one job, and the longest name.
constexpr size_t RSV_NAMES_MAX = 6;
constexpr size_t RSV_NAME_MAX = 255;

// One name to resolve: for a socket of socktype; the worker writes num
// (the numeric text of the first address found whose family this host can
// open a socket of; IPv6 with its "%scope" when it has one) or err.
struct rsv_name {
    char name[RSV_NAME_MAX + 1];
    int socktype;     // SOCK_DGRAM or SOCK_STREAM
    int slot;         // the owner's
    char num[USOCK_HOST_NUM_SIZE];
    int err;          // 0, or a getaddrinfo result (EAI_*); EAI_FAMILY: no usable address
};

struct rsv_job {
    size_t count;
    rsv_name names[RSV_NAMES_MAX];
};

// Called on the loop thread with the job resolved (every name has num or
// err set), for an owner that has not cancelled it.
using rsv_done_cb = void (*)(void *owner, const rsv_job *job);

// The loop's context of the completion descriptor.
struct rsv_ctx {
    n32_tag tag;  // "RSV"
    int efd;
};

// True when host is a numeric address (AI_NUMERICHOST: no resolver asked).
bool rsv_is_numeric(const char *host) noexcept;
// Puts the names the endpoint url opens into job, with slot for its host
// and ssm_slot for its source-specific source (a datagram source only,
// inbound): each host as the endpoint opener reads it, unless numeric.  A
// URL the opener refuses before any look-up adds nothing.  job must have
// room for two.
void rsv_add_url(rsv_job *job, const char *url, bool inbound, int slot, int ssm_slot) noexcept;
// Makes the completion descriptor (once for the process: a thread written
// off may write to it at any time) and registers it with the current
// loop, so that the daemon holds it from its start.  0, or -1 (logged).
int rsv_init() noexcept;
// Queues job (count 1..RSV_NAMES_MAX, names shorter than RSV_NAME_MAX)
// for owner, registering the completion descriptor with the loop and
// starting a worker when needed.  The job's id (never 0), or 0 (ERR) when
// the queue is full or the completion descriptor or first worker cannot be
// made; the callback is then never called.
uint64_t rsv_submit(const rsv_job *job, rsv_done_cb cb, void *owner) noexcept;
// Forgets the owner of job id: its callback is never called, its place is
// free at once, and a look-up still running is written off.  0 and
// unknown ids are ignored.
void rsv_cancel(uint64_t id) noexcept;
// Jobs queued, running or finished but not yet delivered; a written-off
// look-up is none of them.
size_t rsv_busy() noexcept;
// Ms from now (a monotonic time) until rsv_tend has work: a job outlives
// RSV_WAIT_MS, or workers are missing (0); -1 when no job is out.
long rsv_due_ms(const struct timespec *now) noexcept;
// The resolver's part of a loop turn: writes off the jobs that have
// outlived RSV_WAIT_MS at now and calls their owners' callbacks (every
// name failed with EAI_AGAIN), then starts the workers that written-off
// look-ups left missing (never at the write-off itself, so that jobs
// cancelled together leave first).
void rsv_tend(const struct timespec *now) noexcept;
// Resolves one name as a worker does (blocking): num or err of n set.
void rsv_resolve_name(rsv_name *n) noexcept;

// Loop handler of the completion descriptor: delivers every finished job.
// 0.
int on_rsv_read(int fd, int events, void *udata, void *aux) noexcept;
