#pragma once
// A name server of a test's own, for a child in a private network
// namespace: in a mount namespace the child makes, /etc/resolv.conf,
// nsswitch.conf ("hosts: files dns") and hosts are covered by files of
// dir naming 127.0.0.1:53, this server, alone.  A name not in the hosts
// file then hangs: DROP never answers (the resolver waits timeout_s, at
// most 30, times attempts); TRUNCATE answers over UDP at once, truncated,
// so that the resolver asks again over TCP, where it is never answered
// (no time limit) until release().  With dns_first the server is asked
// before the hosts file, whose names then resolve late.
#include <string>
#include <thread>

class OwnNameServer {
public:
    enum mode { DROP, TRUNCATE };

    OwnNameServer(const std::string &dir, const std::string &hosts, mode m, int timeout_s = 30,
                  int attempts = 1, bool dns_first = false);
    ~OwnNameServer();
    OwnNameServer(const OwnNameServer &) = delete;
    OwnNameServer &operator=(const OwnNameServer &) = delete;

    bool ok() const { return ok_; }
    // Replaces the hosts file's lines.
    void set_hosts(const std::string &hosts) const;
    // TRUNCATE: the TCP connections held (look-ups waiting), or -1.
    int held() const;
    // TRUNCATE: closes the TCP listener: every look-up held fails at once,
    // and so does any later one.
    void release();

private:
    void answer_truncated();
    std::string dir_;
    int udp_ = -1, tcp_ = -1, stop_ = -1;
    std::thread responder_;
    bool ok_ = false;
};
