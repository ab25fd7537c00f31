/*
 * Sends report messages to one destination held in g_ctx.rep. reporter_setup picks it: stdout,
 * line-buffered, when no report URL is set, or else a non-blocking outbound socket from
 * usock_open, refused when its port is 0. relay_msg formats into a fixed buffer and writes to the
 * stream or sends the datagram, logging the result. It does nothing before setup, which must come
 * first. reporter_close releases both.
 */
#include "oxa_report.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "oxa_ctx.h"
#include "strops.h"
#include "syswrap.h"

LOG_MODULE(LM_DEFAULT);

namespace oxa {

namespace {

// Host-order port of an IPv4 or IPv6 address; 0 for any other family, so such an address is
// refused like port 0.
uint16_t dest_port(const sockaddr_storage &ss)
{
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in &>(ss).sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(ss).sin6_port);
    return 0;
}

}  // namespace

int reporter_setup() noexcept
{
    static constexpr const char *fn = "reporter_setup";
    reporter_ctx &rep = g_ctx.rep;
    // Resets the whole context, so a repeated setup starts with neither stream nor socket.
    rep = reporter_ctx{};
    rep.sockfd = -1;
    if (!g_cfg.report_url[0]) {
        rep.fp = stdout;
        log_dbg("%s: reporting to STDOUT\n", fn);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        return 0;
    }
    rep.usock.inbound = false;
    rep.usock.non_blocking = true;
    rep.sockfd = usock_open(g_cfg.report_url, &rep.usock);
    // Port 0 names no daemon: every message sent there would be lost.
    if (rep.sockfd >= 0 && dest_port(rep.usock.sspec.addr_ss) == 0) {
        log_err("%s: [%s]: port 0 is no destination\n", fn, g_cfg.report_url);
        usock_close(rep.sockfd, &rep.usock);
        rep.usock = usock_ctx{};
        rep.sockfd = -1;
    }
    if (rep.sockfd < 0) {
        log_err("%s: failed to open [%s]\n", fn, g_cfg.report_url);
        rep.sockfd = -1;
        return -1;
    }
    log_dbg("%s: reporting to %s\n", fn, g_cfg.report_url);
    return 0;
}

void relay_msg(const char *fmt, ...) noexcept
{
    static constexpr const char *fn = "relay_msg";
    log_dbg("%s: BEGIN\n", fn);
    reporter_ctx &rep = g_ctx.rep;
    if (!rep.fp && rep.sockfd < 0) return;

    char msg[OXA_MSG_SIZE];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // n < 1 is an empty or failed format; n >= sizeof msg means the text was cut, and a cut
    // message is dropped rather than sent.
    if (n < 1 || n >= int(sizeof msg)) {
        log_err("%s: not enough buffer space\n", fn);
        return;
    }

    if (rep.fp) {
        fputs(msg, rep.fp);
        // Stripped only after output, so the report keeps its newline and the log line does not.
        chomp(msg);
        log_norm("%s: %d bytes output: %s\n", fn, n, msg);
    } else {
        const socket_spec &dst = rep.usock.sspec;
        // MSG_DONTWAIT: the loop never blocks here; a full send buffer counts as a failed relay.
        const ssize_t sent = W_sendto(fn, rep.sockfd, msg, size_t(n), MSG_DONTWAIT,
                                      reinterpret_cast<const sockaddr *>(&dst.addr_ss),
                                      dst.addr_len);
        chomp(msg);
        if (sent == n)
            log_norm("%s: %d bytes sent: %s\n", fn, n, msg);
        else
            log_err("%s: failed to relay: %s\n", fn, msg);
    }
    log_dbg("%s: END\n", fn);
}

void reporter_close() noexcept
{
    reporter_ctx &rep = g_ctx.rep;
    if (rep.sockfd >= 0 || rep.usock.url_path) usock_close(rep.sockfd, &rep.usock);
    rep.sockfd = -1;
    // The standard streams stay open; only a stream of its own is closed.
    if (rep.fp && rep.fp != stdout && rep.fp != stderr) fclose(rep.fp);
    rep.fp = nullptr;
}

}  // namespace oxa
