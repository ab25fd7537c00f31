#include "feeds.h"

#include <netinet/in.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "log.h"
#include "netops.h"
#include "registry.h"
#include "txtesc.h"
#include "uri.h"

LOG_MODULE(LM_DEFAULT);

namespace {

bool has_addr(const dgram_addr &a)
{
    return a.sa.sa_family == AF_INET || a.sa.sa_family == AF_INET6;
}

void set_addr(dgram_addr *a, const sockaddr_storage &ss)
{
    *a = dgram_addr{};
    if (ss.ss_family == AF_INET)
        memcpy(&a->in4, &ss, sizeof a->in4);
    else if (ss.ss_family == AF_INET6)
        memcpy(&a->in6, &ss, sizeof a->in6);
}

// The address a socket is bound to.
void note_bound(int fd, dgram_addr *a)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    *a = dgram_addr{};
    if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        set_addr(a, saddr_unmapped(reinterpret_cast<const sockaddr *>(&ss)));
}

// An index key: one address and port, or (loop set, address zero) the
// class of every loopback address of a family on a port.
struct src_key {
    uint16_t port;
    uint8_t family;
    uint8_t loop;
    uint8_t addr[16];
    bool operator==(const src_key &) const = default;
};
static_assert(sizeof(src_key) == 20 && std::has_unique_object_representations_v<src_key>);

struct key_hash {
    size_t operator()(const src_key &k) const noexcept
    {
        // FNV-1a over the key's bytes.
        uint64_t h = 1469598103934665603ull;
        const auto *b = reinterpret_cast<const uint8_t *>(&k);
        for (size_t i = 0; i < sizeof k; ++i) h = (h ^ b[i]) * 1099511628211ull;
        return size_t(h);
    }
};

src_key key_of(const dgram_addr &a)
{
    src_key k{};
    k.family = uint8_t(a.sa.sa_family);
    if (a.sa.sa_family == AF_INET) {
        k.port = ntohs(a.in4.sin_port);
        memcpy(k.addr, &a.in4.sin_addr, 4);
    } else {
        k.port = ntohs(a.in6.sin6_port);
        memcpy(k.addr, &a.in6.sin6_addr, 16);
    }
    return k;
}

src_key wildcard_key(int family, uint16_t port)
{
    src_key k{};
    k.family = uint8_t(family);
    k.port = port;
    return k;
}

src_key loopback_key(int family, uint16_t port)
{
    src_key k = wildcard_key(family, port);
    k.loop = 1;
    return k;
}

// The slots of the relays whose source sockets have one key, and the
// search that last looked the key up.
struct key_node {
    std::vector<uint32_t> slots;
    uint64_t search = 0;
};

// What a task-list slot holds: the endpoints of its relay once noted, and
// how the last search that reached it came there.
struct slot_rec {
    relay_ends ends{};
    bool noted = false;
    uint64_t search = 0;
    int64_t parent = -1;  // the slot it was reached from; -1 the new relay
};

struct feeds_state {
    std::unordered_map<src_key, key_node, key_hash> index;
    std::vector<slot_rec> slots;
    std::vector<uint32_t> queue;  // slots reached by the present search, in order
    uint64_t search = 0;          // numbers the searches
};
feeds_state g_feeds;

// The index keys of a source socket bound to a: its address and, for a
// loopback one, the loopback class.
template <class F>
void each_key(const dgram_addr &a, F f)
{
    const src_key k = key_of(a);
    f(k);
    if (saddr_is_loopback(&a.sa)) f(loopback_key(k.family, k.port));
}

void forget_slot(size_t i)
{
    if (i >= g_feeds.slots.size() || !g_feeds.slots[i].noted) return;
    slot_rec &r = g_feeds.slots[i];
    for (const dgram_addr &a : r.ends.in) {
        if (!has_addr(a)) continue;
        each_key(a, [i](const src_key &k) {
            const auto it = g_feeds.index.find(k);
            if (it == g_feeds.index.end()) return;
            std::vector<uint32_t> &v = it->second.slots;
            for (size_t j = 0; j < v.size(); ++j) {
                if (v[j] != i) continue;
                v[j] = v.back();
                v.pop_back();
                break;
            }
            if (v.empty()) g_feeds.index.erase(it);
        });
    }
    r = slot_rec{};
}

// A slot noted for a relay the task list still holds.  (The task list is
// the daemon's; a slot it no longer holds is never reached.)
bool is_noted(size_t i)
{
    const xvlst &tl = g_app.curr_tasks;
    return i < g_feeds.slots.size() && g_feeds.slots[i].noted && tl.taken && i < tl.max_len &&
           tl.taken[i];
}

// The relays whose source sockets are bound to k, not met yet in this
// search, are reached from slot `from` and queued.
void reach_key(const src_key &k, int64_t from)
{
    const auto it = g_feeds.index.find(k);
    if (it == g_feeds.index.end() || it->second.search == g_feeds.search) return;
    it->second.search = g_feeds.search;
    for (const uint32_t i : it->second.slots) {
        slot_rec &r = g_feeds.slots[i];
        if (r.search == g_feeds.search || !is_noted(i)) continue;
        r.search = g_feeds.search;
        r.parent = from;
        if (has_addr(r.ends.out)) g_feeds.queue.push_back(i);
    }
}

bool pending(const src_key &k)
{
    const auto it = g_feeds.index.find(k);
    return it != g_feeds.index.end() && it->second.search != g_feeds.search;
}

// Reaches the relays whose source sockets a datagram sent to d arrives on:
// the sockets bound to d itself, the wildcard ones on its port when d is an
// address of this host, and, for d the wildcard, the loopback ones.  The
// rules of saddr_reaches.
void reach_from(const dgram_addr &d, int64_t from)
{
    const src_key k = key_of(d);
    reach_key(k, from);
    if (is_multicast(&d.sa) != 1) {
        const src_key w4 = wildcard_key(AF_INET, k.port), w6 = wildcard_key(AF_INET6, k.port);
        const bool v4 = d.sa.sa_family == AF_INET;
        // The probe of a local address binds a socket: made only when a
        // wildcard source on the port could receive.
        if (((v4 && pending(w4)) || pending(w6)) && saddr_is_local(&d.sa)) {
            if (v4) reach_key(w4, from);
            reach_key(w6, from);
        }
    }
    if (is_unspecified(&d.sa) == 1) reach_key(loopback_key(k.family, k.port), from);
}

bool reaches_own(const relay_ends &e, const dgram_addr &d)
{
    for (const dgram_addr &a : e.in)
        if (has_addr(a) && saddr_reaches(&d.sa, &a.sa)) return true;
    return false;
}

// The ERR line of a destination that comes back: the relays from the first
// it reaches to the one whose destination is a source of the new relay
// (at most 8 named).
void log_chain(int64_t last, const char *dst)
{
    std::vector<int64_t> chain;
    for (int64_t i = last; i >= 0; i = g_feeds.slots[size_t(i)].parent) chain.push_back(i);
    if (chain.empty()) {
        log_err("%s: destination [%s] is a source of the relay itself\n", "feeds_back",
                esc_str(dst).c_str());
        return;
    }
    std::string names;
    for (size_t n = 0; n < chain.size() && n < 8; ++n) {
        names += n ? ", [" : "[";
        names += rta_label(task_at(size_t(chain[chain.size() - 1 - n])));
        names += "]";
    }
    if (chain.size() > 8) names += ", ...";
    log_err("%s: destination [%s] comes back to a source of the relay through %zu relay(s): "
            "%s\n",
            "feeds_back", esc_str(dst).c_str(), chain.size(), names.c_str());
}

}  // namespace

bool dgram_hostport(const char *url, char *host, char *port) noexcept
{
    uri_layout lay{};
    if (!url[0] || uri_parse(url, &lay) != 0 || !lay.scheme || !lay.path) return false;
    char scheme[URI_SCHEME_MAX];
    if (!uri_get_scheme(&lay, scheme, sizeof scheme)) return false;
    const int kind = uri_scheme_kind(scheme);
    if (kind != URI_UDP && kind != URI_RTP) return false;
    return uri_path_addrport(lay.path, lay.p_len, host, URI_PATH_MAX, port, URI_PATH_MAX) &&
           port[0];
}

bool dgram_end_addr(const char *url, const char *num, dgram_addr *a) noexcept
{
    *a = dgram_addr{};
    char host[URI_PATH_MAX], port[URI_PATH_MAX];
    sockaddr_storage ss{};
    if (!url || !dgram_hostport(url, host, port) ||
        !hostport_addr(num && *num ? num : host, port, &ss))
        return false;
    set_addr(a, ss);
    return true;
}

void feeds_note(const rtask *t) noexcept
{
    const size_t i = size_t(t->idx);
    forget_slot(i);
    if (g_feeds.slots.size() <= i) g_feeds.slots.resize(i + 1);
    slot_rec &r = g_feeds.slots[i];
    if (is_dgram_kind(t->in_uc.url_kind)) note_bound(t->infd, &r.ends.in[0]);
    if (t->altin.in_url && is_dgram_kind(t->altin.uc.url_kind))
        note_bound(t->altin.sockfd, &r.ends.in[1]);
    if (is_dgram_kind(t->out_uc.url_kind) && t->out_uc.sspec.addr_len > 0)
        set_addr(&r.ends.out,
                 saddr_unmapped(reinterpret_cast<const sockaddr *>(&t->out_uc.sspec.addr_ss)));
    r.noted = true;
    for (const dgram_addr &a : r.ends.in)
        if (has_addr(a))
            each_key(a, [i](const src_key &k) { g_feeds.index[k].slots.push_back(uint32_t(i)); });
}

void feeds_forget(const rtask *t) noexcept
{
    if (t->idx >= 0) forget_slot(size_t(t->idx));
}

bool feeds_back(const relay_ends &e, const char *dst) noexcept
{
    if (!has_addr(e.out) || (!has_addr(e.in[0]) && !has_addr(e.in[1]))) return false;
    ++g_feeds.search;
    g_feeds.queue.clear();
    // Breadth first from the new relay's destination: each relay reached is
    // queued once, with the relay it was reached from.
    const dgram_addr *d = &e.out;
    int64_t from = -1;
    for (size_t next = 0;;) {
        if (reaches_own(e, *d)) {
            log_chain(from, dst);
            return true;
        }
        reach_from(*d, from);
        if (next == g_feeds.queue.size()) return false;
        from = g_feeds.queue[next++];
        d = &g_feeds.slots[size_t(from)].ends.out;
    }
}
