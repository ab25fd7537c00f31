/*
 * Holds the helpers the test programs share: owners that clean up on scope exit (a temporary
 * directory, captured g_log output, captured descriptor 2, a descriptor, and a child process
 * holding a flag-store lock), plus helpers for files, loopback sockets, receive-queue memory and
 * chunked HTTP bodies. A gtest global environment sets logging up before the first test.
 * LogCapture points g_log at a tmpfile and, when it ends, points it back at stderr. StderrCapture
 * swaps descriptor 2 itself, so output written straight to the descriptor is captured too.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app.globals.h"
#include "log.h"
#include "shmflag.h"

DEFINE_APP_GLOBALS;

namespace {

// Every test program logs to stderr with the application tag "tst", as a
// program would right after start-up.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        glog_init("tst");
        log_default(&g_log, stderr);
    }
};

// gtest takes ownership of the environment; the variable exists only so that registration runs
// during static initialisation.
[[maybe_unused]] auto *g_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp replaces the six X's in place.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavel-test.XXXXXX";
    // A constructor cannot report failure, so the test program stops instead.
    if (!mkdtemp(tmpl.data())) abort();
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload never throws, so a destructor running over a directory that is
    // already gone stays quiet.
    std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture(bool with_time) : fp_(tmpfile())
{
    if (!fp_) abort();
    // Time stamps are off by default so that tests can compare captured text exactly.
    log_timefmt(&g_log, with_time ? f_REALTIME_TIMER : f_NO_TIME);
    log_default(&g_log, fp_);
}

LogCapture::~LogCapture()
{
    // The log always ends up on stderr with real-time stamps, whatever the settings were before
    // construction.
    log_default(&g_log, stderr);
    log_timefmt(&g_log, f_REALTIME_TIMER);
    fclose(fp_);
}

std::string LogCapture::text() const
{
    fflush(fp_);
    std::string out;
    char buf[4096];
    // Reading from the start and then seeking back to the end is the positioning step stdio
    // requires between reads and writes, so later log lines are still appended.
    rewind(fp_);
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp_)) > 0) out.append(buf, n);
    fseek(fp_, 0, SEEK_END);
    return out;
}

void LogCapture::clear()
{
    fflush(fp_);
    // The file is truncated and the stream rewound together; without the rewind, the next write
    // would land at the old offset and leave a hole.
    if (ftruncate(fileno(fp_), 0) != 0) abort();
    rewind(fp_);
}

StderrCapture::StderrCapture() : saved_fd_(dup(2)), fp_(tmpfile())
{
    if (saved_fd_ < 0 || !fp_) abort();
    // Pending stderr output is flushed first so that it reaches the old target, not the capture.
    fflush(stderr);
    dup2(fileno(fp_), 2);
}

StderrCapture::~StderrCapture()
{
    fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    fclose(fp_);
}

std::string StderrCapture::text() const
{
    fflush(stderr);
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // pread leaves the file offset untouched; descriptor 2 shares that offset through dup2, so
    // further writes keep appending.
    while ((n = pread(fileno(fp_), buf, sizeof(buf), off)) > 0) {
        out.append(buf, size_t(n));
        off += n;
    }
    return out;
}

void Fd::reset()
{
    if (fd >= 0) close(fd);
    fd = -1;
}

std::string read_file(const std::string &path)
{
    // A file that cannot be read gives an empty string, and no error is raised.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
    // Failure to open or write goes unreported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string chunked_body(const std::string &payload, const std::vector<size_t> &sizes, bool end,
                         const std::string &ext, const std::string &trailer,
                         std::vector<size_t> *lines)
{
    std::string wire;
    char hex[32];
    // Sizes are used cyclically through k. For example, a 10-byte payload with sizes {4} gives
    // chunks of 4, 4 and 2 bytes. Empty sizes give no data chunks.
    for (size_t at = 0, k = 0; at < payload.size() && !sizes.empty(); ++k) {
        const size_t n = std::min(sizes[k % sizes.size()], payload.size() - at);
        // The recorded offset is where the size line begins, before it is appended.
        if (lines) lines->push_back(wire.size());
        snprintf(hex, sizeof hex, "%zx", n);
        wire += hex + ext + "\r\n" + payload.substr(at, n) + "\r\n";
        at += n;
    }
    if (!end) return wire;
    if (lines) lines->push_back(wire.size());
    // With end and no ext or trailer, this adds "0\r\n\r\n"; any trailer lines must carry their
    // own CRLFs.
    return wire + "0" + ext + "\r\n" + trailer + "\r\n";
}

std::vector<std::string> cut_at(const std::string &s, const std::vector<size_t> &offsets)
{
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t to : offsets) {
        // An offset that does not move past the last cut, or that reaches the end, is skipped. For
        // example, "abcdef" cut at {2, 2, 9} gives "ab" and "cdef".
        if (to <= from || to >= s.size()) continue;
        pieces.push_back(s.substr(from, to - from));
        from = to;
    }
    // The rest is always appended, so an empty s gives one empty piece.
    pieces.push_back(s.substr(from));
    return pieces;
}

long rx_queue_mem(int fd)
{
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof(info);
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0) return -1;
    return long(info[SK_MEMINFO_RMEM_ALLOC]);
}

int listen_loopback(int port, int backlog)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is closed on failure so no descriptor is left open.
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool wait_rx_queue_above(int fd, long than, int ms)
{
    // The queue is checked about once per millisecond, up to ms + 1 times; poll with no
    // descriptors serves only as a 1 ms sleep.
    for (int waited = 0;; ++waited) {
        if (rx_queue_mem(fd) > than) return true;
        if (waited >= ms) return false;
        poll(nullptr, 0, 1);
    }
}

StoreLockHolder::StoreLockHolder(const std::string &path, bool write)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    // All stdio buffers are flushed before fork so that the child does not write the parent's
    // pending output a second time.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // and with the test, however it ends
        shmf_t fh = shmf_open(path.c_str());
        const char got = fh && shmf_lock(&fh->rwlk, !write) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &got, 1);
        for (;;) pause();  // until release() kills it
    }
    // With the write end closed here, a child that dies before writing makes poll report hang-up;
    // read then gets 0 bytes and got stays 'n'.
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char got = 'n';
    // A failed fork or a 10-second wait with no answer leaves held_ false; a child that is still
    // running is killed by release().
    if (pid_ > 0 && poll(&p, 1, 10000) == 1) (void)!read(ready[0], &got, 1);
    close(ready[0]);
    held_ = got == 'y';
}

void StoreLockHolder::release()
{
    // The child is reaped after SIGKILL so that no zombie remains.
    if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
    // Clearing pid_ means the destructor's release() does nothing after an explicit call.
    pid_ = -1;
    held_ = false;
}
