#include "report.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "log.h"
#include "registry.h"
#include "rtask.h"
#include "syswrap.h"
#include "timeop.h"
#include "util.h"

LOG_MODULE(LM_DEFAULT);

namespace {

char g_trep_buf[TREP_BUFSZ];

// The file this process last put at the report path: the only one it
// removes there.
struct placed_report {
    bool known;
    dev_t dev;
    ino_t ino;
};
placed_report g_placed;

// Refusals of the report path, which repeat at every refresh while the
// file stays: the first is logged, then at most once a second with the
// count since the line before.
struct timespec g_refused_tm;
unsigned long g_refused_unlogged;

bool is_placed(const struct stat &st)
{
    return g_placed.known && st.st_dev == g_placed.dev && st.st_ino == g_placed.ino;
}

// Whether the report may be put at path: nothing is there (*absent set),
// or a regular file of this process's user with one link (the report of
// an earlier run).  Another user's file, in a directory everybody may
// write, is that user's, and neither it nor a link, a directory or a
// second name of some file is ever replaced.  Refused: logged, false.
bool path_is_free(const char *fn, const char *path, bool *absent)
{
    struct stat st;
    *absent = false;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) {
            *absent = true;
            return true;
        }
        log_err("%s: stat(%s) ERROR(%d): %s\n", fn, path, errno, strerror(errno));
        return false;
    }
    if (is_placed(st) ||
        (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1))
        return true;
    ++g_refused_unlogged;
    if (repeat_line_due(&g_refused_tm)) {
        log_err("%s: [%s] is not a regular file of its own (%s, uid %lu, %lu links): not replaced "
                "(%lu time(s) since the last line)\n",
                fn, path, fmode_str(st.st_mode), (unsigned long)st.st_uid,
                (unsigned long)st.st_nlink, g_refused_unlogged);
        g_refused_unlogged = 0;
    }
    return false;
}

// Renames the finished temporary file to path.  Where path was absent, a
// file that appeared there since is not replaced (EEXIST).  0 or -1.
int put_in_place(const char *tmp, const char *path, bool absent)
{
    if (!absent) return rename(tmp, path);
    if (renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return 0;
    // A file system without RENAME_NOREPLACE: a link never replaces either.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (link(tmp, path) != 0) return -1;
    return unlink(tmp);
}

// The template of the temporary path in the report's directory into buf:
// pid and time, then random characters that create_tmp_file fills in.  0 or
// 34.
int mk_tmp_path(const char *path, char *buf, size_t size)
{
    static constexpr const char *fn = "report_tasks_json";
    char dir[PATH_MAX];
    snprintf(dir, sizeof(dir), "%s", path);
    const int n = snprintf(buf, size, "%s/tvr%lu.%lu.XXXXXX", dirname(dir),
                           (unsigned long)getpid(), (unsigned long)time(nullptr));
    if (n <= 0 || size_t(n) > TREP_MAX_TMPPATH) {
        log_err("%s: resulting buffer size is out of limits: %ld\n", fn, long(n));
        return ERANGE;
    }
    return 0;
}

}  // namespace

void dump_header_json(FILE *fp, size_t count) noexcept
{
    struct timespec now;
    set_real_now(&now);
    char tm[128];
    if (mk_timestr(&now, 0, tm, sizeof(tm)) < 0) tm[0] = '\0';
    fprintf(fp, "{\n\"report_time\": \"%s\", \"pid\": %lu, \"task_count\": %lu%s\n", tm,
            (unsigned long)getpid(), (unsigned long)count, count ? "," : "");
    if (count) fputs("\"task_list\": [\n", fp);
}

void dump_footer_json(FILE *fp, size_t count) noexcept
{
    if (count) fputs("]\n", fp);
    fputs("}\n", fp);
}

int dump_task_json(void *data, size_t index, void *aux) noexcept
{
    auto *w = static_cast<trep_walk *>(aux);
    const auto *t = static_cast<const rtask *>(xv_blk(data, index, TASK_BLKSZ));
    rta_json_dump(w->fp, t, w->count);
    ++w->count;
    return 0;
}

int report_tasks_json(const char *path, xvlst *task_list) noexcept
{
    static constexpr const char *fn = "report_tasks_json";
    lfx_assert(path && task_list);
    char tmp[TREP_MAX_TMPPATH + 64];
    if (int rc = mk_tmp_path(path, tmp, sizeof(tmp)); rc != 0) return rc;

    // The report's directory may be one others can write: the temporary
    // file is a new one under a name nobody can guess, never a file or a
    // link planted in advance.
    const int fd = create_tmp_file(tmp, TREP_FILE_MODE);
    FILE *fp = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!fp) {
        const int err = errno;
        log_err("%s: fopen(%s) ERROR(%d): %s\n", fn, path, err, strerror(err));
        if (fd >= 0) {
            close(fd);
            unlink(tmp);
        }
        return -1;
    }
    bool ok = true;
    if (setvbuf(fp, g_trep_buf, _IOFBF, sizeof(g_trep_buf)) != 0) {
        log_err("%s: setvbuf ERROR(%d): %s\n", fn, errno, strerror(errno));
        ok = false;
    }
    if (ok) {
        const size_t count = task_list->len;
        trep_walk w{fp, 0};
        dump_header_json(fp, count);
        if (count) xvlst_each_aux(task_list, &w, dump_task_json, nullptr);
        dump_footer_json(fp, count);
        if (fflush(fp) != 0 || ferror(fp)) {
            log_err("%s: write(%s) ERROR(%d): %s\n", fn, tmp, errno, strerror(errno));
            ok = false;
        }
    }
    struct stat made;
    if (ok && fstat(fd, &made) != 0) {
        log_err("%s: fstat(%s) ERROR(%d): %s\n", fn, tmp, errno, strerror(errno));
        ok = false;
    }
    if (fclose(fp) != 0 && ok) {
        log_err("%s: close(%s) ERROR(%d): %s\n", fn, tmp, errno, strerror(errno));
        ok = false;
    }
    bool absent = false;
    if (ok && !path_is_free(fn, path, &absent)) ok = false;
    if (ok && put_in_place(tmp, path, absent) != 0) {
        log_err("%s: rename(%s, %s) ERROR(%d): %s\n", fn, tmp, path, errno, strerror(errno));
        ok = false;
    }
    if (!ok) {
        W_unlink(fn, tmp);
        return -1;
    }
    g_placed = {true, made.st_dev, made.st_ino};
    log_dbg("%s: [%s] refreshed from [%s]\n", fn, path, tmp);
    return 0;
}

int report_remove(const char *path) noexcept
{
    static constexpr const char *fn = "report_remove";
    lfx_assert(path);
    struct stat st;
    if (!g_placed.known || lstat(path, &st) != 0) return 0;
    if (!is_placed(st)) {
        log_warn("%s: [%s] is no longer the report this process wrote: left in place\n", fn,
                 path);
        return 0;
    }
    g_placed = {};
    return W_unlink(fn, path);
}
