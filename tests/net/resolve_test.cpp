// The resolver module: which hosts of an endpoint URL are looked up, what a
// look-up gives, and jobs handed back through the event loop (a cancelled
// one never reaches its owner).  Only numeric text and "localhost" (from
// the hosts file) are resolved, and in a namespace of the test's own names
// that its name server holds (answered truncated over UDP, never over
// TCP): no query leaves the machine.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cfg.h"
#include "nameserver.h"
#include "netns.h"
#include "resolve.h"
#include "rqs.h"
#include "support.h"
#include "tasklist.h"
#include "tavel_harness.h"
#include "timeop.h"
#include "tlnames.h"

using tvh::eventually;

namespace {

TEST(resolve, HostsOfAnEndpointUrl)
{
    const struct {
        const char *url;
        bool inbound;
        std::vector<std::string> names;  // name:socktype:slot
    } cases[] = {
        {"udp://239.1.1.1:5000", true, {}},
        {"udp://[::1]:5000", true, {}},
        {"udp://grp.example:5000", true, {"grp.example:2:1"}},
        {"rtp://src.example@grp.example:5000", true, {"grp.example:2:1", "src.example:2:2"}},
        {"udp://[src.example]:40@239.1.1.1:5000", true, {"src.example:2:2"}},
        {"udp://fd00:6::1@[ff3e::9:2]:5000", true, {}},
        {"udp://src.example@239.1.1.1:5000", false, {}},  // a destination has no source
        {"http://origin.example:8080/live.ts", true, {"origin.example:1:1"}},
        {"file:///tmp/x", true, {}},
    };
    for (const auto &c : cases) {
        rsv_job job{};
        rsv_add_url(&job, c.url, c.inbound, 1, 2);
        std::vector<std::string> got;
        for (size_t i = 0; i < job.count; ++i)
            got.push_back(std::string(job.names[i].name) + ":" +
                          std::to_string(job.names[i].socktype) + ":" +
                          std::to_string(job.names[i].slot));
        EXPECT_EQ(got, c.names) << c.url;
    }
    EXPECT_TRUE(rsv_is_numeric("127.0.0.1"));
    EXPECT_TRUE(rsv_is_numeric("::ffff:127.0.0.1"));
    EXPECT_FALSE(rsv_is_numeric("localhost"));
}

TEST(resolve, NamesResolveToANumericAddress)
{
    rsv_name n{"localhost", SOCK_DGRAM, 0, "", -1};
    rsv_resolve_name(&n);
    EXPECT_EQ(n.err, 0);
    EXPECT_TRUE(std::string(n.num) == "127.0.0.1" || std::string(n.num) == "::1") << n.num;
    rsv_name num{"127.0.0.9", SOCK_STREAM, 0, "", -1};
    rsv_resolve_name(&num);
    EXPECT_EQ(num.err, 0);
    EXPECT_STREQ(num.num, "127.0.0.9");
}

struct owner {
    int calls = 0;
    std::string num;
};

int g_delivered;

void done(void *p, const rsv_job *job)
{
    auto *o = static_cast<owner *>(p);
    ++o->calls;
    o->num = job->names[0].num;
    ++g_delivered;
}

int dispatch(int fd, int flags, void *udata, void *aux)
{
    return on_rsv_read(fd, flags, udata, aux);
}
int none(int, int, void *, void *) { return 0; }
void wait_limit(struct timespec *t) { *t = timespec{0, 20'000'000}; }
int g_turns;
// Ends the loop once both live jobs came back, or after 10 s of turns.
int until_delivered() { return g_delivered >= 2 || ++g_turns > 500; }

TEST(resolve, JobsComeBackThroughTheLoopUnlessCancelled)
{
    rqs_config cfg{};
    cfg.cb = {wait_limit, until_delivered, dispatch, none, none, nullptr, nullptr, nullptr,
              nullptr};
    ASSERT_EQ(rqs_init(&cfg), 0);
    rsv_job job{};
    job.count = 1;
    job.names[0] = rsv_name{"localhost", SOCK_DGRAM, 0, "", -1};
    owner a, cancelled, b;
    const uint64_t ida = rsv_submit(&job, done, &a);
    const uint64_t idc = rsv_submit(&job, done, &cancelled);
    const uint64_t idb = rsv_submit(&job, done, &b);
    ASSERT_TRUE(ida && idc && idb);
    EXPECT_TRUE(ida < idc && idc < idb);
    rsv_cancel(idc);
    rqs_event_loop();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(cancelled.calls, 0);
    EXPECT_FALSE(a.num.empty());
    rqs_destroy();
}

// --- look-ups that hang --------------------------------------------------------------

// A job's owner: what came back for it.
struct tracked {
    int calls = 0;
    int err = -1;
};

// Calls for an owner that had cancelled its job (or none).
int g_ownerless;

void keep(void *p, const rsv_job *job)
{
    if (!p) {
        ++g_ownerless;
        return;
    }
    auto *o = static_cast<tracked *>(p);
    ++o->calls;
    o->err = job->names[0].err;
}

// The end condition of run_loop, checked on every turn after the
// resolver's turn (as the daemon's idle work has it).
std::function<bool()> g_done;
std::chrono::steady_clock::time_point g_until;
int done_or_late()
{
    struct timespec now;
    set_now(&now);
    rsv_tend(&now);
    return g_done() || std::chrono::steady_clock::now() > g_until;
}

// Runs the loop until done holds or ms pass; whether done held.
bool run_loop(const std::function<bool()> &done, int ms)
{
    g_done = done;
    g_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    rqs_event_loop();
    return done();
}

uint64_t submit_one(const char *name, tracked *owner)
{
    rsv_job job{};
    job.count = 1;
    job.names[0] = rsv_name{"", SOCK_DGRAM, 0, "", -1};
    snprintf(job.names[0].name, sizeof job.names[0].name, "%s", name);
    return rsv_submit(&job, keep, owner);
}

size_t threads()
{
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Look-ups that hang (the name server holds them): one holds a single
// worker, and a name of the hosts file comes back beside it.  A job
// cancelled while it runs, or outliving RSV_WAIT_MS, is written off: its
// place is free at once, and the second one's owner hears that its names
// failed.  A task-list line that meets a full queue waits and is submitted
// from the idle work once there is room; shutdown cancels its look-up.  A
// full queue cancelled at once is empty, and no replacement worker takes
// up a job cancelled with the others.  When the look-ups
// finally return, nothing reaches an owner, gone or not, and the threads
// left are the workers.
TEST(resolve, LookUpsThatHangAreWrittenOff)
{
    for (const char *f : {"/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/hosts"})
        if (access(f, F_OK) != 0) GTEST_SKIP() << f << " missing";
    EXPECT_CHILD_OK(in_netns([] {
        TempDir d;
        OwnNameServer dns(d.path(), "127.0.0.1 localhost\n", OwnNameServer::TRUNCATE);
        rqs_config cfg{};
        cfg.cb = {wait_limit, done_or_late, dispatch, none, none, nullptr, nullptr, nullptr,
                  nullptr};
        CHILD_CHECK(dns.ok() && rqs_init(&cfg) == 0 && rsv_init() == 0);
        const size_t base = threads();
        g_ownerless = 0;
        tracked cancelled, late, quick;
        const uint64_t id = submit_one("cancelled.test", &cancelled);
        CHILD_CHECK(id != 0 && eventually([&] { return dns.held() == 1; }, 5000));
        CHILD_CHECK(submit_one("localhost", &quick) != 0);
        CHILD_CHECK(run_loop([&] { return quick.calls == 1; }, 5000) && quick.err == 0);
        rsv_cancel(id);
        CHILD_CHECK(rsv_busy() == 0);

        struct timespec now;
        set_now(&now);
        CHILD_CHECK(submit_one("late.test", &late) != 0);
        CHILD_CHECK(eventually([&] { return dns.held() == 2; }, 5000));
        const long due = rsv_due_ms(&now);
        CHILD_CHECK(due >= RSV_WAIT_MS && due < RSV_WAIT_MS + 5000);
        now.tv_sec += RSV_WAIT_MS / 1000 + 1;
        rsv_tend(&now);
        CHILD_CHECK(late.calls == 1 && late.err == EAI_AGAIN && rsv_busy() == 0);

        std::vector<tracked> full(RSV_QUEUE_MAX + 1);
        std::vector<uint64_t> ids;
        for (size_t i = 0; i < RSV_QUEUE_MAX; ++i) ids.push_back(submit_one("full.test", &full[i]));
        CHILD_CHECK(ids.back() != 0 && submit_one("full.test", &full.back()) == 0);
        write_file(d.file("tasks"), "udp://127.0.0.1:5990 udp://localhost:6990\n");
        g_cfg.max_tasks = 1;
        CHILD_CHECK(load_tasks(d.file("tasks").c_str()) == 0);
        CHILD_CHECK(tl_names_pending() == 1 && tl_names_out() == 0);
        const int held = 2 + int(RSV_WORKERS_MAX);
        CHILD_CHECK(eventually([&] { return dns.held() == held; }, 5000));
        for (uint64_t i : ids) rsv_cancel(i);
        CHILD_CHECK(rsv_busy() == 0);
        CHILD_CHECK(run_loop([] { return tl_names_tend(), tl_names_out() == 1; }, 3000));
        tl_names_stop();
        run_loop([] { return false; }, 200);
        CHILD_CHECK(dns.held() == held);

        dns.release();
        run_loop([&] { return g_ownerless > 0 || threads() <= base + RSV_WORKERS_MAX; }, 5000);
        run_loop([] { return false; }, 200);
        CHILD_CHECK(cancelled.calls == 0 && late.calls == 1 && g_ownerless == 0);
        for (const tracked &o : full) CHILD_CHECK(o.calls == 0);
        CHILD_CHECK(tl_names_pending() == 0 && tl_names_fate() == 0);
        CHILD_CHECK(threads() <= base + RSV_WORKERS_MAX);
        return 0;
    }));
}

}  // namespace
