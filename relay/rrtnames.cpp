#include "rrtnames.h"

#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "oxamsg.h"
#include "resolve.h"
#include "tasklife.h"
#include "timeop.h"
#include "tlnames.h"

LOG_MODULE(LM_DEFAULT);

namespace {

// Where a job's name goes in the route.
enum route_slot : int { RS_RCV = 0, RS_RMT = 1, RS_RCV_SSM = 2 };

// A held JOIN: its route and its group as the agent wrote it.
struct held_join {
    const redir_route *route;
    std::string group;
};

// The routes that name hosts, in the table's order; those before g_next
// have been handed to the resolver, g_out of them not back yet.
std::vector<redir_route *> g_routes;
size_t g_next = 0;
size_t g_out = 0;
std::vector<held_join> g_held;
// After a refused submission, no other before this time.
struct timespec g_retry_at{};

// The names of route r: its receive address (and that address's
// source-specific source) and its remote daemon.  A URL that does not fit
// adds nothing: the task made through the route fails on it unopened.
void route_job(const redir_route *r, rsv_job *job)
{
    *job = rsv_job{};
    char *rcv = rrt_ingress_url(r);
    char *rmt = rrt_remote_url(r);
    if (rcv && rmt) {
        rsv_add_url(job, rcv, true, RS_RCV, RS_RCV_SSM);
        rsv_add_url(job, rmt, false, RS_RMT, RS_RCV_SSM);
    }
    free(rcv);
    free(rmt);
}

void collect(const void *, void *data, void *)
{
    auto *r = static_cast<redir_route *>(data);
    rsv_job job;
    route_job(r, &job);
    r->names = job.count ? RRT_NAMES_PENDING : RRT_NAMES_FOUND;
    r->rsv_id = 0;
    if (job.count) g_routes.push_back(r);
}

// The JOINs held for r are made (or refused, when its names failed) as
// if they came now.
void replay_joins(const redir_route *r)
{
    for (size_t i = 0; i < g_held.size();) {
        if (g_held[i].route != r) {
            ++i;
            continue;
        }
        const std::string msg = "JOIN " + g_held[i].group;
        g_held.erase(g_held.begin() + long(i));
        (void)oxa_process_task(msg.c_str());
    }
}

void on_route_names(void *owner, const rsv_job *job)
{
    static constexpr const char *fn = "route_names";
    auto *r = static_cast<redir_route *>(owner);
    r->rsv_id = 0;
    --g_out;
    bool found = true;
    for (size_t i = 0; i < job->count; ++i) {
        const rsv_name &n = job->names[i];
        if (n.err != 0) {
            log_warn("%s: route [%s]: name [%s] does not resolve: %s\n", fn, r->src, n.name,
                     n.err == EAI_FAMILY ? "no usable address" : gai_strerror(n.err));
            found = false;
            continue;
        }
        char *num = n.slot == RS_RCV ? r->rcv_num : n.slot == RS_RMT ? r->rmt_num : r->rcv_ssm_num;
        snprintf(num, RRT_NUM_SIZE, "%s", n.num);
        log_info("%s: route [%s]: name [%s] is [%s]\n", fn, r->src, n.name, n.num);
    }
    r->names = found ? RRT_NAMES_FOUND : RRT_NAMES_FAILED;
    if (found)
        log_norm("%s: route [%s]: names found, the route is in use\n", fn, r->src);
    else
        log_warn("%s: route [%s]: names failed, agent JOINs through it are refused\n", fn,
                 r->src);
    replay_joins(r);
    rrt_names_tend();
}

}  // namespace

void rrt_names_start(skht_t ht) noexcept
{
    rrt_names_stop();
    if (!ht) return;
    skht_iter(ht, collect, nullptr);
    if (!g_routes.empty())
        log_info("%s: %zu route(s) name hosts, looked up %zu at a time\n", "load_rrt",
                 g_routes.size(), RRT_LOOKUPS_MAX);
    rrt_names_tend();
}

void rrt_names_tend() noexcept
{
    // Task-list lines waiting their turn take the room first: the start-up
    // status waits for them.
    tl_names_tend();
    if (g_next == g_routes.size() || g_out + tl_names_out() >= RRT_LOOKUPS_MAX) return;
    struct timespec now;
    set_now(&now);
    if (now.tv_sec < g_retry_at.tv_sec ||
        (now.tv_sec == g_retry_at.tv_sec && now.tv_nsec < g_retry_at.tv_nsec))
        return;
    while (g_next < g_routes.size() && g_out + tl_names_out() < RRT_LOOKUPS_MAX) {
        redir_route *r = g_routes[g_next];
        // A queue full of requests' look-ups is left alone: one of them
        // frees a place soon, and the next turn tries again.
        if (rsv_busy() >= RSV_QUEUE_MAX) return;
        rsv_job job;
        route_job(r, &job);
        r->rsv_id = rsv_submit(&job, on_route_names, r);
        if (r->rsv_id == 0) {
            g_retry_at = now;
            ++g_retry_at.tv_sec;
            return;
        }
        ++g_next;
        ++g_out;
    }
}

size_t rrt_names_out() noexcept { return g_out; }

void rrt_names_stop() noexcept
{
    for (size_t i = 0; i < g_next; ++i) {
        rsv_cancel(g_routes[i]->rsv_id);
        g_routes[i]->rsv_id = 0;
    }
    g_routes.clear();
    g_held.clear();
    g_next = g_out = 0;
    g_retry_at = timespec{};
}

int rrt_hold_join(const redir_route *r, const char *group) noexcept
{
    static constexpr const char *fn = "route_names";
    for (const held_join &h : g_held)
        if (h.route == r) {
            log_err("%s: route [%s] holds the JOIN of [%s] already until its names come back\n",
                    fn, r->src, h.group.c_str());
            return EBUSY;
        }
    g_held.push_back({r, group});
    log_info("%s: JOIN of [%s] held until the names of its route [%s] come back\n", fn, group,
             r->src);
    return 0;
}

bool rrt_drop_join(const char *group) noexcept
{
    for (size_t i = 0; i < g_held.size(); ++i) {
        if (g_held[i].group != group) continue;
        log_info("%s: JOIN of [%s] withdrawn before its route's names came back\n",
                 "route_names", group);
        g_held.erase(g_held.begin() + long(i));
        return true;
    }
    return false;
}
