#include "tlnames.h"

#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cfg.h"
#include "log.h"
#include "registry.h"
#include "rrtnames.h"
#include "timeop.h"
#include "txtesc.h"

LOG_MODULE(LM_DEFAULT);

namespace {

constexpr const char *FN = "load_tasks";
// Between two tries of a look-up the resolver refused.
constexpr long RETRY_MS = 1000;

// A line kept until its names come back; its texts are copies, since the
// line it was read from is gone by then.
struct pending_line {
    size_t lineno = 0;
    std::string text;  // as the refusal quotes it
    std::string src, dst, alt, cid;
    bool has_alt = false, has_cid = false;
    task_options opt{};
    rsv_job job{};
    task_addrs addrs{};
    uint64_t rsv_id = 0;  // while its look-up is out
    // When the resolver first refused the look-up; zero while it has not.
    struct timespec refused_since{};
};

std::string g_path;
// In file order; a record lives until tl_names_stop, so that its address
// stays the owner of its look-up.  Those from g_next on wait their turn;
// g_out of those before are out.
std::vector<std::unique_ptr<pending_line>> g_lines;
size_t g_next = 0;
size_t g_out = 0;
int g_fate = 0;
tl_report_fn g_report = nullptr;
// The last refusal of the resolver: no other try within RETRY_MS.
struct timespec g_refused_at{};

bool is_set(const struct timespec &t) { return t.tv_sec != 0 || t.tv_nsec != 0; }

const char *or_null(bool has, const std::string &s) { return has ? s.c_str() : nullptr; }

// The line's end, as load_tasks ends at a refused line: where it says
// why, the daemon's status.
void refuse(const pending_line &l, int rc)
{
    log_err("%s: [%s] line %lu refused: %s\n", FN, g_path.c_str(), (unsigned long)l.lineno,
            l.text.c_str());
    g_fate = rc;
}

// The last line waiting is made: the start-up status is now known.
void line_made()
{
    if (tl_names_pending() != 0) return;
    log_norm("%s: [%s]: the last line waiting for names is made\n", FN, g_path.c_str());
    if (g_report && g_report(0) != 0) g_fate = 1;
}

void on_line_names(void *owner, const rsv_job *job)
{
    auto *l = static_cast<pending_line *>(owner);
    l->rsv_id = 0;
    --g_out;
    // A line failed in this turn already: the daemon ends, nothing more
    // is made.
    if (g_fate != 0) return;
    bool found = true;
    for (size_t i = 0; i < job->count; ++i) {
        const rsv_name &n = job->names[i];
        if (n.err != 0) {
            log_err("%s: [%s] line %lu: name [%s] does not resolve: %s\n", FN, g_path.c_str(),
                    (unsigned long)l->lineno, esc_str(n.name).c_str(),
                    n.err == EAI_FAMILY ? "no address this host can use" : gai_strerror(n.err));
            found = false;
            continue;
        }
        snprintf(task_addr_text(&l->addrs, n.slot), USOCK_HOST_NUM_SIZE, "%s", n.num);
        log_info("%s: [%s] line %lu: name [%s] is [%s]\n", FN, g_path.c_str(),
                 (unsigned long)l->lineno, esc_str(n.name).c_str(), n.num);
    }
    // A name that does not resolve refused the line with this when it was
    // looked up as the line was read.
    int rc = EINVAL;
    if (found) {
        log_info("%s: [%s] line %lu: names found, the task is made\n", FN, g_path.c_str(),
                 (unsigned long)l->lineno);
        task_options opt = l->opt;
        opt.addrs = &l->addrs;
        rc = add_static_task(l->src.c_str(), l->dst.c_str(), or_null(l->has_alt, l->alt),
                             or_null(l->has_cid, l->cid), &opt);
    }
    if (rc != 0) {
        refuse(*l, rc);
        return;
    }
    line_made();
    tl_names_tend();
}

// Submits l's look-up: true when the resolver took it.
bool submit(pending_line &l)
{
    // A queue full of requests' look-ups is left alone: one of them frees
    // a place soon.
    if (rsv_busy() >= RSV_QUEUE_MAX) return false;
    l.rsv_id = rsv_submit(&l.job, on_line_names, &l);
    return l.rsv_id != 0;
}

}  // namespace

void tl_names_on_started(tl_report_fn report) noexcept { g_report = report; }

int tl_names_add(const char *path, size_t lineno, const char *text, const task_line *tl,
                 const rsv_job *job) noexcept
{
    // The room of a line made later is counted now, so that a list too
    // long for max_tasks still stops the loading at its line.
    if (task_count() + tl_names_pending() >= size_t(g_cfg.max_tasks)) {
        log_err("%s: limit on tasks exceeded [%lu]\n", FN, (unsigned long)g_cfg.max_tasks);
        return -1;
    }
    auto l = std::make_unique<pending_line>();
    l->lineno = lineno;
    l->text = text;
    l->src = tl->src;
    l->dst = tl->dst;
    l->has_alt = tl->alt != nullptr;
    if (tl->alt) l->alt = tl->alt;
    l->has_cid = tl->cid != nullptr;
    if (tl->cid) l->cid = tl->cid;
    l->opt = tl->opt;
    l->opt.addrs = nullptr;
    l->job = *job;
    g_path = path;
    log_info("%s: [%s] line %lu waits for %zu name look-up(s)\n", FN, path,
             (unsigned long)lineno, job->count);
    g_lines.push_back(std::move(l));
    tl_names_tend();
    return 0;
}

size_t tl_names_pending() noexcept { return g_lines.size() - g_next + g_out; }

size_t tl_names_out() noexcept { return g_out; }

void tl_names_tend() noexcept
{
    if (g_next == g_lines.size() || g_fate != 0) return;
    struct timespec now;
    set_now(&now);
    if (is_set(g_refused_at) && diff_ms(&now, &g_refused_at) < RETRY_MS) return;
    while (g_next < g_lines.size() && g_out + rrt_names_out() < RRT_LOOKUPS_MAX) {
        pending_line &l = *g_lines[g_next];
        if (submit(l)) {
            ++g_next;
            ++g_out;
            continue;
        }
        g_refused_at = now;
        if (!is_set(l.refused_since)) {
            l.refused_since = now;
        } else if (diff_ms(&now, &l.refused_since) >= TL_QUEUE_WAIT_MS) {
            log_err("%s: [%s] line %lu: the resolver took none of its names for %ld s\n", FN,
                    g_path.c_str(), (unsigned long)l.lineno, TL_QUEUE_WAIT_MS / 1000);
            ++g_next;
            refuse(l, EINVAL);
        }
        return;
    }
}

int tl_names_fate() noexcept { return g_fate; }

void tl_names_stop() noexcept
{
    for (size_t i = 0; i < g_next; ++i) rsv_cancel(g_lines[i]->rsv_id);
    g_lines.clear();
    g_next = g_out = 0;
    g_fate = 0;
    g_refused_at = timespec{};
    g_path.clear();
}
