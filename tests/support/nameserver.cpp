#include "nameserver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "support.h"

OwnNameServer::OwnNameServer(const std::string &dir, const std::string &hosts, mode m,
                             int timeout_s, int attempts, bool dns_first)
    : dir_(dir)
{
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // resolv.conf names the server without a port, so the resolver asks on port 53.
    sockaddr_in sa{AF_INET, htons(53), {htonl(INADDR_LOOPBACK)}, {}};
    // The port is bound before anything is written or mounted, so a port already taken stops setup
    // with /etc untouched.
    if (udp_ < 0 || bind(udp_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return;
    // With DROP, the resolver waits timeout_s for each of the attempts, so 5 and 2 give about 10
    // seconds before it fails.
    write_file(dir + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:" +
                                         std::to_string(timeout_s) +
                                         " attempts:" + std::to_string(attempts) + "\n");
    write_file(dir + "/nsswitch.conf", dns_first ? "hosts: dns files\n" : "hosts: files dns\n");
    set_hosts(hosts);
    // Making "/" recursively private keeps the bind mounts below from propagating out of the new
    // namespace.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return;
    // A failure partway through leaves earlier mounts in place and ok_ false.
    for (const std::string f : {"resolv.conf", "nsswitch.conf", "hosts"})
        if (mount((dir + "/" + f).c_str(), ("/etc/" + f).c_str(), nullptr, MS_BIND, nullptr) != 0)
            return;
    if (m == TRUNCATE) {
        // The resolver retries over TCP after a truncated UDP reply; connections are never
        // accepted, so each lookup waits in the accept queue.
        tcp_ = listen_loopback(53, 128);
        // Used only to wake the responder's poll when the object is destroyed.
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (tcp_ < 0 || stop_ < 0) return;
        responder_ = std::thread([this] { answer_truncated(); });
    }
    ok_ = true;
}

OwnNameServer::~OwnNameServer()
{
    // Only TRUNCATE starts the thread; a nonzero eventfd count makes pf[1] readable and the loop
    // returns.
    if (responder_.joinable()) {
        const uint64_t one = 1;
        (void)!write(stop_, &one, sizeof one);
        responder_.join();
    }
    for (int fd : {udp_, tcp_, stop_})
        if (fd >= 0) close(fd);
}

void OwnNameServer::set_hosts(const std::string &hosts) const
{
    // write_file truncates the existing file rather than replacing it, so the bind mount over
    // /etc/hosts shows the new lines at once.
    write_file(dir_ + "/hosts", hosts);
}

int OwnNameServer::held() const
{
    // A listener's tcpi_unacked is its accept queue's length.
    tcp_info ti{};
    socklen_t len = sizeof ti;
    // Gives -1 in DROP mode, after release(), or when TCP_INFO cannot be read.
    if (tcp_ < 0 || getsockopt(tcp_, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return -1;
    return int(ti.tcpi_unacked);
}

void OwnNameServer::release()
{
    // A second call, or a call in DROP mode, does nothing.
    if (tcp_ < 0) return;
    close(tcp_);
    tcp_ = -1;
}

// Each query back as its own answer: the header's QR and TC bits set, RA
// set (glibc takes an empty answer without it for a lame referral and
// moves on), no answer records, the question kept.
void OwnNameServer::answer_truncated()
{
    for (;;) {
        pollfd pf[2] = {{udp_, POLLIN, 0}, {stop_, POLLIN, 0}};
        // A failed poll, for example one interrupted by a signal, is simply retried.
        if (poll(pf, 2, -1) < 0) continue;
        // The stop request is checked before any read, so a queued query cannot delay shutdown.
        if (pf[1].revents) return;
        unsigned char q[512];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(udp_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &len);
        // A datagram shorter than the 12-byte DNS header gets no reply.
        if (n < 12) continue;
        q[2] |= 0x82;  // QR, TC
        q[3] = 0x80;   // RA, RCODE 0
        // Bytes 6 to 11 are the answer, authority and additional counts; bytes 4 and 5 (the
        // question count) are kept.
        for (int i = 6; i < 12; ++i) q[i] = 0;
        (void)!sendto(udp_, q, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
}
