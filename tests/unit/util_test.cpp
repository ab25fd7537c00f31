/*
 * Tests the utility layer: detaching a daemon, pid files and their instance locks, switching user
 * and directory, resource limits, CPU pinning, signal flags, output redirection, path and text
 * helpers, file reading and timing, sending a file as one UDP datagram, and a shared-memory lock.
 * Tests that change process-wide state (session, uid, limits, signal dispositions, working
 * directory) run their checks in a forked child through in_child, where each distinct nonzero
 * return names the check that failed. Log lines are compared through LogCapture, and LevelScope
 * lowers the default module's threshold where INFO or DEBUG lines are expected. Pipe pairs carry
 * reports from children and hold children alive until the parent closes its end. SigSave restores
 * signal dispositions and clears the global flags. Every wait is bounded by WAIT_MS, so a hung
 * child fails its test instead of stalling the run.
 */
#include "util.h"

#include <gtest/gtest.h>
#include <getopt.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <vector>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "app.globals.h"
#include "log.h"
#include "netops.h"
#include "support.h"
#include "syswrap.h"

LOG_MODULE(LM_DEFAULT);

namespace {

// Upper bound in milliseconds for every wait in this file: reaping a child, reading a pipe to end
// of file, and polling a socket.
constexpr int WAIT_MS = 10000;

// Waits for a child at most WAIT_MS; a child still running then is killed.
// Its wait status, or -1.
int wait_child(pid_t pid)
{
    // Polls in 5 ms steps, so a child gets at most WAIT_MS / 5 = 2000 checks before it is killed.
    for (int waited = 0; waited < WAIT_MS; waited += 5) {
        int status;
        // WNOHANG keeps a hung child from blocking the test, so the deadline can be enforced.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // An error such as a pid that is not this process's child ends the wait at once instead of
        // looping until the deadline.
        if (r < 0) return -1;
        // 5,000,000 ns is 5 ms, the same step the loop counter adds.
        struct timespec ts = {0, 5000000};
        nanosleep(&ts, nullptr);
    }
    // The blocking waitpid after SIGKILL reaps the killed child, so no zombie is left behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Runs body in a forked child, which exits with body's result; the child's
// exit code, or -1 when it died or hung.
template <class F>
int in_child(F body)
{
    // Flushes every stdio buffer before forking; otherwise text buffered in the parent would be
    // written a second time by the child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    // _exit skips atexit handlers, stdio flushing and the test framework's teardown in the copy.
    // Only the low 8 bits of the body's result reach the parent, so codes must stay in 0..255.
    if (pid == 0) _exit(body());
    int status = wait_child(pid);
    // A child killed by a signal, such as a SIGPIPE death, or one killed for hanging, gives -1,
    // which no body returns on its own.
    return (status >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

// Everything readable from fd until end of file, waiting at most WAIT_MS.
std::string read_until_eof(int fd)
{
    std::string out;
    struct timespec start;
    // The deadline counts from this point, so the whole read, not each poll, is bounded by
    // WAIT_MS.
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Milliseconds left. A negative nanosecond difference is offset by the seconds term: start
        // 1.9 s and now 2.1 s give 1000 + (-800) = 200 ms elapsed.
        long left = WAIT_MS - ((now.tv_sec - start.tv_sec) * 1000 +
                               (now.tv_nsec - start.tv_nsec) / 1000000);
        if (left <= 0) break;
        struct pollfd pfd = {fd, POLLIN, 0};
        // A timeout or a poll error ends the read with whatever has arrived so far.
        if (poll(&pfd, 1, int(left)) <= 0) break;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof(buf));
        // A read of 0 is end of file, which comes only once every write end is closed. This is why
        // children and parents close their own copies of a pipe's write end.
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

// "key=value" lines into a map.
std::map<std::string, std::string> parse_report(const std::string &text)
{
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Lines without '=' are skipped. The value keeps everything after the first '=', and a
        // later duplicate key overwrites the earlier one.
        size_t eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

// Path an open descriptor refers to, read from its /proc/self/fd link; "closed" when the link
// cannot be read, as for a descriptor that is not open.
std::string fd_target(int fd)
{
    char link[64], target[PATH_MAX] = {};
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // readlink writes no NUL, so the string is built from the returned length n.
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    return n > 0 ? std::string(target, size_t(n)) : "closed";
}

// Sets the default module's log level for a scope and puts the old level back in the destructor.
// Copying is deleted so that the restore happens exactly once.
class LevelScope {
public:
    explicit LevelScope(int level) : saved_(g_mod_ll[LM_DEFAULT]) { g_mod_ll[LM_DEFAULT] = level; }
    ~LevelScope() { g_mod_ll[LM_DEFAULT] = saved_; }
    LevelScope(const LevelScope &) = delete;
    LevelScope &operator=(const LevelScope &) = delete;

private:
    int saved_;
};

// Owns both ends of a pipe and closes any end still open when it goes out of scope.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe()
    {
        // The tests cannot go on without the pipe, so a failure aborts the run.
        if (pipe(fd) != 0) abort();
    }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // Closes one end and marks it -1, so the destructor will not close that number again after it
    // may have been reused for another descriptor.
    void close_end(int i)
    {
        close(fd[i]);
        fd[i] = -1;
    }
};

// Copies the four characters of a five-byte literal or array, its NUL excluded, into sym4. The
// reference type lets only arrays of exactly five bytes bind.
n32_tag tag32(const char (&s)[5])
{
    n32_tag t;
    memcpy(t.sym4, s, 4);
    return t;
}

// Same as tag32 for eight characters of a nine-byte array into sym8.
n64_tag tag64(const char (&s)[9])
{
    n64_tag t;
    memcpy(t.sym8, s, 8);
    return t;
}

}  // namespace

// --- detaching --------------------------------------------------------------------

// The starter exits 0; the daemon has its own session, sits in "/", has
// /dev/null on 0-2, keeps logging to the old stderr until it opens a log
// file, and that file never takes a standard descriptor.
TEST(util, daemonize_detaches_onto_dev_null)
{
    TempDir td;
    const std::string errpath = td.file("stderr.txt"), logpath = td.file("daemon.log");
    // Carries the daemon's key=value report back to the test, because the daemon's descriptors 0-2
    // end up on /dev/null.
    Pipe rep;
    fflush(nullptr);
    // The forked child plays the starter that calls daemonize; the parent only watches.
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        // The child drops the read end so only the parent reads the report.
        close(rep.fd[0]);
        // Points descriptor 2 at a file so the test can read what the log writes to the old
        // stderr. Exit codes 10 to 12 mark setup failures.
        int efd = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (efd < 0 || dup2(efd, 2) < 0) _exit(10);
        close(efd);
        log_default(&g_log, stderr);
        // f_NO_TIME drops timestamps so that whole log lines can be compared exactly.
        log_timefmt(&g_log, f_NO_TIME);
        // From here on the code runs as the detached process, and the rep pipe is its only channel
        // to the test.
        if (daemonize() != 0) _exit(11);
        char cwd[PATH_MAX] = {};
        if (!getcwd(cwd, sizeof(cwd))) cwd[0] = '?';
        // umask can only be read by setting it, so this sets 022 and reports the previous mask.
        mode_t mask = umask(022);
        // Logged before any log file is opened, so this line must land in errpath, as the check at
        // the end requires.
        log_norm("detached\n");
        std::string out = "sid=" + std::to_string(getsid(0)) + "\ncwd=" + cwd +
                          "\numask=" + std::to_string(mask) + "\n";
        for (int fd = 0; fd <= 2; ++fd)
            out += "fd" + std::to_string(fd) + "=" + fd_target(fd) + "\n";
        // What the daemon does next: open its log, close 2, log.
        int rc = log_open(&g_log, logpath.c_str());
        out += "log_open=" + std::to_string(rc) + "\n";
        out += "logfd=" + std::to_string(log_fd(&g_log)) + "\n";
        // After 2 is closed the next line must still reach the log file, which holds only when the
        // log's descriptor is not 2; the logfd check expects 3 or more.
        close(2);
        log_norm("in the log file\n");
        if (write(rep.fd[1], out.data(), out.size()) < 0) _exit(12);
        _exit(0);
    }
    // Closing the parent's copy of the write end lets read_until_eof see end of file once the
    // daemon has exited.
    rep.close_end(1);
    int status = wait_child(starter);
    ASSERT_TRUE(status >= 0 && WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Blocks until the daemon's write end closes or WAIT_MS passes; an empty map means no report
    // arrived.
    auto kv = parse_report(read_until_eof(rep.fd[0]));
    ASSERT_FALSE(kv.empty());
    // A new session gives the daemon a session id different from the test's own.
    EXPECT_NE(kv["sid"], std::to_string(getsid(0)));
    EXPECT_EQ(kv["cwd"], "/");
    EXPECT_EQ(kv["umask"], std::to_string(022));  // nobody else writes what it makes
    // Each of 0, 1 and 2 must point at /dev/null, judged by fd_target's link text.
    EXPECT_EQ(kv["fd0"], "/dev/null");
    EXPECT_EQ(kv["fd1"], "/dev/null");
    EXPECT_EQ(kv["fd2"], "/dev/null");
    EXPECT_EQ(kv["log_open"], "0");
    EXPECT_GE(std::stoi(kv["logfd"]), 3);
    // Each line carries a level tag and two spaces, with no time because of f_NO_TIME.
    EXPECT_EQ(read_file(errpath), "(NRM)  detached\n");
    EXPECT_EQ(read_file(logpath), "(NRM)  in the log file\n");
}

// --- the pid file ---------------------------------------------------------------------

TEST(util, pidfile_second_instance_is_refused)
{
    // Runs twice: with no flags the refusal logs two lines naming the path and the caller's pid;
    // with CPFX_HUSH it logs one short line.
    for (int flags : {0, int(CPFX_HUSH)}) {
        TempDir td;
        const std::string path = td.file("tvl.pid");
        const std::string expected =
            flags ? std::string("(ERR)  Another instance is already running\n")
                  : "(ERR)  create_pidfile_extra: file [" + path +
                        "] is locked (another instance of daemon must be running)\n"
                        "(ERR)  create_pidfile_extra: failed to create pidfile [" +
                        path + "] with pid=" + std::to_string(getpid()) + ".\n";
        // ready carries the first instance's result to the parent. go is held open by the parent
        // so the first instance keeps its lock until the parent closes it.
        Pipe ready, go;
        fflush(nullptr);
        pid_t first = fork();
        ASSERT_GE(first, 0);
        if (first == 0) {
            ino_t ino = 0;
            // The first instance writes its own pid and reports the return code and inode as "rc
            // ino".
            int rc = create_pidfile_extra(path.c_str(), getpid(), &ino, 0);
            std::string msg = std::to_string(rc) + " " + std::to_string(ino);
            if (write(ready.fd[1], msg.data(), msg.size()) < 0) _exit(1);
            // Closing both write ends in the child means ready reaches end of file after the
            // message, and go does so only when the parent closes its end.
            close(ready.fd[1]);
            close(go.fd[1]);
            read_until_eof(go.fd[0]);  // held until the parent is done
            _exit(0);
        }
        ready.close_end(1);
        go.close_end(0);
        std::string msg = read_until_eof(ready.fd[0]);
        // A "0 " prefix means the first create_pidfile_extra returned 0; the message is printed if
        // it did not.
        ASSERT_EQ(msg.substr(0, 2), "0 ") << msg;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The inode the call returned must be the one of the file now on disk.
        EXPECT_EQ(msg.substr(2), std::to_string(st.st_ino));

        LogCapture cap;
        ino_t ino = 0;
        // The parent is a second instance while the first holds the lock, so the call must fail.
        EXPECT_EQ(create_pidfile_extra(path.c_str(), getpid(), &ino, flags), -1);
        EXPECT_EQ(cap.text(), expected);
        // The refused attempt leaves the first instance's pid in the file.
        EXPECT_EQ(read_file(path), std::to_string(first));
        // On refusal the inode output keeps its 0.
        EXPECT_EQ(ino, 0u);
        // Releases the first instance, whose read of go then ends and lets it exit 0.
        go.close_end(1);
        int status = wait_child(first);
        EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// After a daemon was killed its pid file stays, readable by everyone; a
// reader's lock on it (here of another user, when the test runs as root)
// keeps no restart from running, while a second instance is still refused.
TEST(util, pidfile_read_lock_of_a_reader_keeps_no_instance_out)
{
    TempDir td;
    const std::string path = td.file("tvl.pid");
    // Stale content whose owner no longer runs.
    write_file(path, "4242");  // the killed daemon's
    // World-readable file and searchable directory, so the directory itself does not stop the
    // reader.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(chmod(td.path().c_str(), 0755), 0);
    write_file(path + ".lock", "");  // left by the killed daemon too
    ASSERT_EQ(chmod((path + ".lock").c_str(), 0600), 0);
    Pipe ready, go;
    fflush(nullptr);
    // The reader stands for another process that only reads the pid file but holds a lock on it.
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        // Opened before the switch: the test's directory may lie where
        // that user cannot go.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // When the test runs as root the reader becomes uid 65534; a failed switch exits 1.
        if (geteuid() == 0 && setuid(65534) != 0) _exit(1);
        std::string msg = "locked";
        // A zeroed flock with l_start 0 and l_len 0 covers the whole file. F_SETLK fails at once
        // rather than waiting.
        struct flock fl = {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) msg = "no lock";
        if (write(ready.fd[1], msg.data(), msg.size()) < 0) _exit(1);
        close(ready.fd[1]);
        close(go.fd[1]);
        read_until_eof(go.fd[0]);  // held until the parent is done
        // Not root, it cannot open the instance lock's file at all.
        const int lk = open((path + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
        // Exit code 2 marks a non-root reader that could open the lock file; any other outcome
        // exits 0.
        _exit(geteuid() != 0 && lk >= 0 ? 2 : 0);
    }
    ready.close_end(1);
    go.close_end(0);
    // Waits until the reader reports its lock, so the pid file is created while that lock is held.
    ASSERT_EQ(read_until_eof(ready.fd[0]), "locked");

    // Runs in a child, so the new pid file holds a fresh pid and its instance lock ends when that
    // child exits.
    const int rc = in_child([&] {
        // INFO level lets lines below error reach the capture, where the read-lock notice is
        // searched for.
        LevelScope lvl(INFO_level);
        LogCapture cap;
        ino_t ino = 0;
        if (create_pidfile_extra(path.c_str(), getpid(), &ino, 0) != 0) return 10;
        if (read_file(path) != std::to_string(getpid())) return 11;
        // The log must name the reader's pid as the holder of the read lock.
        if (cap.text().find("is read-locked by pid " + std::to_string(reader)) ==
            std::string::npos)
            return 12;
        // A second instance is refused, and the file keeps the first's pid.
        const std::string mine = std::to_string(getpid());
        // A nested child is a separate process, so it meets the outer child's instance lock as a
        // real second instance would.
        const int second = in_child([&] {
            LogCapture cap2;
            if (create_pidfile_extra(path.c_str(), getpid(), nullptr, 0) != -1) return 20;
            if (cap2.text().find("is locked (another instance of daemon must be running)") ==
                std::string::npos)
                return 21;
            return read_file(path) == mine ? 0 : 22;
        });
        // Inner codes come back offset by 100, so 21 becomes 121, and an inner child that died or
        // hung (-1) becomes 99.
        return second == 0 ? 0 : 100 + second;
    });
    EXPECT_EQ(rc, 0);
    // Closing go lets the reader leave its wait and run its own final check.
    go.close_end(1);
    const int status = wait_child(reader);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(util, pidfile_holds_digits_only)
{
    TempDir td;
    const std::string path = td.file("run.pid");
    write_file(path, "9999999999\n");  // an older, longer content is replaced
    LevelScope lvl(INFO_level);
    LogCapture cap;
    ino_t ino = 0;
    // 4711 replaces all eleven bytes of the old content; leftover digits or a newline would fail
    // the next check.
    ASSERT_EQ(create_pidfile_extra(path.c_str(), 4711, &ino, 0), 0);
    EXPECT_EQ(read_file(path), "4711");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(ino, st.st_ino);
    // Reads the umask by setting 0, then restores it at once.
    mode_t mask = umask(0);
    umask(mask);
    // The mode is 0644 less the umask: a umask of 022 keeps 0644, a umask of 077 gives 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    EXPECT_EQ(cap.text(), "(INF)  Created pidfile [" + path + "] with pid=4711.\n");

    cap.clear();
    // CPFX_HUSH also silences the INFO line a successful creation logs.
    EXPECT_EQ(create_pidfile_extra(td.file("quiet.pid").c_str(), 12, nullptr, CPFX_HUSH), 0);
    EXPECT_EQ(read_file(td.file("quiet.pid")), "12");
    EXPECT_EQ(cap.text(), "");

    // An empty path is refused with its own error line, before any file is touched.
    EXPECT_EQ(create_pidfile_extra("", 12, nullptr, 0), -1);
    EXPECT_EQ(cap.text(), "(ERR)  create_pidfile_extra: no path specified\n");
    cap.clear();
    // An open failure is the wrapper's line only.
    EXPECT_EQ(create_pidfile_extra(td.file("no/such/dir.pid").c_str(), 12, nullptr, 0), -1);
    // The capture must not hold the "failed to create pidfile" summary line.
    EXPECT_EQ(cap.text().find("failed to create pidfile"), std::string::npos);
}

// A pid-file path planted in a directory others may write: a link to a
// root-only file, a second name of it, a FIFO, a directory, another user's
// file; or, for a pid file not there yet, its "<path>.lock" planted as a
// link or as another user's file.  Each is refused with a line naming the
// path, the victim keeps its content, and no pid file is made.
TEST(util, pidfile_refuses_links_and_special_files)
{
    TempDir td;
    const std::string victim = td.file("victim");
    // The victim's content and 0600 mode show whether any case wrote through a link or a second
    // name.
    write_file(victim, "secret\n");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    const std::string sym = td.file("sym.pid"), hard = td.file("hard.pid");
    const std::string fifo = td.file("fifo.pid"), dir = td.file("dir.pid");
    ASSERT_EQ(symlink(victim.c_str(), sym.c_str()), 0);
    ASSERT_EQ(link(victim.c_str(), hard.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // With a reader holding the FIFO open, opening it for writing neither blocks nor fails with
    // ENXIO, so the refusal has to come from the file type check.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // open succeeds
    ASSERT_GE(reader, 0);
    const std::string theirs = td.file("theirs.pid");
    write_file(theirs, "secret\n");
    // A uid different from the test's own either way: 65534 when running as root, else 0.
    const uid_t other = geteuid() == 0 ? 65534 : 0;
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    const bool given = chown(theirs.c_str(), other, gid_t(-1)) == 0;  // needs root
    const std::string new_pid = td.file("new.pid"), new_lock = new_pid + ".lock";
    // The lock beside sym.pid is a link too, so a case on sym is refused whether the pid file or
    // its lock is checked first.
    ASSERT_EQ(symlink(victim.c_str(), (sym + ".lock").c_str()), 0);
    write_file(new_lock, "");
    ASSERT_EQ(chmod(new_lock.c_str(), 0600), 0);
    // As root, new.pid's lock is another user's file; otherwise it becomes a link to the victim
    // and that case expects ELOOP.
    if (given) {
        ASSERT_EQ(chown(new_lock.c_str(), other, gid_t(-1)), 0);
    } else {
        ASSERT_EQ(unlink(new_lock.c_str()), 0);
        ASSERT_EQ(symlink(victim.c_str(), new_lock.c_str()), 0);
    }
    const std::string linked_pid = td.file("linked.pid");
    // linked.pid has no pid file at all, only a lock that is a symbolic link.
    ASSERT_EQ(symlink(victim.c_str(), (linked_pid + ".lock").c_str()), 0);
    // Each case: the path passed in, the errno expected afterwards, and a fragment the captured
    // log must contain.
    const struct {
        std::string path;
        int err;
        std::string line;
    } cases[] = {
        {given ? theirs : sym, given ? EPERM : ELOOP,
         given ? "create_pidfile_extra: [" + theirs + "] belongs to another user (uid 65534)\n"
               : "is a symbolic link"},
        {sym, ELOOP, "create_pidfile_extra: [" + sym + "] is a symbolic link\n"},
        {hard, EPERM, "create_pidfile_extra: [" + hard + "] is not a regular file of its own "
                      "(FILE, 2 links)\n"},
        {fifo, EPERM, "create_pidfile_extra: [" + fifo + "] is not a regular file of its own "
                      "(FIFO, 1 links)\n"},
        {dir, EISDIR, "open('" + dir},
        {new_pid, given ? EPERM : ELOOP,
         given ? "create_pidfile_extra: [" + new_lock + "] belongs to another user (uid 65534)\n"
               : "create_pidfile_extra: [" + new_lock + "] is a symbolic link\n"},
        {linked_pid, ELOOP, "create_pidfile_extra: [" + linked_pid + ".lock] is a symbolic link\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        struct stat st;
        // Records whether the path existed, so the last check of the loop can confirm that the
        // call neither created nor removed it.
        const bool there = lstat(c.path.c_str(), &st) == 0;
        LogCapture cap;
        // Cleared so that a stale errno value cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(create_pidfile_extra(c.path.c_str(), 4711, nullptr, 0), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_NE(cap.text().find(c.line), std::string::npos) << cap.text();
        EXPECT_EQ(read_file(victim), "secret\n");
        EXPECT_EQ(read_file(theirs), "secret\n");
        EXPECT_EQ(lstat(c.path.c_str(), &st) == 0, there);
    }
    // Closes the reader kept on the FIFO, after the case that needs it.
    close(reader);
    struct stat st;
    ASSERT_EQ(lstat(sym.c_str(), &st), 0);
    // The symbolic link is still a link after all the cases, not replaced by a regular file.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Exclusive temporary files: each call makes a new file under six random
// characters, write-only, close-on-exec, with the mode less the umask.
TEST(util, create_tmp_file_is_new_and_unguessable)
{
    TempDir td;
    // Umask 022 turns the requested 0666 into the 0644 checked below. The old mask is restored
    // after the loop.
    const mode_t old = umask(022);
    std::vector<std::string> names;
    // Fifty files, whose names must all differ once sorted.
    for (int i = 0; i < 50; ++i) {
        std::string tmpl = td.file("t.XXXXXX");
        const int fd = create_tmp_file(tmpl.data(), 0666);
        ASSERT_GE(fd, 0);
        // Only the six X's are replaced; the prefix before them stays as given.
        EXPECT_EQ(tmpl.compare(0, tmpl.size() - 6, td.file("t.")), 0);
        // The access mode bits must be exactly write-only.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        close(fd);
        names.push_back(tmpl);
    }
    umask(old);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    // Two bad templates (no X's, and only five X's) fail with EINVAL; a template in a missing
    // directory fails with ENOENT from the create.
    for (std::string t : {td.file("no-xs"), td.file("XXXXX"), td.file("none/t.XXXXXX")}) {
        errno = 0;
        EXPECT_EQ(create_tmp_file(t.data(), 0644), -1) << t;
        EXPECT_EQ(errno, t.find("none") == std::string::npos ? EINVAL : ENOENT) << t;
    }
}

TEST(util, pidfile_invariants_assert)
{
    // A null path and a pid of 0 each end the process with an "ASSERT at:" message; EXPECT_DEATH
    // runs each call in a forked child.
    EXPECT_DEATH(create_pidfile_extra(nullptr, 1, nullptr, 0), "ASSERT at:");
    EXPECT_DEATH(create_pidfile_extra("/tmp/x.pid", 0, nullptr, 0), "ASSERT at:");
}

TEST(util, mensure_checks_the_pidfile_inode)
{
    TempDir td;
    const std::string path = td.file("m.pid");
    ino_t ino = 0;
    // last set to now means the check interval has not passed, so mensure returns 0 and creates
    // nothing.
    time_t last = time(nullptr);
    EXPECT_EQ(mensure(path.c_str(), &ino, &last), 0);  // too soon: nothing done
    EXPECT_FALSE(file_exists(path));

    // last = 0 forces a check: the pid file is created with this process's pid, and last moves to
    // the present, allowing one second of drift.
    last = 0;
    ASSERT_EQ(mensure(path.c_str(), &ino, &last), 0);
    EXPECT_GE(last + 1, time(nullptr));
    EXPECT_EQ(read_file(path), std::to_string(getpid()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(ino, st.st_ino);
    last = 0;
    // An unchanged file with the recorded inode passes again.
    EXPECT_EQ(mensure(path.c_str(), &ino, &last), 0);

    // Another file under the name: keep the old one linked so the inode
    // cannot be reused.
    ASSERT_EQ(rename(path.c_str(), td.file("old").c_str()), 0);
    // A new file under the same name has a different inode, which mensure reports as old/new.
    write_file(path, "1");
    struct stat st2;
    ASSERT_EQ(stat(path.c_str(), &st2), 0);
    LogCapture cap;
    last = 0;
    EXPECT_EQ(mensure(path.c_str(), &ino, &last), -1);
    EXPECT_EQ(cap.text(), "(ERR)  instance verification failed: " + std::to_string(st.st_ino) +
                              "/" + std::to_string(st2.st_ino) + "\n");
    cap.clear();
    unlink(path.c_str());
    last = 0;
    // With no file, mensure returns the errno value itself, ENOENT, rather than -1, and logs its
    // text.
    EXPECT_EQ(mensure(path.c_str(), &ino, &last), ENOENT);
    EXPECT_EQ(cap.text(), "(ERR)  instance check ERROR(2): No such file or directory\n");
}

TEST(util, mk_pidfile_name_forms)
{
    TempDir td;
    const std::string d = td.path();
    struct Case {
        const char *strid;
        long numid;
        std::string want;
    };
    // Name forms are "<dir>/<prefix>-<strid><numid>.pid": numid -1 is left out, a null strid is
    // left out, and an empty strid with 0 gives "-0".
    const Case cases[] = {
        {"main", -1, d + "/tvl-main.pid"},
        {"main", 7, d + "/tvl-main7.pid"},
        {nullptr, 7, d + "/tvl-7.pid"},
        {"", 0, d + "/tvl-0.pid"},
    };
    for (const Case &c : cases) {
        char buf[256];
        const char *got = mk_pidfile_name(d.c_str(), "tvl", c.strid, c.numid, buf, sizeof(buf));
        // On success the result is the caller's buffer itself.
        ASSERT_EQ(got, buf);
        EXPECT_EQ(std::string(got), c.want);
    }
    LogCapture cap;
    const std::string want = d + "/tvl-main.pid";
    // A buffer of length plus one fits the name and its NUL. One byte less is refused, with both
    // counts in the line: for a 20-character name, 21 needed and 20 available.
    std::string buf(want.size() + 1, 'x');
    EXPECT_NE(mk_pidfile_name(d.c_str(), "tvl", "main", -1, buf.data(), want.size() + 1),
              nullptr);
    EXPECT_EQ(mk_pidfile_name(d.c_str(), "tvl", "main", -1, buf.data(), want.size()), nullptr);
    EXPECT_EQ(cap.text(), "(ERR)  mk_pidfile_name: " + std::to_string(want.size() + 1) +
                              " bytes needed for filename, only " + std::to_string(want.size()) +
                              " available.\n");
    cap.clear();
    // The directory must be writable; a missing one is refused with the errno text.
    EXPECT_EQ(mk_pidfile_name("/no/such/dir", "tvl", "x", -1, buf.data(), buf.size()), nullptr);
    EXPECT_EQ(cap.text(),
              "(ERR)  mk_pidfile_name: directory [/no/such/dir] is not writable: ERROR(2): No "
              "such file or directory\n");
}

// --- user and directory -------------------------------------------------------------

namespace {

// A non-root account whose home directory exists and may be entered by
// anyone; false when there is none.
bool find_plain_user(passwd *out, std::string *home)
{
    // Rewinds the password database so the scan starts at its first entry.
    setpwent();
    bool found = false;
    while (const passwd *pw = getpwent()) {
        struct stat st;
        // Skips root, and accounts whose home is "/", since neither gives a distinct home to fall
        // back to.
        if (pw->pw_uid == 0 || strcmp(pw->pw_dir, "/") == 0) continue;
        // The home must be a directory that others may search, so that the switched user can chdir
        // into it.
        if (stat(pw->pw_dir, &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_mode & S_IXOTH))
            continue;
        *out = *pw;
        *home = pw->pw_dir;
        found = true;
        break;
    }
    // Closes the database. home is a std::string copy because the passwd strings point into
    // getpwent's storage; only the numeric ids of *out are used afterwards.
    endpwent();
    return found;
}

}  // namespace

TEST(util, goto_runtime_dir_falls_back_home_on_eacces)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    passwd pw;
    std::string home;
    if (!find_plain_user(&pw, &home)) GTEST_SKIP() << "no user with an enterable home";
    char real_home[PATH_MAX];
    // getcwd reports a resolved path, so the expected home is resolved too before comparing.
    ASSERT_NE(realpath(home.c_str(), real_home), nullptr);
    TempDir td;  // mode 0700, owned by root
    int rc = in_child([&] {
        // The switch happens in the child, so the test process keeps root.
        if (run_as_user_id(pw.pw_uid, pw.pw_gid) != 0) return 10;
        // Confirms that the temporary directory really is closed to this user with EACCES, the
        // case the fallback handles.
        if (chdir(td.path().c_str()) == 0 || errno != EACCES) return 11;
        // Still returns 0: the process must end up in the user's home instead.
        if (goto_runtime_dir(td.path().c_str()) != 0) return 12;
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof(cwd)) || strcmp(cwd, real_home) != 0) return 13;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(util, goto_runtime_dir_other_failures)
{
    LogCapture cap;
    // A missing directory gives ENOENT, not EACCES, so there is no fallback to home: -1 and an
    // error line.
    EXPECT_EQ(goto_runtime_dir("/no/such/dir"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(cap.text(), "(ERR)  chdir(/no/such/dir) ERROR(2): No such file or directory\n");
    TempDir td;
    // A child, because goto_runtime_dir changes the working directory.
    int rc = in_child([&] {
        if (goto_runtime_dir(td.path().c_str()) != 0) return 10;
        char cwd[PATH_MAX], want[PATH_MAX];
        // Both sides are resolved, since the temporary directory's path may pass through a link.
        if (!getcwd(cwd, sizeof(cwd)) || !realpath(td.path().c_str(), want)) return 11;
        if (strcmp(cwd, want) != 0) return 12;
        // No saved directory: home.
        if (goto_runtime_dir(nullptr) != 0) return 13;
        const passwd *pw = getpwuid(geteuid());
        if (!pw || !getcwd(cwd, sizeof(cwd)) || !realpath(pw->pw_dir, want)) return 14;
        return strcmp(cwd, want) == 0 ? 0 : 15;
    });
    EXPECT_EQ(rc, 0);
}

TEST(util, run_as_user_unknown)
{
    LogCapture cap;
    // An unknown name fails with -1 and a line naming the user.
    EXPECT_EQ(run_as_user("no-such-user-tvl"), -1);
    EXPECT_EQ(cap.text(), "(ERR)  run_as_user: getpwnam: user no-such-user-tvl not found\n");
}

// Root's supplementary groups do not stay with the daemon's user.
TEST(util, run_as_user_drops_supplementary_groups)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    const passwd *pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    int rc = in_child([&] {
        // Gives the child root's supplementary groups first, so that keeping any of them would
        // show.
        const gid_t root_groups[] = {0, 4, 27};
        if (setgroups(3, root_groups) != 0) return 10;
        if (run_as_user("nobody") != 0) return 11;
        if (getuid() != uid || getgid() != gid) return 12;
        gid_t now[64];
        // After the switch every listed group must be the user's primary group; an empty list
        // passes as well.
        int n = getgroups(64, now);
        if (n < 0) return 13;
        for (int i = 0; i < n; ++i)
            if (now[i] != gid) return 14;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// --- limits, CPU, priority -----------------------------------------------------------------

TEST(util, set_unlimited_core)
{
    if (geteuid() != 0) GTEST_SKIP() << "raising the hard core limit needs root";
    int rc = in_child([] {
        // Soft limit 0 with an unlimited hard limit, so raising the soft limit is allowed.
        const struct rlimit none = {0, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &none) != 0) return 10;
        // Marks the process not dumpable, which set_unlimited_core is expected to undo.
        if (prctl(PR_SET_DUMPABLE, 0) != 0) return 11;
        LevelScope lvl(DEBUG_level);
        LogCapture cap;
        // Filled with 7s so that a call that left old untouched would be caught.
        struct rlimit old = {7, 7};
        if (set_unlimited_core(&old) != 0) return 12;
        // old receives the previous limits. The log prints RLIM_INFINITY as -1, hence
        // "current=0/-1".
        if (old.rlim_cur != 0 || old.rlim_max != RLIM_INFINITY) return 13;
        struct rlimit now;
        if (getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != RLIM_INFINITY ||
            now.rlim_max != RLIM_INFINITY)
            return 14;
        if (prctl(PR_GET_DUMPABLE) != 1) return 15;
        if (cap.text() !=
            "(INF)  set_unlimited_core: process is currently NOT core-dumpable; will enforce\n"
            "(DBG)  set_unlimited_core: current=0/-1\n"
            "(DBG)  set_unlimited_core: OK\n")
            return 16;
        cap.clear();
        if (set_unlimited_core(nullptr) != 0) return 17;
        // A second call finds both limits already infinite and only notes that.
        if (cap.text() != "(DBG)  set_unlimited_core: already set\n") return 18;
        // A user without the right to raise the hard limit.
        const struct rlimit low = {0, 0};
        // Hard limit 0 and uid 65534 leave no right to raise it, so the call must fail with EPERM,
        // errno 1.
        if (setrlimit(RLIMIT_CORE, &low) != 0 || run_as_user_id(65534, 65534) != 0) return 19;
        cap.clear();
        if (set_unlimited_core(nullptr) == 0) return 20;
        if (cap.text().find("(ERR)  set_unlimited_core: setrlimit ERROR(1): ") ==
            std::string::npos)
            return 21;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(util, pin2cpu)
{
    // A negative CPU is refused with EINVAL.
    EXPECT_EQ(pin2cpu(-1), -1);
    EXPECT_EQ(errno, EINVAL);
    // 1024 is beyond the CPUs a cpu_set_t can name in glibc.
    EXPECT_EQ(pin2cpu(1024), -1);
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (!CPU_ISSET(0, &allowed)) GTEST_SKIP() << "CPU 0 is not available here";
    // A child, because the affinity would otherwise stay on the test process.
    int rc = in_child([] {
        if (pin2cpu(0) != 0) return 10;
        cpu_set_t now;
        if (sched_getaffinity(0, sizeof(now), &now) != 0) return 11;
        // Exactly one CPU in the mask, and it is CPU 0.
        return (CPU_COUNT(&now) == 1 && CPU_ISSET(0, &now)) ? 0 : 12;
    });
    EXPECT_EQ(rc, 0);
}

TEST(util, limits_and_nice)
{
    // The soft value may never pass the hard one.
    struct rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // Only a finite hard limit can be exceeded; one past it is refused with EINVAL, errno 22.
    if (files.rlim_max != RLIM_INFINITY) {
        LogCapture cap;
        EXPECT_EQ(set_limit(RLIMIT_NOFILE, files.rlim_max + 1, "files"), -1);
        EXPECT_EQ(cap.text(), "(ERR)  set_limit: setrlimit(" + std::to_string(RLIMIT_NOFILE) +
                                  ", " + std::to_string(files.rlim_max + 1) +
                                  ") ERROR(22): Invalid argument\n");
    }
    int rc = in_child([] {
        errno = 0;
        // errno is cleared because getpriority can return -1 as a real value.
        int before = getpriority(PRIO_PROCESS, 0);
        // At nice 19 there is no higher value to test, so the check passes without running.
        if (before >= 19) return 0;
        // The test expects the nice value to end one above before.
        if (set_nice(1) != 0 || getpriority(PRIO_PROCESS, 0) != before + 1) return 10;
        LevelScope lvl(INFO_level);
        LogCapture cap;
        struct rlimit as;
        // 2^46 and 2^47 bytes (64 and 128 TiB), large enough that the child's existing mappings
        // fit under either limit.
        const rlim_t big = rlim_t(1) << 46, bigger = rlim_t(1) << 47;
        if (set_vmem_limit(bigger) != 0) return 11;
        if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur != bigger) return 12;
        // rss 0 leaves the address-space limit at vmem's value.
        if (set_mem_limits(0, big) != 0) return 13;  // vmem alone
        if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur != big) return 14;
        // With both given, the larger rss becomes the address-space limit.
        if (set_mem_limits(bigger, big) != 0) return 15;  // rss wins
        if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur != bigger) return 16;
        // Both 0 set nothing and log nothing, so the capture holds only the three earlier lines.
        if (set_mem_limits(0, 0) != 0) return 17;
        const std::string res = std::to_string(RLIMIT_AS);
        if (cap.text() != "(INF)  set_limit(vmem/" + res + "): " + std::to_string(bigger) +
                              " bytes\n(INF)  set_limit(vmem/" + res + "): " +
                              std::to_string(big) + " bytes\n(INF)  set_limit(rss/" + res +
                              "): " + std::to_string(bigger) + " bytes\n")
            return 18;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// --- output redirection ----------------------------------------------------------------

TEST(util, redirect_output_missing_path_touches_nothing)
{
    // Device and inode of 1 and 2 before and after show that a failed redirect leaves both
    // descriptors where they were.
    struct stat out_before, err_before, out_after, err_after;
    ASSERT_EQ(fstat(1, &out_before), 0);
    ASSERT_EQ(fstat(2, &err_before), 0);
    LogCapture cap;
    EXPECT_EQ(redirect_output("/no/such/file"), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(fstat(1, &out_after), 0);
    ASSERT_EQ(fstat(2, &err_after), 0);
    EXPECT_EQ(out_before.st_ino, out_after.st_ino);
    EXPECT_EQ(out_before.st_dev, out_after.st_dev);
    EXPECT_EQ(err_before.st_ino, err_after.st_ino);
    EXPECT_EQ(err_before.st_dev, err_after.st_dev);
}

TEST(util, redirect_output_sends_1_and_2_to_the_file)
{
    TempDir td;
    const std::string path = td.file("out.txt");
    // The target must exist beforehand; the missing-path test shows redirect_output does not
    // create it.
    write_file(path, "");
    int rc = in_child([&] {
        if (redirect_output(path.c_str()) != 0) return 10;
        // Both writes end up in the file in order, giving "one two".
        if (write(1, "one ", 4) != 4 || write(2, "two", 3) != 3) return 11;
        // Nothing but 0-2 refers to the file: the opened descriptor is gone.
        for (int fd = 3; fd < 64; ++fd)
            if (fd_target(fd) == path) return 12;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(path), "one two");
}

// --- signals ------------------------------------------------------------------------------

namespace {

// Restores the dispositions of a few signals at the end of a scope.
class SigSave {
public:
    // Saves the current disposition of each listed signal.
    SigSave()
    {
        for (size_t i = 0; i < sigs_.size(); ++i) sigaction(sigs_[i], nullptr, &saved_[i]);
    }
    ~SigSave()
    {
        // Restores the dispositions and clears every global signal flag, so later tests start from
        // 0.
        for (size_t i = 0; i < sigs_.size(); ++i) sigaction(sigs_[i], &saved_[i], nullptr);
        g_quit = 0;
        g_goodbye = 0;
        g_hup = 0;
        g_usr1 = 0;
        g_sigctx = 0;
    }
    SigSave(const SigSave &) = delete;
    SigSave &operator=(const SigSave &) = delete;

private:
    // SIGPIPE is included because handle_quit_signals changes its disposition too, as the ignore
    // test shows.
    std::array<int, 6> sigs_{SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGUSR1, SIGPIPE};
    std::array<struct sigaction, 6> saved_{};
};

}  // namespace

TEST(util, quit_signals_set_the_flags)
{
    SigSave save;
    ASSERT_EQ(handle_quit_signals(on_sigquit), 0);
    struct Case {
        int sig;
        int goodbye;
    };
    // SIGQUIT sets only g_quit; SIGTERM and SIGINT also set g_goodbye.
    for (Case c : {Case{SIGQUIT, 0}, Case{SIGTERM, 1}, Case{SIGINT, 1}}) {
        SCOPED_TRACE(c.sig);
        struct sigaction sa;
        ASSERT_EQ(sigaction(c.sig, nullptr, &sa), 0);
        EXPECT_EQ(sa.sa_handler, on_sigquit);
        EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);  // blocking calls end with EINTR
        g_quit = 0;
        g_goodbye = 0;
        LogCapture cap;
        // errno is set before the signal so the check after it shows the handler left errno as it
        // was.
        errno = EDOM;
        ASSERT_EQ(raise(c.sig), 0);
        EXPECT_EQ(errno, EDOM);
        EXPECT_EQ(g_quit, 1);
        EXPECT_EQ(g_goodbye, c.goodbye);
        EXPECT_EQ(g_sigctx, 0);
        EXPECT_EQ(cap.text(), "");  // the handler writes nothing itself
        // The caught signal is written only when log_caught_signals runs from normal flow.
        log_caught_signals();
        EXPECT_EQ(cap.text(), "(NRM)  QUIT-SIG(" + std::to_string(c.sig) + ")\n");
    }
}

// A client that closes its connection before the answer is written must
// not end the process.
TEST(util, quit_signal_set_up_ignores_sigpipe)
{
    int rc = in_child([] {
        // A child, because the set-up changes the process's SIGPIPE disposition.
        if (handle_quit_signals(on_sigquit) != 0) return 10;
        int s[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) return 11;
        close(s[1]);
        // A write to a closed peer must fail with EPIPE; a SIGPIPE death would make in_child
        // return -1.
        if (write(s[0], "answer", 6) != -1 || errno != EPIPE) return 12;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(util, hup_and_usr1_handlers)
{
    SigSave save;
    ASSERT_EQ(handle_sig(SIGHUP, on_sighup), 0);
    ASSERT_EQ(handle_sig(SIGUSR1, on_sigusr1), 0);
    LogCapture cap;
    // ERANGE is set before the signals to show that neither handler changes errno.
    errno = ERANGE;
    ASSERT_EQ(raise(SIGHUP), 0);
    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(g_hup, 1);
    EXPECT_EQ(g_usr1, 1);
    EXPECT_EQ(g_quit, 0);
    EXPECT_EQ(g_sigctx, 0);
    EXPECT_EQ(cap.text(), "");
    log_caught_signals();
    // These lines carry a space before the newline, unlike QUIT-SIG lines.
    EXPECT_EQ(cap.text(), "(NRM)  SIGHUP(" + std::to_string(SIGHUP) + ") \n(NRM)  SIGUSR1(" +
                              std::to_string(SIGUSR1) + ") \n");
    cap.clear();
    // SIGKILL cannot be caught, so sigaction fails with EINVAL and the line names signal 9.
    EXPECT_EQ(handle_sig(SIGKILL, on_sighup), -1);
    EXPECT_EQ(cap.text(), "(ERR)  handle_sig: sigaction (signo=9) ERROR(22): Invalid argument\n");
}

// A handler that logged would take the time-zone lock that localtime_r
// and mktime hold in the main flow: a storm of signals against them must
// end, with the handlers' lines written later from normal flow.
TEST(util, signal_storm_against_time_conversion_ends)
{
    int rc = in_child([] {
        if (handle_quit_signals(on_sigquit) != 0 || handle_sig(SIGHUP, on_sighup) != 0 ||
            handle_sig(SIGUSR1, on_sigusr1) != 0)
            return 10;
        LogCapture cap(true);
        std::atomic<bool> done{false};
        // The storm thread aims every signal at the main thread, which is the one doing time
        // conversions.
        const pthread_t target = pthread_self();
        std::thread storm([&] {
            while (!done) {
                pthread_kill(target, SIGHUP);
                pthread_kill(target, SIGUSR1);
            }
        });
        // About 300 ms of conversions while the storm runs; the child must get past this loop for
        // the test to pass.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        // t advances each round so that conversions see changing input.
        for (time_t t = time(nullptr); std::chrono::steady_clock::now() < end; ++t) {
            struct tm bt;
            localtime_r(&t, &bt);
            mktime(&bt);
        }
        done = true;
        storm.join();
        if (!cap.text().empty()) return 11;  // nothing was written from a handler
        // Adds a quit signal, so one call must write all three kinds of line.
        raise(SIGTERM);
        log_caught_signals();
        const std::string text = cap.text();
        for (const std::string &line :
             {"(NRM)  SIGHUP(" + std::to_string(SIGHUP) + ") \n",
              "(NRM)  SIGUSR1(" + std::to_string(SIGUSR1) + ") \n",
              "(NRM)  QUIT-SIG(" + std::to_string(SIGTERM) + ")\n"})
            if (text.find(line) == std::string::npos) return 12;
        log_caught_signals();
        return cap.text() == text ? 0 : 13;  // each arrival is written once
    });
    EXPECT_EQ(rc, 0);
}

TEST(util, ignore_sigpipe_survives_a_gone_reader)
{
    int rc = in_child([] {
        // A child, because SIGPIPE stays ignored for the rest of the process.
        if (ignore_sigpipe() != 0) return 10;
        int p[2];
        if (pipe(p) != 0) return 11;
        close(p[0]);
        if (write(p[1], "x", 1) != -1 || errno != EPIPE) return 12;
        return 0;
    });
    EXPECT_EQ(rc, 0);  // a SIGPIPE death would give -1
}

// A daemon's files are created with their own modes whatever the umask
// (daemonize sets 0), and none of its descriptors reaches a child that a
// pipe log starts.
TEST(util, daemon_files_are_not_world_writable_and_not_inherited)
{
    TempDir dir;
    int rc = in_child([&] {
        // Umask 0 so that the modes checked below come only from the modes the code asks for.
        umask(0);
        const std::string log_path = dir.file("tavel.log");
        const std::string pid_path = dir.file("tavel.pid");
        if (log_open(&g_log, log_path.c_str()) != 0) return 10;
        if (create_pidfile_extra(pid_path.c_str(), getpid(), nullptr, CPFX_HUSH) != 0) return 11;
        for (const std::string &path : {log_path, pid_path}) {
            struct stat st;
            // Both the log and the pid file must be exactly 0644 despite umask 0.
            if (stat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != 0644) return 12;
        }
        // The instance lock's file is the daemon user's alone.
        const std::string lock_path = pid_path + ".lock";
        struct stat lst;
        if (stat(lock_path.c_str(), &lst) != 0 || (lst.st_mode & 07777) != 0600) return 20;
        // The log's descriptor comes first; the pid file's and the lock's descriptors are found
        // through /proc.
        std::vector<int> own{fileno(log_fp(&g_log))};
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(e.path(), ec);
            if (target == pid_path || target == lock_path)
                own.push_back(atoi(e.path().filename().c_str()));
        }
        // TCP listener on any address, with the port chosen by the kernel.
        const int lsn = open_anyaddr_listener(AF_INET, "0", 0);
        sockaddr_storage any{};
        any.ss_family = AF_INET;
        const int udp = open_udp_listener(&any, nullptr);
        if (lsn < 0 || udp < 0) return 13;
        sockaddr_in self{};
        socklen_t len = sizeof(self);
        // Learns the kernel's port, then connects to it on loopback.
        getsockname(lsn, reinterpret_cast<sockaddr *>(&self), &len);
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int cli = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(cli, reinterpret_cast<sockaddr *>(&self), len) != 0) return 14;
        pollfd p{lsn, POLLIN, 0};
        // Waits until the connection is pending, so the accept below does not block.
        if (poll(&p, 1, WAIT_MS) != 1) return 15;
        const int acc = W_accept("test", lsn, nullptr, nullptr);
        if (acc < 0) return 16;
        own.insert(own.end(), {lsn, udp, acc});
        // Six descriptors are expected: log, pid file, lock, listener, UDP socket and accepted
        // socket, so the pid file and the lock must both stay open.
        if (own.size() != 6) return 17;

        std::string cmd;
        // For each descriptor the shell prints its number when the shell's own /proc entry ($$)
        // shows it inherited that descriptor.
        for (int fd : own)
            cmd += "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo " + std::to_string(fd) + ";";
        FILE *child = popen(cmd.c_str(), "r");
        if (!child) return 18;
        char seen[256] = "";
        // Any output means a descriptor reached the shell.
        size_t n = fread(seen, 1, sizeof(seen) - 1, child);
        pclose(child);
        log_close(&g_log);
        return n == 0 ? 0 : 19;  // the child saw none of them
    });
    EXPECT_EQ(rc, 0);
}

TEST(util, reset_getopt_state_rescans)
{
    const option longopts[] = {{"alpha", no_argument, nullptr, 'a'},
                               {"beta", required_argument, nullptr, 'b'},
                               {nullptr, 0, nullptr, 0}};
    char a0[] = "prog", a1[] = "-a", a2[] = "--beta", a3[] = "x";
    char *argv[] = {a0, a1, a2, a3, nullptr};
    auto scan = [&] {
        std::string seen;
        int opt;
        while ((opt = getopt_long(4, argv, "ab:", longopts, nullptr)) != -1) {
            seen += char(opt);
            if (optarg) seen += optarg;
        }
        return seen;
    };
    // Reset before the first scan too, since earlier getopt use in this process may have moved
    // optind.
    reset_getopt_state();
    // "-a" gives 'a', and "--beta x" gives 'b' with optarg "x".
    EXPECT_EQ(scan(), "abx");
    // optind stays past the end, so without a reset getopt_long at once returns -1.
    EXPECT_EQ(scan(), "");  // exhausted without a reset
    reset_getopt_state();
    EXPECT_EQ(scan(), "abx");
}

// --- file and text functions ----------------------------------------------------------------

TEST(util, text_helpers)
{
    // get_base returns what follows the last '/', or "" for a trailing slash or an empty string.
    for (auto [path, base] : {std::pair{"a/b/c.ts", "c.ts"}, {"c", "c"}, {"/x", "x"},
                              {"dir/", ""}, {"", ""}})
        EXPECT_STREQ(get_base(path), base) << path;

    // The last character, or '\0' for an empty string.
    for (auto [text, last] : {std::pair{"abc/", '/'}, {"x", 'x'}, {"", '\0'}})
        EXPECT_EQ(lastchar(text), last) << text;

    struct CpyCase {
        const char *text, *delims;
        size_t size;
        const char *want;
    };
    // cpy_till copies up to the first character found in delims, cut to size - 1 characters plus
    // the NUL: "abcdef" with size 4 gives "abc", and size 1 gives "".
    for (const CpyCase &c : {CpyCase{"key=value", "=", 64, "key"},
                             {"abc", ",;", 64, "abc"},
                             {"a;b,c", ",;", 64, "a"},
                             {"abcdef", "=", 4, "abc"},
                             {"abc=d", "=", 4, "abc"},
                             {"=x", "=", 8, ""},
                             {"abc", "=", 1, ""}}) {
        char buf[64];
        // Filled with 'z' so that a missing NUL would show in the comparison.
        memset(buf, 'z', sizeof(buf));
        EXPECT_EQ(cpy_till(c.text, c.delims, buf, c.size), buf);
        EXPECT_STREQ(buf, c.want) << c.text << " size " << c.size;
    }

    const char *const kinds[] = {"udp", "rtp", "http", nullptr};
    // Matching ignores case but needs the whole name: "ud" and "udpx" give -1, as does an absent
    // "tcp".
    for (auto [name, idx] : {std::pair{"udp", 0}, {"RTP", 1}, {"Http", 2}, {"tcp", -1},
                             {"ud", -1}, {"udpx", -1}})
        EXPECT_EQ(tag_index(name, kinds), idx) << name;

    for (auto [mode, text] : {std::pair{mode_t(S_IFREG | 0644), "FILE"}, {S_IFIFO, "FIFO"},
                              {S_IFCHR, "CHR"}, {S_IFDIR | 0755, "DIR"}, {S_IFBLK, "BLK"},
                              {S_IFLNK, "LINK"}, {S_IFSOCK, "SOCK"}, {mode_t(0), "{???}"}})
        EXPECT_STREQ(fmode_str(mode), text);
}

TEST(util, replace_dir_limits)
{
    struct Case {
        const char *path, *dir;
        size_t size;
        const char *want;  // null: refused
    };
    // Each case gives the path, the new directory, the buffer size, and the expected result (null
    // for a refusal).
    for (const Case &c : {Case{"a/b/f.txt", "/new", 64, "/new/f.txt"},
                          {"f.txt", "/new", 64, "/new/f.txt"},
                          {"a/f", "", 64, "f"},
                          {"a/f", nullptr, 64, "f"},
                          {"x/abc", "/d", 7, "/d/abc"},
                          {"x/abc", "/d", 6, nullptr},
                          {"abc", "", 3, nullptr}}) {
        char buf[64];
        LogCapture cap;
        const char *got = replace_dir(c.path, c.dir, buf, c.size);
        if (c.want) {
            ASSERT_EQ(got, buf);
            EXPECT_STREQ(got, c.want);
            EXPECT_EQ(cap.text(), "");
        } else {
            EXPECT_EQ(got, nullptr);
            // Need is the directory plus a slash when non-empty, then the base, then the NUL: "/d"
            // and "abc" need 3 + 3 + 1 = 7, so size 7 fits and size 6 is refused; "abc" with ""
            // needs 4 against 3.
            size_t need = (c.dir && *c.dir ? strlen(c.dir) + 1 : 0) + strlen(get_base(c.path)) + 1;
            EXPECT_EQ(cap.text(), "(ERR)  replace_dir: " + std::to_string(need) +
                                      " characters required, " + std::to_string(c.size) +
                                      " afforded\n");
        }
    }
}

TEST(util, tag_validity)
{
    // A 32-bit tag must be exactly three letters, of either case; digits, spaces, two letters or
    // four letters are refused.
    for (auto [text, ok] : {std::pair{"URQ", true}, {"abc", true}, {"AB1", false},
                            {"AB", false}, {"ABCD", false}, {"1BC", false}, {"A C", false}}) {
        // Zeroed, so that texts shorter than four characters are padded with NUL.
        char raw[5] = {};
        memcpy(raw, text, strlen(text));
        EXPECT_EQ(is_valid_tag32(tag32(raw)), ok) << text;
    }
    struct Case {
        const char raw[9];
        bool ok;
    };
    // A 64-bit tag passes when it starts with a letter, continues with letters or digits, has at
    // least two characters and ends in NUL padding: "A" alone, a leading digit, '-', '_' and an
    // empty tag fail.
    const Case cases[] = {
        {"T0042\0\0", true},  {"AB\0\0\0\0\0", true}, {"ABCDEFG", true},  {"A1B2C3D", true},
        {"A\0\0\0\0\0\0", false}, {"1ABC\0\0\0", false}, {"AB-C\0\0\0", false},
        {"\0\0\0\0\0\0\0", false}, {"_AB\0\0\0\0", false},
    };
    for (const Case &c : cases) EXPECT_EQ(is_valid_tag64(tag64(c.raw)), c.ok) << c.raw;
    // Eight characters leave no room for the NUL.
    n64_tag full;
    memcpy(full.sym8, "ABCDEFGH", 8);
    EXPECT_FALSE(is_valid_tag64(full));
}

TEST(util, mk_fpath_dirs)
{
    TempDir td;
    // Creates every directory on the way but not the file itself.
    EXPECT_EQ(mk_fpath_dirs(td.file("a/b/c/file.log").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(td.file("a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(file_exists(td.file("a/b/c/file.log")));
    EXPECT_EQ(mk_fpath_dirs(td.file("a/b/c/file.log").c_str()), 0);  // all there already
    // A doubled slash in the path is accepted.
    EXPECT_EQ(mk_fpath_dirs(td.file("a//d/f").c_str()), 0);
    // Names with no directory part, or only the root, have nothing to create and return 0.
    EXPECT_EQ(mk_fpath_dirs("plain-name"), 0);
    EXPECT_EQ(mk_fpath_dirs("/top-level-file"), 0);

    write_file(td.file("plain"), "x");
    LogCapture cap;
    // A regular file in the path stops creation with ENOTDIR, and the line names that component.
    EXPECT_EQ(mk_fpath_dirs(td.file("plain/sub/f").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(cap.text(), "(ERR)  mk_fpath_dirs: mkdir(" + td.file("plain") +
                              ") ERROR(20): Not a directory\n");
}

TEST(util, fopen_any_searches_in_order)
{
    TempDir td;
    mkdir(td.file("d1").c_str(), 0755);
    mkdir(td.file("d2").c_str(), 0755);
    write_file(td.file("d2/tvl.cfg"), "cfg");
    // d2 keeps a trailing slash, which the joined name must not double.
    const std::string d1 = td.file("d1"), d2 = td.file("d2/");
    const char *dirs[] = {d1.c_str(), d2.c_str(), nullptr, td.path().c_str()};
    char path[PATH_MAX];

    // Searches d1 and then d2, where the file is; path receives the name that opened.
    FILE *fp = fopen_any("tvl.cfg", "r", 4, dirs, path, sizeof(path));
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_EQ(std::string(path), td.file("d2/tvl.cfg"));  // no doubled slash

    // With a count of 1 only d1 is searched, so the result is null and path is left empty.
    EXPECT_EQ(fopen_any("tvl.cfg", "r", 1, dirs, path, sizeof(path)), nullptr);
    EXPECT_STREQ(path, "");
    // The search stops at a null entry.
    write_file(td.file("only-top"), "x");
    EXPECT_EQ(fopen_any("only-top", "r", 4, dirs, path, sizeof(path)), nullptr);
    EXPECT_STREQ(path, "");

    // A name that does not fit whole is never tried cut short.
    size_t fits = d1.size() + 1 + strlen("tvl.cfg");
    errno = 0;
    EXPECT_EQ(fopen_any("tvl.cfg", "r", 4, dirs, path, fits), nullptr);
    EXPECT_EQ(errno, E2BIG);
}

TEST(util, pick_first_file)
{
    TempDir td;
    write_file(td.file("b"), "");
    write_file(td.file("c"), "");
    const std::string a = td.file("a"), b = td.file("b"), c = td.file("c");
    const char *paths[] = {a.c_str(), nullptr, b.c_str(), c.c_str()};
    // Skips the missing a and the null entry and returns the caller's own pointer for b.
    EXPECT_EQ(pick_first_file(paths, 4), paths[2]);
    // Only the first two entries count: a is missing and the second is null.
    EXPECT_EQ(pick_first_file(paths, 2), nullptr);
}

TEST(util, read_file_buf)
{
    TempDir td;
    const std::string path = td.file("data");
    write_file(path, "0123456789");
    char buf[16];
    // A buffer exactly the file's size is enough; no NUL is added.
    EXPECT_EQ(read_file_buf(path.c_str(), buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    LogCapture cap;
    // One byte short gives -7 and a line with both sizes.
    EXPECT_EQ(read_file_buf(path.c_str(), buf, 9), -7);
    EXPECT_EQ(cap.text(),
              "(ERR)  read_file_buf: file size (10 bytes) is too big for buffer (9 bytes)\n");
    // A missing file gives -1 and an empty one gives 0.
    EXPECT_EQ(read_file_buf(td.file("none").c_str(), buf, sizeof(buf)), -1);
    write_file(path, "");
    EXPECT_EQ(read_file_buf(path.c_str(), buf, sizeof(buf)), 0);

    // Sysfs files claim a page but hold a few bytes.
    const char *sys = "/sys/devices/system/cpu/online";
    struct stat st;
    if (stat(sys, &st) != 0 || st.st_size != 4096) GTEST_SKIP() << "no sysfs file to under-read";
    std::string big(8192, '\0');
    cap.clear();
    // The file claims 4096 bytes but holds fewer, so the read comes up short; the call returns -1
    // and logs got/4096.
    EXPECT_EQ(read_file_buf(sys, big.data(), big.size()), -1);
    EXPECT_NE(cap.text().find(std::string("read_file_buf: [") + sys + "] under-read: "),
              std::string::npos);
    EXPECT_NE(cap.text().find("/4096\n"), std::string::npos);
}

TEST(util, touch_write_file)
{
    TempDir td;
    const std::string path = td.file("t");
    write_file(path, "0123456789");
    // An mtime of 1000 seconds, long past, so a touch shows as a later time.
    const struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    // The content is rewritten unchanged, and the mtime moves past 1000.
    EXPECT_EQ(touch_write_file(path.c_str()), 0);
    EXPECT_EQ(read_file(path), "0123456789");
    EXPECT_GT(get_file_mtime(path.c_str(), false), 1000);

    write_file(path, "1234567");
    // A seven-byte file gives -7, where the ten-byte file gave 0.
    EXPECT_EQ(touch_write_file(path.c_str()), -7);
    LogCapture cap;
    // A missing file gives ENOENT itself, not -1.
    EXPECT_EQ(touch_write_file(td.file("none").c_str()), ENOENT);
}

TEST(util, file_times)
{
    TempDir td;
    const std::string path = td.file("f");
    write_file(path, "x");
    const struct timespec t[2] = {{2000, 0}, {2000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    EXPECT_EQ(get_file_mtime(path.c_str(), false), 2000);
    time_t seen = 1500;
    // A stored time older than the file's reports an update and takes the new time, 2000; the same
    // time again reports none.
    EXPECT_TRUE(chk_file_updated(path.c_str(), &seen));
    EXPECT_EQ(seen, 2000);
    EXPECT_FALSE(chk_file_updated(path.c_str(), &seen));

    const std::string gone = td.file("gone");
    LogCapture cap;
    // true suppresses the error line; false logs it with the errno text.
    EXPECT_EQ(get_file_mtime(gone.c_str(), true), -1);
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(get_file_mtime(gone.c_str(), false), -1);
    EXPECT_EQ(cap.text(), "(ERR)  get_file_mtime: FAILED to retrieve mtime for [" + gone +
                              "]: No such file or directory\n");
    // For a missing file the stored time becomes -1.
    EXPECT_FALSE(chk_file_updated(gone.c_str(), &seen));
    EXPECT_EQ(seen, -1);
}

TEST(util, get_stat_mode)
{
    Pipe p;
    mode_t mode = 0;
    get_stat_mode(p.fd[0], &mode);
    EXPECT_TRUE(S_ISFIFO(mode));
    // An invalid descriptor ends the process with a message naming it.
    EXPECT_DEATH(get_stat_mode(-1, &mode), "get_stat_mode: FAILED to retrieve mode for fd=-1");
}

TEST(util, close_pipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Both ends are closed, so F_GETFD fails on each.
    EXPECT_EQ(close_pipe(fds), 0);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
    const int none[2] = {-1, -1};
    // Ends of -1 are skipped and count as success.
    EXPECT_EQ(close_pipe(none), 0);
    LogCapture cap;  // the wrapper's line
    // Closing already closed ends fails; the capture holds the line the wrapper logs.
    EXPECT_NE(close_pipe(fds), 0);
}

namespace {

// A UDP socket bound to a loopback address on a port the kernel picks;
// the port, or -1 when the family is unavailable.
int udp_loopback(int family, int *fd)
{
    *fd = socket(family, SOCK_DGRAM, 0);
    // The descriptor stays open on a later failure, and the caller closes it.
    if (*fd < 0) return -1;
    sockaddr_storage ss = {};
    socklen_t len;
    if (family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*in);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        len = sizeof(*in6);
    }
    // The zeroed port asks the kernel for a free one, and getsockname reads back which.
    if (bind(*fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        getsockname(*fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return -1;
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

}  // namespace

TEST(util, file_to_dest_sends_one_datagram)
{
    TempDir td;
    const std::string path = td.file("msg");
    // Exactly FILE_TO_DEST_MAX bytes, the largest file accepted; it must arrive as a single
    // datagram.
    const std::string body(FILE_TO_DEST_MAX, 'm');
    write_file(path, body);
    for (auto [family, addr] : {std::pair{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}}) {
        SCOPED_TRACE(addr);
        int fd = -1;
        int port = udp_loopback(family, &fd);
        if (port < 0) {
            if (fd >= 0) close(fd);
            continue;  // no IPv6 here
        }
        // The address is numeric and the port is the bound socket's, so the datagram comes back on
        // fd.
        EXPECT_EQ(file_to_dest(addr, port, path.c_str()), 0);
        struct pollfd pfd = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, WAIT_MS), 1);
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // max keeps a failed recv (-1) from becoming a huge length.
        EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), body);
        close(fd);
    }
    LogCapture cap;
    // One byte over the limit is refused.
    write_file(td.file("big"), std::string(FILE_TO_DEST_MAX + 1, 'b'));
    EXPECT_EQ(file_to_dest("127.0.0.1", 9, td.file("big").c_str()), -1);
    EXPECT_EQ(file_to_dest("localhost", 9, path.c_str()), -1);  // numeric only
    // 70000 is above the 16-bit port range and is refused.
    EXPECT_EQ(file_to_dest("127.0.0.1", 70000, path.c_str()), -1);
    EXPECT_EQ(file_to_dest("127.0.0.1", 9, td.file("none").c_str()), -1);
}

TEST(util, setup_xtr_zstat_locks_once)
{
    // The pid as the number keeps concurrent runs from sharing an object name.
    const unsigned num = unsigned(getpid());
    char name[64];
    int fd = setup_xtr_zstat("tvltest", num, name, sizeof(name));
    ASSERT_GE(fd, 0);
    // Unlinks the shared-memory object when the test ends, even after a failed ASSERT.
    struct Unlink {
        const char *n;
        ~Unlink() { shm_unlink(n); }
    } cleanup{name};
    // The name is "/<prefix><num>.lfxlock".
    EXPECT_EQ(std::string(name), "/tvltest" + std::to_string(num) + ".lfxlock");
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another process finds the lock held and gives up without a word.
    TempDir td;
    const std::string logpath = td.file("child.log");
    int rc = in_child([&] {
        // The child logs into a file, so any message from the refused call would show in it.
        if (log_open(&g_log, logpath.c_str()) != 0) return 10;
        log_timefmt(&g_log, f_NO_TIME);
        char other[64];
        return setup_xtr_zstat("tvltest", num, other, sizeof(other)) == -1 ? 0 : 11;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(logpath), "");
    // Closing the descriptor ends this process's hold on the lock.
    close(fd);

    LogCapture cap;
    char tiny[8];
    // The eight-byte buffer keeps "/tvltes" plus the NUL. The line reports 21, the full length of
    // "/tvltest12345.lfxlock": 1 + 7 + 5 + 8.
    EXPECT_EQ(setup_xtr_zstat("tvltest", 12345, tiny, sizeof(tiny)), -1);
    EXPECT_EQ(cap.text(),
              "(ERR)  setup_xtr_zstat: bad shm path (too long?) - [/tvltes], 21 bytes\n");
}
