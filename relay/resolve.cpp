#include "resolve.h"

#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "syswrap.h"
#include "timeop.h"
#include "uri.h"

LOG_MODULE(LM_DEFAULT);

namespace {

enum slot_state : int { SLOT_FREE = 0, SLOT_QUEUED = 1, SLOT_RUNNING = 2, SLOT_DONE = 3 };

struct slot {
    slot_state state;
    uint64_t id;
    rsv_done_cb cb;
    void *owner;
    rsv_job job;
};

// Shared with the workers, read or written only under g_mu; workers never
// log (the log is the loop thread's) and never touch an owner.  Only the
// loop thread frees a slot or fills a free one; a worker takes a queued
// job and hands it back done, unless its slot was freed meanwhile (the
// job written off: the id then differs or the slot is free).
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
slot g_slots[RSV_QUEUE_MAX];
uint64_t g_last_id = 0;
// Threads serving the queue, and those of them waiting for a job.
size_t g_workers = 0;
size_t g_idle = 0;
// Threads still running a look-up that was written off.
size_t g_written_off = 0;

// The loop thread's alone.  The completion descriptor is made once and
// kept for the process's life, since a detached thread may still write to
// it at any time.
int g_efd = -1;
rsv_ctx g_ctx{};
bool g_registered = false;
// The jobs out (submitted and neither delivered, cancelled nor written
// off), by slot, with the time each is written off at.
bool g_out[RSV_QUEUE_MAX];
struct timespec g_due[RSV_QUEUE_MAX];
size_t g_out_count = 0;
unsigned long g_written_off_total = 0;
// A look-up was written off since the queue was last served.  Workers
// are started for the queue on the loop's next turn, not at once: the
// requests that leave together (a sweep, a flood of closed connections)
// cancel their queued jobs first, which a replacement would otherwise
// take up only to be written off in turn.
bool g_serve_pending = false;

struct lock_guard {
    lock_guard() { pthread_mutex_lock(&g_mu); }
    ~lock_guard() { pthread_mutex_unlock(&g_mu); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
};

// The oldest queued job's slot, or null.  Called with g_mu held.
slot *next_queued()
{
    slot *s = nullptr;
    for (slot &c : g_slots)
        if (c.state == SLOT_QUEUED && (!s || c.id < s->id)) s = &c;
    return s;
}

void *worker(void *)
{
    pthread_mutex_lock(&g_mu);
    for (;;) {
        slot *s;
        while (!(s = next_queued())) {
            ++g_idle;
            pthread_cond_wait(&g_cv, &g_mu);
            --g_idle;
        }
        s->state = SLOT_RUNNING;
        rsv_job job = s->job;
        const uint64_t id = s->id;
        pthread_mutex_unlock(&g_mu);

        for (size_t i = 0; i < job.count; ++i) rsv_resolve_name(&job.names[i]);

        pthread_mutex_lock(&g_mu);
        if (s->state == SLOT_RUNNING && s->id == id) {
            s->job = job;
            s->state = SLOT_DONE;
            pthread_mutex_unlock(&g_mu);
            const uint64_t one = 1;
            (void)!write(g_efd, &one, sizeof one);
            pthread_mutex_lock(&g_mu);
            continue;
        }
        // Written off while it ran: what it found is dropped, and the
        // thread serves again only where a worker is missing.
        --g_written_off;
        if (g_workers >= RSV_WORKERS_MAX) break;
        ++g_workers;
    }
    pthread_mutex_unlock(&g_mu);
    return nullptr;
}

// Starts a detached worker with every signal blocked (the handlers run
// on the loop thread only).  Called with g_mu held.  0, or the error.
int start_worker()
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    const int rc = pthread_create(&th, &attr, worker, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc == 0) ++g_workers;
    return rc;
}

// Starts the workers the queued jobs lack (a worker is free when it runs
// no job), within RSV_WORKERS_MAX and RSV_THREADS_MAX.  Called with g_mu
// held.  0, or the error of the first thread that could not be started.
int serve_queue()
{
    size_t queued = 0, running = 0;
    for (const slot &c : g_slots) {
        queued += c.state == SLOT_QUEUED;
        running += c.state == SLOT_RUNNING;
    }
    if (queued > 0) pthread_cond_broadcast(&g_cv);
    for (size_t free_workers = g_workers - running; free_workers < queued; ++free_workers) {
        if (g_workers >= RSV_WORKERS_MAX || g_workers + g_written_off >= RSV_THREADS_MAX) break;
        if (const int rc = start_worker(); rc != 0) return rc;
    }
    return 0;
}

// Frees slot s of a job that leaves the loop's hands: a running look-up is
// written off.  Called with g_mu held.  True when one was.
bool release_slot(slot &s)
{
    const bool running = s.state == SLOT_RUNNING;
    const size_t i = size_t(&s - g_slots);
    s.state = SLOT_FREE;
    s.owner = nullptr;
    g_out[i] = false;
    --g_out_count;
    if (!running) return false;
    --g_workers;
    ++g_written_off;
    ++g_written_off_total;
    g_serve_pending = true;
    return true;
}

// The line of a look-up written off (why it was), with the counts.
void log_written_off(const char *fn, const char *why)
{
    size_t holding;
    {
        lock_guard lock;
        holding = g_written_off;
    }
    log_warn("%s: a running name look-up %s: written off (%lu so far; %zu of %zu resolver "
             "threads hold one)\n",
             fn, why, g_written_off_total, holding, RSV_THREADS_MAX);
}

// The completion descriptor, made once; registered with the loop when
// reg (or not yet).  0, or -1 (logged).
int ensure_efd(const char *fn, bool reg)
{
    if (g_efd < 0) {
        g_efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (g_efd < 0) {
            log_err("%s: eventfd ERROR(%d): %s\n", fn, errno, strerror(errno));
            return -1;
        }
        g_ctx.tag.num = RSV_TAG;
        g_ctx.efd = g_efd;
    }
    if (reg || !g_registered) {
        if (rqs_add_reader(g_efd, &g_ctx) != 0) return -1;
        g_registered = true;
    }
    return 0;
}

long ms_until(const struct timespec &due, const struct timespec &now)
{
    return long(due.tv_sec - now.tv_sec) * 1000 + (due.tv_nsec - now.tv_nsec) / 1000000;
}

// Puts host into job unless it is numeric.
void add_name(rsv_job *job, const char *host, int socktype, int slot)
{
    if (rsv_is_numeric(host)) return;
    lfx_assert(job->count < RSV_NAMES_MAX);
    rsv_name &n = job->names[job->count++];
    snprintf(n.name, sizeof n.name, "%s", host);
    n.socktype = socktype;
    n.slot = slot;
}

}  // namespace

bool rsv_is_numeric(const char *host) noexcept
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *res = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (res) freeaddrinfo(res);
    return rc == 0;
}

void rsv_add_url(rsv_job *job, const char *url, bool inbound, int slot, int ssm_slot) noexcept
{
    // A host of a URL fits a name: no look-up is ever cut short.
    static_assert(URI_PATH_MAX <= RSV_NAME_MAX && URI_AUTH_MAX <= RSV_NAME_MAX);
    char scheme[URI_SCHEME_MAX], auth[URI_AUTH_MAX], path[URI_PATH_MAX], query[URI_QUERY_MAX];
    const int kind = uri_extract(url, scheme, auth, path, query);
    const bool dgram = kind == URI_UDP || kind == URI_RTP;
    if (!dgram && kind != URI_TCP && kind != URI_HTTP) return;
    char host[SADDR_HOST_SIZE], port[SADDR_SERV_SIZE];
    if (!uri_path_addrport(path, URI_PATH_MAX, host, sizeof host, port, sizeof port) || !host[0])
        return;
    add_name(job, host, dgram ? SOCK_DGRAM : SOCK_STREAM, slot);
    if (!dgram || !inbound || !auth[0]) return;
    // "host", "host:port" or "[host]:port", as the opener splits it.
    char ssm[URI_AUTH_MAX];
    snprintf(ssm, sizeof ssm, "%s", auth);
    if (ends_with_port(ssm)) *strrchr(ssm, ':') = '\0';
    const size_t n = strlen(ssm);
    if (ssm[0] == '[' && n >= 2 && ssm[n - 1] == ']') {
        ssm[n - 1] = '\0';
        memmove(ssm, ssm + 1, n - 1);
    }
    add_name(job, ssm, SOCK_DGRAM, ssm_slot);
}

void rsv_resolve_name(rsv_name *n) noexcept
{
    n->num[0] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = n->socktype;
    addrinfo *res = nullptr;
    n->err = getaddrinfo(n->name, nullptr, &hints, &res);
    if (n->err != 0) return;
    n->err = EAI_FAMILY;
    for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        // The first address of a family the host can open, as the socket
        // opener would take it.
        const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        close(fd);
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, n->num, sizeof n->num, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
            n->err = 0;
            break;
        }
        n->num[0] = '\0';
    }
    freeaddrinfo(res);
}

int rsv_init() noexcept { return ensure_efd("rsv_init", true); }

uint64_t rsv_submit(const rsv_job *job, rsv_done_cb cb, void *owner) noexcept
{
    static constexpr const char *fn = "rsv_submit";
    lfx_assert(job && cb && owner && job->count >= 1 && job->count <= RSV_NAMES_MAX);
    if (ensure_efd(fn, false) != 0) return 0;
    struct timespec wait, due;
    ms2timespec(RSV_WAIT_MS, &wait);
    set_now_plus(&due, &wait);
    lock_guard lock;
    slot *s = nullptr;
    for (slot &c : g_slots)
        if (c.state == SLOT_FREE) {
            s = &c;
            break;
        }
    if (!s) {
        log_err("%s: %zu name look-ups are pending, refused\n", fn, RSV_QUEUE_MAX);
        return 0;
    }
    s->state = SLOT_QUEUED;
    s->id = ++g_last_id;
    s->cb = cb;
    s->owner = owner;
    s->job = *job;
    const size_t i = size_t(s - g_slots);
    g_out[i] = true;
    g_due[i] = due;
    ++g_out_count;
    g_serve_pending = false;
    if (const int rc = serve_queue(); rc != 0) {
        log_err("%s: cannot start a resolver thread: ERROR(%d): %s\n", fn, rc, strerror(rc));
        // A thread written off may come back to serve, or the job is
        // written off in time; with no thread at all it is refused.
        if (g_workers == 0 && g_written_off == 0) {
            release_slot(*s);
            return 0;
        }
    }
    return s->id;
}

void rsv_cancel(uint64_t id) noexcept
{
    if (id == 0) return;
    bool written_off = false;
    {
        lock_guard lock;
        for (slot &c : g_slots) {
            if (c.state == SLOT_FREE || c.id != id) continue;
            written_off = release_slot(c);
            break;
        }
    }
    if (written_off) log_written_off("rsv_cancel", "outlived its owner");
}

size_t rsv_busy() noexcept
{
    lock_guard lock;
    size_t n = 0;
    for (const slot &c : g_slots) n += c.state != SLOT_FREE;
    return n;
}

long rsv_due_ms(const struct timespec *now) noexcept
{
    if (g_serve_pending) return 0;
    if (g_out_count == 0) return -1;
    long ms = -1;
    for (size_t i = 0; i < RSV_QUEUE_MAX; ++i) {
        if (!g_out[i]) continue;
        const long left = ms_until(g_due[i], *now);
        if (ms < 0 || left < ms) ms = left < 0 ? 0 : left;
    }
    return ms;
}

void rsv_tend(const struct timespec *now) noexcept
{
    // One job at a time leaves the lock before its callback, which may
    // submit or cancel jobs itself.
    while (g_out_count > 0) {
        size_t i = 0;
        while (i < RSV_QUEUE_MAX && !(g_out[i] && ms_until(g_due[i], *now) <= 0)) ++i;
        if (i == RSV_QUEUE_MAX) break;
        rsv_done_cb cb;
        void *owner;
        rsv_job job;
        bool written_off = false;
        {
            lock_guard lock;
            slot &s = g_slots[i];
            cb = s.cb;
            owner = s.owner;
            job = s.job;
            // A job that came back in time keeps what it found.
            if (s.state != SLOT_DONE) {
                for (size_t k = 0; k < job.count; ++k) {
                    job.names[k].num[0] = '\0';
                    job.names[k].err = EAI_AGAIN;
                }
            }
            written_off = release_slot(s);
        }
        if (written_off) log_written_off("rsv_tend", "was not back within its time");
        cb(owner, &job);
    }
    if (!g_serve_pending) return;
    g_serve_pending = false;
    lock_guard lock;
    if (const int rc = serve_queue(); rc != 0)
        log_err("%s: cannot start a resolver thread: ERROR(%d): %s\n", "rsv_tend", rc,
                strerror(rc));
}

int on_rsv_read(int, int, void *udata, void *) noexcept
{
    lfx_assert(udata == &g_ctx);
    uint64_t count;
    (void)!read(g_efd, &count, sizeof count);
    // One job at a time leaves the lock before its callback, which may
    // submit or cancel jobs itself.
    for (;;) {
        rsv_done_cb cb = nullptr;
        void *owner = nullptr;
        rsv_job job{};
        {
            lock_guard lock;
            slot *s = nullptr;
            for (slot &c : g_slots)
                if (c.state == SLOT_DONE) {
                    s = &c;
                    break;
                }
            if (!s) break;
            cb = s->cb;
            owner = s->owner;
            job = s->job;
            release_slot(*s);
        }
        lfx_assert(owner);
        cb(owner, &job);
    }
    return 0;
}
