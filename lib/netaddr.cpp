/*
 * Turns address text into socket addresses and back, classifies IPv4 and IPv6 addresses, and finds
 * interfaces by name or address. Text goes through mk_sockaddr, which splits and checks
 * "host:port" before getaddrinfo and keeps the first result whose family a socket can open;
 * saddr_str and the dump helpers turn addresses back into numeric text. Interface lookups chain:
 * get_ifc_info calls ifaddr_index for the index and, when the tag was a name, ifc_addr_lookup for
 * an address of the wanted family. The datagram helpers unmap IPv4-mapped IPv6 addresses first,
 * then decide whether a datagram sent to one address would reach a socket bound to another.
 */
#include "netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log.h"
#include "owners.h"
#include "syswrap.h"

LOG_MODULE(LM_DEFAULT);

namespace {

// Family words are matched whole and without regard to case; the empty word in k_unspec_words
// makes an empty or missing name mean AF_UNSPEC.
constexpr std::array<std::string_view, 5> k_inet_words = {"inet4", "inet", "ipv4", "af_inet",
                                                          "pf_inet"};
constexpr std::array<std::string_view, 4> k_inet6_words = {"inet6", "ipv6", "af_inet6",
                                                           "pf_inet6"};
constexpr std::array<std::string_view, 5> k_unspec_words = {"", "any", "unspec", "anyaddr",
                                                             "all"};

template <size_t N>
bool word_in(const char *word, const std::array<std::string_view, N> &words) noexcept
{
    const std::string_view w(word);
    // Lengths are compared first so strncasecmp sees exactly one whole word: "inet" does not match
    // "inet6", while "IPv6" matches "ipv6".
    for (std::string_view c : words)
        if (c.size() == w.size() && strncasecmp(c.data(), word, c.size()) == 0) return true;
    return false;
}

// Opens and closes a socket of the entry's kind: whether the host can use
// the family (an IPv6 result on a host without IPv6 fails here).
bool can_open(const char *caller, const addrinfo *ai) noexcept
{
    // Used by mk_sockaddr and ifaddr_index to skip resolver results the host cannot use; the
    // descriptor is never kept.
    int fd = W_socket(caller, ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) return false;
    W_close(caller, fd);
    return true;
}

uint16_t port_of(const sockaddr *sa) noexcept
{
    // Ports are stored in network order; any family other than IPv4 or IPv6 gives 0, which
    // saddr_reaches compares like any other port.
    if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(sa)->sin_port);
    if (sa->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port);
    return 0;
}

// Converts a numeric datagram host and port (an empty host is the IPv4
// wildcard, as a socket opened without an address is bound) without
// logging and without asking a resolver: a name gives false.
bool resolve_dgram(const char *host, const char *port, ai_list *res) noexcept
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    // Both numeric flags keep the call from any name lookup; the result list lands in res->head.
    return getaddrinfo(host && *host ? host : "0.0.0.0", port, &hints, &res->head) == 0;
}

}  // namespace

// --- families ------------------------------------------------------------------

const char *af_name(int af) noexcept
{
    switch (af) {
    case AF_UNSPEC: return "UNSPEC";
    case AF_INET: return "IPv4";
    case AF_INET6: return "IPv6";
    default: return "#??#";
    }
}

int name2af(const char *name) noexcept
{
    // A null name is treated as empty and so resolves to AF_UNSPEC; words are tried IPv4, then
    // IPv6, then unspecified, and anything else is logged and gives -1.
    if (!name) name = "";
    if (word_in(name, k_inet_words)) return AF_INET;
    if (word_in(name, k_inet6_words)) return AF_INET6;
    if (word_in(name, k_unspec_words)) return AF_UNSPEC;
    log_err("%s: unsupported address family [%s] in configuration.", "name2af", name);
    return -1;
}

const char *anyaddr_str(int af) noexcept
{
    // Returns the wildcard text for IPv4 or IPv6; other families, AF_UNSPEC among them, give
    // "#error#".
    switch (af) {
    case AF_INET: return "0.0.0.0";
    case AF_INET6: return "::";
    default: return "#error#";
    }
}

int af_level(int af) noexcept
{
    // Maps a family to the protocol level used for its socket options, or -1 for a family without
    // one.
    switch (af) {
    case AF_INET: return IPPROTO_IP;
    case AF_INET6: return IPPROTO_IPV6;
    default: return -1;
    }
}

bool is_anyaddr(const char *addr_str) noexcept
{
    // Null, empty, "any" and "all" in any case count as the wildcard; "unspec" and "anyaddr" do
    // not, though name2af accepts them as family words.
    return !addr_str || !*addr_str || strcasecmp(addr_str, "any") == 0 ||
           strcasecmp(addr_str, "all") == 0;
}

// --- text tests ------------------------------------------------------------------

bool is_decimal(const char *str) noexcept
{
    // strtol allows leading spaces and a sign, so " 42" and "-1" count as decimal while "42x" does
    // not; callers that need a range check it themselves, as mk_sockaddr does for ports.
    if (!str || !*str) return false;
    errno_guard keep;
    char *end = nullptr;
    (void)strtol(str, &end, 10);
    return end != str && *end == '\0';
}

bool ends_with_port(const char *addr) noexcept
{
    if (!addr) return false;
    const char *colon = strrchr(addr, ':');
    // A trailing colon with nothing after it is no port.
    if (!colon || colon[1] == '\0') return false;
    // An IPv6 address takes a port only after its closing bracket; bare,
    // its last group is part of the address, digits or not.
    if (addr[0] == '[') {
        if (colon == addr || colon[-1] != ']') return false;
    } else if (strchr(addr, ':') != colon) {
        // Unbracketed text with more than one colon is a bare IPv6 address: "::1:80" gives false,
        // while "host:80" and "[::1]:80" give true.
        return false;
    }
    // Only digits may follow the colon; a sign or space means no port.
    for (const char *p = colon + 1; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// --- address tests -----------------------------------------------------------------

int is_multicast(const sockaddr *sa) noexcept
{
    lfx_assert(sa);
    switch (sa->sa_family) {
    case AF_INET: {
        const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        return (ntohl(in->sin_addr.s_addr) & 0xf0000000u) == 0xe0000000u;
    }
    case AF_INET6: {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        // Every IPv6 multicast address begins with the byte 0xff.
        return in6->sin6_addr.s6_addr[0] == 0xff;
    }
    default:
        log_err("%s: unrecognized family: %d\n", "is_multicast", int(sa->sa_family));
        // Callers in this file compare the result with 1, so -1 acts as not multicast there.
        return -1;
    }
}

int is_unspecified(const sockaddr *sa) noexcept
{
    lfx_assert(sa);
    switch (sa->sa_family) {
    case AF_INET:
        // INADDR_ANY is zero, so the byte order of s_addr does not matter for this test.
        return reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr == INADDR_ANY;
    case AF_INET6: {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        // The IPv6 wildcard is all sixteen bytes zero; one set byte ends the test.
        for (uint8_t b : in6->sin6_addr.s6_addr)
            if (b) return 0;
        return 1;
    }
    default:
        log_err("%s: unrecognized family: %d\n", "is_unspecified", int(sa->sa_family));
        return -1;
    }
}

bool is_ipv6_mc_local(const sockaddr *sa) noexcept
{
    lfx_assert(sa);
    if (sa->sa_family != AF_INET6) return false;
    const uint8_t *a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr.s6_addr;
    // The low nibble of the second byte is the multicast scope, 1 interface-local and 2
    // link-local: ff02::1 gives true, ff05::1 false, and non-multicast addresses fail the 0xff
    // test.
    const unsigned scope = a[1] & 0x0f;
    return a[0] == 0xff && (scope == 1 || scope == 2);
}

bool saddr_equal(const sockaddr *a, const sockaddr *b) noexcept
{
    lfx_assert(a && b);
    lfx_assert(a->sa_family == b->sa_family);
    switch (a->sa_family) {
    case AF_INET:
        return memcmp(&reinterpret_cast<const sockaddr_in *>(a)->sin_addr,
                      &reinterpret_cast<const sockaddr_in *>(b)->sin_addr, 4) == 0;
    case AF_INET6:
        return memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, 16) == 0;
    default:
        log_err("%s: unrecognized family: %d\n", "saddr_equal", int(a->sa_family));
        lfx_assert(!"saddr_equal: unrecognized family");
        return false;
    }
}

socklen_t saddr_len(const sockaddr *sa) noexcept
{
    lfx_assert(sa);
    switch (sa->sa_family) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    default:
        log_err("%s: unrecognized socket family: %d\n", "saddr_len", int(sa->sa_family));
        // socklen_t is unsigned, so the error value is its largest value, which fails the length
        // assert in cpy_sockaddr.
        return socklen_t(-1);
    }
}

socklen_t saddr_size(const sockaddr *sa) noexcept
{
    lfx_assert(sa);
    switch (sa->sa_family) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    default:
        log_err("%s: unrecognized socket family: %d\n", "saddr_size", int(sa->sa_family));
        return socklen_t(-1);
    }
}

// --- copies --------------------------------------------------------------------------

void cpy_sockaddr(const sockaddr *src, sockaddr *dst, socklen_t len) noexcept
{
    lfx_assert(src && dst);
    // Exactly the family's length is copied, not len, so bytes of dst past it keep their old
    // contents.
    const socklen_t n = saddr_len(src);
    lfx_assert(len >= n);
    memcpy(dst, src, n);
}

void cpy_anyaddr(int family, sockaddr_storage *ss) noexcept
{
    lfx_assert(ss);
    switch (family) {
    case AF_INET: {
        // Only the family and address are written; the port and other fields keep what ss held,
        // which is zero for a block from W_calloc as in any_ifc_info.
        auto *in = reinterpret_cast<sockaddr_in *>(ss);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        break;
    }
    case AF_INET6: {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        break;
    }
    default:
        log_err("%s: unsupported family %d\n", "cpy_anyaddr", family);
        // An unsupported family stops the program instead of returning.
        lfx_abort();
    }
}

// --- text forms ----------------------------------------------------------------------

char *saddr_str(const sockaddr *sa, socklen_t salen, char *buf, size_t len) noexcept
{
    lfx_assert(sa && buf && len > 0);
    const int af = sa->sa_family;
    if (af == AF_UNIX) {
        // A local address is shown by its path with an empty service.  The
        // path is taken directly: glibc would give "localhost" and the path
        // as service, and the path need not be terminated when it fills
        // sun_path.
        const auto *un = reinterpret_cast<const sockaddr_un *>(sa);
        const size_t off = offsetof(sockaddr_un, sun_path);
        // salen bounds the path: when salen covers no more than the header, room is 0 and the text
        // is "DOMAIN :"; a socket at /tmp/s gives "DOMAIN /tmp/s:".
        size_t room = salen > off ? salen - off : 0;
        if (room > sizeof(un->sun_path)) room = sizeof(un->sun_path);
        const int n = int(strnlen(un->sun_path, room));
        snprintf(buf, len, "DOMAIN %.*s:%s", n, un->sun_path, "");
        return buf;
    }
    // Families other than local, IPv4 and IPv6 give nullptr without a log line.
    if (af != AF_INET && af != AF_INET6) return nullptr;
    lfx_assert(salen >= saddr_len(sa));

    char host[SADDR_HOST_SIZE] = "";
    char serv[SADDR_SERV_SIZE] = "";
    int rc = getnameinfo(sa, salen, host, sizeof(host), serv, sizeof(serv),
                         NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        log_err("%s: getnameinfo error (%d): %s\n", "saddr_str", rc, gai_strerror(rc));
        return nullptr;
    }
    snprintf(buf, len, af == AF_INET ? "%s:%s" : "[%s]:%s", host, serv);
    return buf;
}

char *get_peer_ipaddr(int sockfd, char *buf, size_t buflen) noexcept
{
    sockaddr_storage ss{};
    socklen_t sslen = sizeof(ss);
    // The storage fits any family, and sslen comes back as the length actually filled, which
    // saddr_str then uses; a failure is logged and gives nullptr.
    if (getpeername(sockfd, reinterpret_cast<sockaddr *>(&ss), &sslen) != 0) {
        errno_guard keep;
        log_err("%s: getpeername(fd%d,...) ERROR(%d): %s\n", "get_peer_ipaddr", sockfd,
                keep.err, strerror(keep.err));
        return nullptr;
    }
    return saddr_str(reinterpret_cast<const sockaddr *>(&ss), sslen, buf, buflen);
}

void dump_ai(FILE *out, const addrinfo *ai) noexcept
{
    lfx_assert(out && ai);
    fprintf(out, "PF_INET = %d, PF_INET6 = %d, SOCK_STREAM = %d, SOCK_DGRAM = %d\n", PF_INET,
            PF_INET6, SOCK_STREAM, SOCK_DGRAM);
    fprintf(out, "ai_flags    =\t0x%02x\n", unsigned(ai->ai_flags));
    fprintf(out, "ai_family   =\t%d\n", ai->ai_family);
    fprintf(out, "ai_socktype =\t%d\n", ai->ai_socktype);
    fprintf(out, "ai_protocol =\t%d\n", ai->ai_protocol);
    fprintf(out, "ai_addrlen  =\t%ld\n", long(ai->ai_addrlen));

    char host[SADDR_HOST_SIZE] = "";
    char serv[SADDR_SERV_SIZE] = "";
    // An entry without an address reports EAI_FAMILY instead of passing null to getnameinfo.
    int rc = ai->ai_addr ? getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof(host), serv,
                                       sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV)
                         : EAI_FAMILY;
    if (rc == 0)
        fprintf(out, "ai_addr     =\t%s:%s\n", host, serv);
    else
        fprintf(out, "%s: getnameinfo error (%d): %s\n", "dump_ai", rc, gai_strerror(rc));
    fprintf(out, "ai_canonname=\t%s\n", ai->ai_canonname ? ai->ai_canonname : "NULL");
}

void dump_sa_info(FILE *fp, const char *msg, const sockaddr *sa, socklen_t addrlen) noexcept
{
    lfx_assert(fp && sa);
    char host[SADDR_HOST_SIZE] = "";
    char serv[SADDR_SERV_SIZE] = "";
    int rc = getnameinfo(sa, addrlen, host, sizeof(host), serv, sizeof(serv),
                         NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        fprintf(fp, "%s: getnameinfo error (%d): %s\n", "dump_sa_info", rc, gai_strerror(rc));
        return;
    }
    fprintf(fp, "%s %s %s:%s\n", msg ? msg : "", af_name(sa->sa_family), host, serv);
}

// --- resolution ------------------------------------------------------------------------

int mk_sockaddr(const char *addr_port, int stype, int proto, sockaddr_storage *ss,
                socklen_t *slen) noexcept
{
    // Returns 0 with ss and slen filled, E2BIG (also set in errno) for overlong text, EINVAL for
    // text that cannot be split or fails a check, and -1 when resolution fails or no result's
    // family opens.
    static constexpr const char *fn = "mk_sockaddr";
    lfx_assert(addr_port && ss && slen);
    lfx_assert(stype == SOCK_STREAM || stype == SOCK_DGRAM);
    log_dbg("%s: %s(%d) address for [%s]\n", fn, stype == SOCK_DGRAM ? "DGRAM" : "STREAM", proto,
            addr_port);

    // A cut text would name another address: refuse it whole.
    const size_t text_len = strlen(addr_port);
    if (text_len > MK_SADDR_TEXT_MAX) {
        log_err("%s: address/port text of %zu characters is too long (at most %zu): [%.40s...]\n",
                fn, text_len, MK_SADDR_TEXT_MAX, addr_port);
        errno = E2BIG;
        return E2BIG;
    }

    char work[MK_SADDR_TEXT_MAX + 1];
    // text_len is at most MK_SADDR_TEXT_MAX, so the text and its terminator fit in work.
    memcpy(work, addr_port, text_len + 1);

    // "[address]:port" holds an IPv6 address, whose colons are its own.
    char *close = work[0] == '[' ? strchr(work, ']') : nullptr;
    // Bracketed text needs "]:" right after the address, so "[::1]80" is refused; otherwise the
    // last colon splits, so "::1:80" yields address "::1" and port "80", which the length test
    // below refuses.
    char *colon = work[0] == '[' ? (close && close[1] == ':' ? close + 1 : nullptr)
                                 : strrchr(work, ':');
    // Empty brackets, as in "[]:80", are refused as well.
    if (!colon || (close && close == work + 1)) {
        log_err("%s: invalid address/port: %s\n", fn, addr_port);
        return EINVAL;
    }
    *colon = '\0';
    const char *addr = work;
    const char *port = colon + 1;
    if (close) {
        *close = '\0';
        // Dropping the brackets turns "[::1]:80" into address "::1" and port "80".
        ++addr;
    }

    // The shortest address taken is seven characters ("1.2.3.4"); shorter
    // text and plain numbers are mistakes, not addresses.  An address in
    // brackets is IPv6, which may be as short as "::".
    if (is_decimal(addr) || (!close && strlen(addr) < 7)) {
        log_err("%s: cannot accept plain number [%s] as IP address\n", fn, addr);
        return EINVAL;
    }
    // Service names such as "http" fail here instead of being looked up.
    if (!is_decimal(port)) {
        log_err("%s: port must be plain decimal number [%s]\n", fn, port);
        return EINVAL;
    }
    // The resolver keeps only the low 16 bits of a larger number.
    {
        errno_guard keep;
        errno = 0;
        // A sign passes is_decimal, so "-1" is caught here, as is "70000" above the range.
        const long pv = strtol(port, nullptr, 10);
        if (errno != 0 || pv < 0 || pv > 65535) {
            log_err("%s: port out of range 0..65535 [%s]\n", fn, port);
            return EINVAL;
        }
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = stype;
    hints.ai_protocol = proto;
    ai_list res;
    // The host is not forced numeric, so "localhost:80", long enough to pass the seven-character
    // test, is looked up by name here.
    if (W_getaddrinfo(fn, addr, port, &hints, &res.head) != 0) return -1;

    for (const addrinfo *ai = res.head; ai; ai = ai->ai_next) {
        const bool ok = can_open(fn, ai);
        log_dbg("%s: %s af=%s (%d), proto = %d\n", fn, ok ? "OK" : "BAD", af_name(ai->ai_family),
                ai->ai_family, ai->ai_protocol);
        if (!ok) continue;
        // The first entry whose socket opens wins, so the resolver's order decides between IPv4
        // and IPv6 results.
        lfx_assert(ai->ai_addrlen <= sizeof(*ss));
        memcpy(ss, ai->ai_addr, ai->ai_addrlen);
        *slen = ai->ai_addrlen;
        return 0;
    }
    log_err("%s: failed for [%s]\n", fn, addr_port);
    return -1;
}

// --- interfaces ------------------------------------------------------------------------

unsigned ifaddr_index(const char *ifc, sockaddr_storage *ss) noexcept
{
    // Returns the interface index, or 0 when ifc is neither an interface name nor an address some
    // interface holds; ss is written only when ifc is an address, so a caller can tell the two
    // cases by the family left in ss.
    static constexpr const char *fn = "ifaddr_index";
    lfx_assert(ifc);

    // if_nametoindex refuses names of IFNAMSIZ characters or more itself.
    if (unsigned idx = if_nametoindex(ifc); idx != 0) return idx;

    // Past the name test ifc is read as a numeric address; local receives it when the caller
    // passes no ss.
    sockaddr_storage local{};
    sockaddr_storage *dst = ss ? ss : &local;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    ai_list res;
    if (W_getaddrinfo(fn, ifc, nullptr, &hints, &res.head) != 0) return 0;

    bool found = false;
    for (const addrinfo *ai = res.head; ai; ai = ai->ai_next) {
        log_dbg("af=%s (%d), proto = %d\n", af_name(ai->ai_family), ai->ai_family,
                ai->ai_protocol);
        if (!can_open(fn, ai)) continue;
        lfx_assert(ai->ai_addrlen <= sizeof(*dst));
        memcpy(dst, ai->ai_addr, ai->ai_addrlen);
        found = true;
        break;
    }
    // Either the text was no numeric address, or none of its families opened.
    if (!found) return 0;

    ifa_list ifl;
    if (getifaddrs(&ifl.head) != 0) {
        errno_guard keep;
        log_err("%s: getifaddrs [%s] (family=%d): %s\n", fn, ifc, 0, strerror(keep.err));
        return 0;
    }
    const auto *want = reinterpret_cast<const sockaddr *>(dst);
    // The first interface holding exactly that address gives the index; ports take no part, as
    // saddr_equal ignores them.
    for (const ifaddrs *e = ifl.head; e; e = e->ifa_next) {
        if (!e->ifa_addr || e->ifa_addr->sa_family != want->sa_family) continue;
        if (!saddr_equal(e->ifa_addr, want)) continue;
        const unsigned idx = if_nametoindex(e->ifa_name);
        log_dbg("%s: %s matched to interface [%s], idx=%u\n", fn, ifc, e->ifa_name, idx);
        return idx;
    }
    return 0;
}

int ifc_addr_lookup(int family, const char *ifc, sockaddr *sa, socklen_t len) noexcept
{
    static constexpr const char *fn = "ifc_addr_lookup";
    lfx_assert(ifc && sa);

    // Names of IFC_NAME_SIZE characters or more are refused whole, so the bounded strncmp below
    // compares full names.
    if (strlen(ifc) >= IFC_NAME_SIZE) {
        log_err("%s: interface name too long [%s] (at most %zu characters)\n", fn, ifc,
                IFC_NAME_SIZE - 1);
        errno = E2BIG;
        return E2BIG;
    }

    ifa_list ifl;
    if (getifaddrs(&ifl.head) != 0) {
        errno_guard keep;
        log_err("%s: getifaddrs [%s] (family=%d): %s\n", fn, ifc, family, strerror(keep.err));
        // Returns the positive errno value from getifaddrs, so callers see -1 only when nothing
        // matched.
        return keep.err;
    }

    const sockaddr *fallback = nullptr;
    for (const ifaddrs *e = ifl.head; e; e = e->ifa_next) {
        // Entries without an address or of another family are skipped.
        if (!e->ifa_addr || e->ifa_addr->sa_family != family) continue;
        if (strncmp(e->ifa_name, ifc, IFC_NAME_SIZE) != 0) continue;
        // An IPv6 address of interface- or link-local multicast scope is kept only if nothing else
        // matches; the first other match of the family is copied at once.
        if (family == AF_INET6 && is_ipv6_mc_local(e->ifa_addr)) {
            if (!fallback) fallback = e->ifa_addr;
            continue;
        }
        cpy_sockaddr(e->ifa_addr, sa, len);
        return 0;
    }
    if (fallback) {
        cpy_sockaddr(fallback, sa, len);
        return 0;
    }
    log_err("%s: failed to look up address for ifc=%s\n", fn, ifc);
    return -1;
}

ifc_info *get_ifc_info(int af, const char *tag) noexcept
{
    static constexpr const char *fn = "get_ifc_info";
    lfx_assert(tag);
    // The block is zeroed, so ss starts with family 0 and keeps it unless ifaddr_index writes an
    // address; each failure below frees it with free.
    auto *ifi = static_cast<ifc_info *>(W_calloc(fn, 1, sizeof(ifc_info)));
    if (!ifi) return nullptr;

    ifi->idx = ifaddr_index(tag, &ifi->ss);
    // Index 0 means no interface matched by name or by address.
    if (ifi->idx == 0) {
        log_err("[%s] is not a valid %s interface address.\n", tag, af_name(af));
        free(ifi);
        return nullptr;
    }
    // The stored name is the interface's own, even when tag was an address.
    if (!if_indextoname(ifi->idx, ifi->name)) {
        errno_guard keep;
        log_err("%s: if_indextoname(%d, buf): %s\n", fn, int(ifi->idx), strerror(keep.err));
        free(ifi);
        return nullptr;
    }
    // Named by an address: that address stays, whatever af is.
    if (ifi->ss.ss_family == AF_UNSPEC &&
        ifc_addr_lookup(af, ifi->name, reinterpret_cast<sockaddr *>(&ifi->ss),
                        sizeof(ifi->ss)) != 0) {
        errno_guard keep;
        free(ifi);
        return nullptr;
    }
    return ifi;
}

ifc_info *any_ifc_info(int af) noexcept
{
    // A zeroed record with index 0 and an empty name; the address is the wildcard for IPv4 or IPv6
    // and stays zero for any other family.
    auto *ifi = static_cast<ifc_info *>(W_calloc("any_ifc_info", 1, sizeof(ifc_info)));
    if (!ifi) return nullptr;
    if (af == AF_INET || af == AF_INET6) cpy_anyaddr(af, &ifi->ss);
    return ifi;
}

// --- datagram reach --------------------------------------------------------------------

sockaddr_storage saddr_unmapped(const sockaddr *sa) noexcept
{
    lfx_assert(sa);
    // The result is zeroed, so any family but IPv4 and IPv6 comes back with family 0.
    sockaddr_storage out{};
    if (sa->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            auto *in = reinterpret_cast<sockaddr_in *>(&out);
            in->sin_family = AF_INET;
            in->sin_port = in6->sin6_port;
            memcpy(&in->sin_addr, in6->sin6_addr.s6_addr + 12, 4);
            return out;
        }
        memcpy(&out, sa, sizeof(sockaddr_in6));
    } else if (sa->sa_family == AF_INET) {
        memcpy(&out, sa, sizeof(sockaddr_in));
    }
    return out;
}

bool saddr_is_loopback(const sockaddr *sa) noexcept
{
    lfx_assert(sa);
    if (sa->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr);
    return false;
}

bool hostport_addr(const char *host, const char *port, sockaddr_storage *ss) noexcept
{
    lfx_assert(port && ss);
    ai_list res;
    if (!resolve_dgram(host, port, &res) || !res.head) return false;
    *ss = saddr_unmapped(res.head->ai_addr);
    return true;
}

bool saddr_is_local(const sockaddr *sa) noexcept
{
    lfx_assert(sa);
    const sockaddr_storage a = saddr_unmapped(sa);
    const auto *p = reinterpret_cast<const sockaddr *>(&a);
    if (p->sa_family != AF_INET && p->sa_family != AF_INET6) return false;
    if (is_unspecified(p) == 1 || saddr_is_loopback(p)) return true;
    if (is_multicast(p) == 1) return false;
    // An address the host holds is one a socket can bind to: a probe on a
    // port the system picks, closed at once.
    sockaddr_storage probe = a;
    if (probe.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&probe)->sin_port = 0;
    else
        reinterpret_cast<sockaddr_in6 *>(&probe)->sin6_port = 0;
    // The bind is a question, not a failure: it is not logged.
    const int fd = W_socket("saddr_is_local", probe.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The length comes from the unmapped address, matching the probe's family.
    const bool ok = bind(fd, reinterpret_cast<const sockaddr *>(&probe), saddr_len(p)) == 0;
    W_close("saddr_is_local", fd);
    return ok;
}

bool saddr_reaches(const sockaddr *to, const sockaddr *bound) noexcept
{
    lfx_assert(to && bound);
    const sockaddr_storage t = saddr_unmapped(to), b = saddr_unmapped(bound);
    const auto *tp = reinterpret_cast<const sockaddr *>(&t);
    const auto *bp = reinterpret_cast<const sockaddr *>(&b);
    if ((tp->sa_family != AF_INET && tp->sa_family != AF_INET6) ||
        (bp->sa_family != AF_INET && bp->sa_family != AF_INET6))
        return false;
    // Ports must match exactly, even for a wildcard socket.
    if (port_of(tp) != port_of(bp)) return false;
    if (is_unspecified(bp) == 1) {
        // An IPv6 wildcard socket receives IPv4 too (IPV6_V6ONLY is off
        // unless the host says otherwise); an IPv4 one only IPv4.
        if (bp->sa_family == AF_INET && tp->sa_family != AF_INET) return false;
        return is_multicast(tp) != 1 && saddr_is_local(tp);
    }
    // Without a wildcard the families must agree and the addresses be equal.
    if (tp->sa_family != bp->sa_family) return false;
    if (saddr_equal(tp, bp)) return true;
    // Sent to the wildcard, a datagram is delivered over loopback.
    return is_unspecified(tp) == 1 && saddr_is_loopback(bp);
}

bool hostport_reaches(const char *to_host, const char *to_port, const char *bound_host,
                      const char *bound_port) noexcept
{
    lfx_assert(to_port && bound_port);
    ai_list to, bound;
    if (!resolve_dgram(to_host, to_port, &to) || !resolve_dgram(bound_host, bound_port, &bound))
        return false;
    // Every pair of results is tried, so text yielding several addresses reaches if any pair does;
    // a failed conversion of either side gives false.
    for (const addrinfo *t = to.head; t; t = t->ai_next)
        for (const addrinfo *b = bound.head; b; b = b->ai_next)
            if (saddr_reaches(t->ai_addr, b->ai_addr)) return true;
    return false;
}
