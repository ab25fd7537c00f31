/*
 * Per-task helpers for redirection tasks: a printable label and a lookup key for each task, the
 * event-loop registrations of its descriptors, the memory mapping that holds its datagram slots,
 * its rate meters, its error text and its JSON status entry. Each registration is an op_ctx record
 * inside the task, stamped by opx_setup with OPX_TAG, an op code and the task pointer. The ensure
 * and drop pairs register and unregister a descriptor through rqs and keep is_active in step.
 * rta_check_tags vets a context handed back by the loop before it is used. A storage from
 * mk_pkt_storage goes back only through free_pkt_storage, which recomputes the mapping's size from
 * the stored count.
 */
#include "rtask.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfg.h"
#include "log.h"
#include "rqs.h"
#include "syswrap.h"
#include "timeop.h"
#include "txtesc.h"
#include "uri.h"
#include "uricanon.h"

LOG_MODULE(LM_DEFAULT);

namespace {

// The text of a 4-byte tag, terminated.
struct tag_text {
    // Four tag bytes plus a terminator.
    char s[5];
    explicit tag_text(uint32_t num)
    {
        // The bytes are copied in memory order, so the text shows the tag as it lies in the host's
        // byte order.
        memcpy(s, &num, 4);
        s[4] = '\0';
    }
};

// Logs the record's tag, op and owner beside the expected op, then ends the process.
[[noreturn]] void bad_record(const char *fn, const rtask *t, const op_ctx &rec, int op)
{
    log_panic("%s: [%s] (%p) registration record tag=0x%04x op=%d/%d data=%p\n", fn,
              rta_label(t), static_cast<const void *>(t), rec.tag.num, rec.op, op, rec.data);
    lfx_abort();
}

void check_record(const char *fn, const rtask *t, const op_ctx &rec, int op)
{
    // A record passes only when its tag, op and owner all match; a reader record whose op is not
    // OP_READ, or whose data points at another task, aborts.
    if (rec.tag.num != OPX_TAG || rec.op != op || rec.data != t) bad_record(fn, t, rec, op);
}

// Registers fd for reading or writing with rec as its context.
int add_registration(const char *fn, int fd, op_ctx &rec, bool is_read)
{
    const int rc = is_read ? rqs_add_reader(fd, &rec) : rqs_add_writer(fd, &rec);
    if (rc != 0) return rc;
    // is_active is set only after rqs accepted the descriptor, so a failed add leaves the record
    // inactive and the next ensure call tries again.
    rec.is_active = true;
    if (is_read)
        log_dbg("%s: fd%d read-added\n", fn, fd);
    else
        log_dbg("%s: fd%d write-added\n", fn, fd);
    return 0;
}

int drop_registration(const char *fn, int fd, op_ctx &rec, bool is_read)
{
    // Exactly one of the read and write sides is removed, chosen by is_read.
    const int rc = rqs_rm_fd(fd, is_read, !is_read);
    if (rc != 0) return rc;
    // Cleared only when rqs removed the descriptor; on failure the record still counts as
    // registered.
    rec.is_active = false;
    if (is_read)
        log_dbg("%s: fd%d read-dropped\n", fn, fd);
    else
        log_dbg("%s: fd%d write-dropped\n", fn, fd);
    return 0;
}

int skip(const char *fn)
{
    log_dbg("%s: SKIP\n", fn);
    // Returning 0 makes an ensure call on an active registration a success.
    return 0;
}

void set_record(op_ctx &rec, int op, rtask *t)
{
    // The whole record is reset first, which also sets is_active to false.
    rec = op_ctx{};
    rec.tag.num = OPX_TAG;
    rec.op = op;
    rec.data = t;
}

// A zero timespec is the unset value of every timer here.
bool is_set(const struct timespec &t) { return t.tv_sec != 0 || t.tv_nsec != 0; }

// A text value of the report, in double quotes.  Texts that clients name
// (URLs, client ids) could otherwise end the string early and break the
// whole report: quotes, backslashes and control characters are escaped.
void json_text(FILE *fp, const char *s)
{
    fputc('"', fp);
    // A null text is written as an empty string.
    for (const char *c = s ? s : ""; *c; ++c) {
        const auto u = static_cast<unsigned char>(*c);
        if (u == '"' || u == '\\')
            fprintf(fp, "\\%c", u);
        else if (u < 0x20 || u >= 0x7f)
            // Bytes beyond ASCII need not be UTF-8 here; escaped, the
            // report stays valid JSON whatever a client sent.
            fprintf(fp, "\\u%04x", u);
        else
            fputc(u, fp);
    }
    fputc('"', fp);
}

// Member names of the report that have a dashed form.
struct report_names {
    const char *kalv, *inkb, *oukb, *avgi, *avgo, *uasr;
};
// Index 0 holds the camel-case names and index 1 the dashed ones; rta_json_dump picks by
// trep_compat_dashes.
constexpr report_names REPORT_NAMES[2] = {
    {"keepAlive", "inKb", "outKb", "avgIkps", "avgOkps", "usingAltSrc"},
    {"keep-alive", "in-Kb", "out-kb", "avg-ikps", "avg-okps", "using-alt-src"},
};
// This member has the same name in both forms.
constexpr const char ASRP[] = "altSrcPresent";
// The alternate counts as present when it was read within this time.
constexpr long ALT_PRESENT_MS = 300;

}  // namespace

// --- labels, states, keys ------------------------------------------------------------

const char *rta_label(const rtask *t) noexcept
{
    // A task without a client id is labelled by its tid.
    if (!t->has_cid) return t->tid.sym8;
    bool plain = true;
    // The client id goes out as it is only when every byte is printable ASCII other than a
    // backslash.
    for (const char *p = t->hkey; *p && plain; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        plain = c >= 0x20 && c < 0x7f && c != '\\';
    }
    if (plain) return t->hkey;
    // Escaped labels rotate through RTA_LABEL_BUFS static buffers, so one log line may hold that
    // many labels, and each stays valid until that many more are escaped.
    static char bufs[RTA_LABEL_BUFS][ESC_TEXT_ROOM];
    static int next = 0;
    char *buf = bufs[next];
    next = (next + 1) % RTA_LABEL_BUFS;
    // At most sizeof(hkey) bytes of the id are read, so an unterminated id stays in bounds.
    return esc_text(t->hkey, sizeof(t->hkey), buf, ESC_TEXT_ROOM);
}

void rta_set_state(rtask *t, uint32_t st) noexcept
{
    // Old and new states are logged as tag texts before the change.
    log_dbg("%s: (%s) [%s]->[%s]\n", "rta_set_state", rta_label(t), tag_text(t->state.num).s,
            tag_text(st).s);
    t->state.num = st;
}

int rta_mk_key(char *buf, size_t len, const char *src, const char *dst, const char *alt) noexcept
{
    lfx_assert(buf && len >= 2 && src);
    // An empty alternate counts as none.
    if (alt && !*alt) alt = nullptr;
    // Endpoints go in canonical form, so that every spelling of one source
    // and destination (a request's, the task list's, the agent's) meets
    // the one task; a client id, and a text that is no endpoint URL, go as
    // written.
    char csrc[URI_CANON_MAX], cdst[URI_CANON_MAX], calt[URI_CANON_MAX];
    // Without dst the text is a client id and stays as written; a URL that uri_canon refuses also
    // stays as written.
    if (dst) {
        if (uri_canon(src, csrc, sizeof csrc) == 0) src = csrc;
        if (uri_canon(dst, cdst, sizeof cdst) == 0) dst = cdst;
        if (alt && uri_canon(alt, calt, sizeof calt) == 0) alt = calt;
    }
    int n;
    if (alt) {
        lfx_assert(dst != nullptr);
        // Keys take the form src+alt|dst, src|dst or src alone.
        n = snprintf(buf, len - 1, "%s+%s|%s", src, alt, dst);
    } else if (dst) {
        n = snprintf(buf, len - 1, "%s|%s", src, dst);
    } else {
        n = snprintf(buf, len - 1, "%s", src);
    }
    // snprintf gets len - 1, so at most len - 2 characters fit: with len 8, a 6-character key
    // passes and a 7-character one fails; an empty key fails too.
    if (n < 1 || size_t(n) > len - 2) {
        log_err("%s: need a bigger buffer: have/need=%lu/%d\n", "rta_mk_key",
                (unsigned long)(len - 1), n);
        return -1;
    }
    return 0;
}

// Only a socket above 0 marks an alternate input.
bool has_altinput(const rtask *t) noexcept { return t->altin.sockfd > 0; }

bool is_dgram_kind(int kind) noexcept { return kind == URI_UDP || kind == URI_RTP; }

bool is_dgram_url(const char *url) noexcept
{
    if (!url) return false;
    char scheme[URI_SCHEME_MAX];
    // Only the scheme is asked for; the kind uri_extract returns decides the answer.
    return is_dgram_kind(uri_extract(url, scheme, nullptr, nullptr, nullptr));
}

// --- event-loop registrations ------------------------------------------------------

int rta_ensure_keepalive(rtask *t) noexcept
{
    static constexpr const char *fn = "rta_ensure_keepalive";
    // Registers the keep-alive descriptor for reading once; kafd must be open.
    lfx_assert(t->kafd >= 0);
    if (t->kar.is_active) return skip(fn);
    const int rc = rqs_add_reader(t->kafd, &t->kar);
    if (rc != 0) {
        log_err("%s: [%s] (%p) failed to add ka-reader fd%d\n", fn, rta_label(t),
                static_cast<void *>(t), t->kafd);
        return rc;
    }
    t->kar.is_active = true;
    log_dbg("%s: set for fd%d\n", fn, t->kafd);
    return 0;
}

int rta_drop_keepalive(rtask *t) noexcept
{
    static constexpr const char *fn = "rta_drop_keepalive";
    // Dropping an inactive registration succeeds without touching rqs, so teardown may call every
    // drop.
    if (!t->kar.is_active) return 0;
    check_record(fn, t, t->kar, OP_KAR);
    const int rc = drop_registration(fn, t->kafd, t->kar, true);
    if (rc != 0)
        log_err("%s: [%s] (%p) failed to drop ka-reader fd%d\n", fn, rta_label(t),
                static_cast<void *>(t), t->kafd);
    return rc;
}

int rta_ensure_reads(rtask *t) noexcept
{
    static constexpr const char *fn = "rta_ensure_reads";
    // The record is checked before is_active, so a damaged record aborts whether or not it is
    // registered.
    check_record(fn, t, t->reader, OP_READ);
    if (t->reader.is_active) return skip(fn);
    const int rc = add_registration(fn, t->infd, t->reader, true);
    if (rc != 0)
        log_err("%s: [%s] (%p) failed to add reader fd%d\n", fn, rta_label(t),
                static_cast<void *>(t), t->infd);
    return rc;
}

int rta_ensure_altrd(rtask *t) noexcept
{
    static constexpr const char *fn = "rta_ensure_altrd";
    // Nothing to do without an alternate input or when it is already read; the debug line says
    // which.
    if (!has_altinput(t) || t->altin.reader.is_active) {
        log_dbg("%s: SKIP [%s,%s]\n", fn, has_altinput(t) ? "has-alt" : "no-alt",
                t->altin.reader.is_active ? "alt-on" : "alt-off");
        return 0;
    }
    check_record(fn, t, t->altin.reader, OP_ARD);
    const int rc = add_registration(fn, t->altin.sockfd, t->altin.reader, true);
    if (rc != 0)
        log_err("%s: [%s] (%p) failed to add reader fd%d\n", fn, rta_label(t),
                static_cast<void *>(t), t->altin.sockfd);
    return rc;
}

int rta_ensure_writes(rtask *t) noexcept
{
    static constexpr const char *fn = "rta_ensure_writes";
    check_record(fn, t, t->writer, OP_WRITE);
    if (t->writer.is_active) return skip(fn);
    const int rc = add_registration(fn, t->outfd, t->writer, false);
    if (rc != 0)
        log_err("%s: [%s] (%p) failed to add writer fd%d\n", fn, rta_label(t),
                static_cast<void *>(t), t->outfd);
    return rc;
}

int rta_ensure_hsr(rtask *t) noexcept
{
    static constexpr const char *fn = "rta_ensure_hsr";
    check_record(fn, t, t->hsr, OP_HSR);
    if (t->hsr.is_active) return skip(fn);
    const int rc = add_registration(fn, t->hshk_fd, t->hsr, true);
    if (rc != 0)
        log_err("%s: [%s] (%p) failed to add handshake-reader fd%d\n", fn, rta_label(t),
                static_cast<void *>(t), t->hshk_fd);
    return rc;
}

int rta_ensure_hsw(rtask *t) noexcept
{
    static constexpr const char *fn = "rta_ensure_hsw";
    check_record(fn, t, t->hsw, OP_HSW);
    if (t->hsw.is_active) return skip(fn);
    const int rc = add_registration(fn, t->hshk_fd, t->hsw, false);
    if (rc != 0)
        log_err("%s: [%s] (%p) failed to add handshake-writer fd%d\n", fn, rta_label(t),
                static_cast<void *>(t), t->hshk_fd);
    return rc;
}

int rta_drop_reader(rtask *t) noexcept
{
    static constexpr const char *fn = "rta_drop_reader";
    if (!t->reader.is_active) return 0;
    check_record(fn, t, t->reader, OP_READ);
    const int rc = drop_registration(fn, t->infd, t->reader, true);
    if (rc != 0)
        log_err("%s: [%s] (%p) failed to drop reader fd%d\n", fn, rta_label(t),
                static_cast<void *>(t), t->infd);
    return rc;
}

int rta_drop_altrd(rtask *t) noexcept
{
    static constexpr const char *fn = "rta_drop_altrd";
    if (!has_altinput(t)) {
        log_dbg("%s: SKIP on task=%p\n", fn, static_cast<void *>(t));
        return 0;
    }
    if (!t->altin.reader.is_active) return 0;
    check_record(fn, t, t->altin.reader, OP_ARD);
    // Only the read side of the alternate socket is removed.
    const int rc = rqs_rm_fd(t->altin.sockfd, true, false);
    if (rc != 0) {
        log_err("%s: [%s] (%p) failed to drop reader fd%d\n", fn, rta_label(t),
                static_cast<void *>(t), t->altin.sockfd);
        return rc;
    }
    t->altin.reader.is_active = false;
    log_dbg("%s: (ALT) fd%d read-dropped\n", fn, t->altin.sockfd);
    return 0;
}

int rta_drop_writer(rtask *t) noexcept
{
    static constexpr const char *fn = "rta_drop_writer";
    if (!t->writer.is_active) return 0;
    check_record(fn, t, t->writer, OP_WRITE);
    const int rc = drop_registration(fn, t->outfd, t->writer, false);
    if (rc != 0)
        log_err("%s: [%s] (%p) failed to drop writer fd%d\n", fn, rta_label(t),
                static_cast<void *>(t), t->outfd);
    return rc;
}

int rta_drop_hsr(rtask *t) noexcept
{
    static constexpr const char *fn = "rta_drop_hsr";
    if (!t->hsr.is_active) return 0;
    check_record(fn, t, t->hsr, OP_HSR);
    const int rc = drop_registration(fn, t->hshk_fd, t->hsr, true);
    if (rc != 0)
        log_err("%s: [%s] (%p) failed to drop handshake-reader fd%d\n", fn, rta_label(t),
                static_cast<void *>(t), t->hshk_fd);
    return rc;
}

int rta_drop_hsw(rtask *t) noexcept
{
    static constexpr const char *fn = "rta_drop_hsw";
    if (!t->hsw.is_active) return 0;
    check_record(fn, t, t->hsw, OP_HSW);
    const int rc = drop_registration(fn, t->hshk_fd, t->hsw, false);
    if (rc != 0) log_err("%s: failed to drop writer fd%d\n", fn, t->hshk_fd);
    return rc;
}

void opx_setup(rtask *t) noexcept
{
    // These four records are rewritten, so their is_active flags become false.
    set_record(t->hsr, OP_HSR, t);
    set_record(t->hsw, OP_HSW, t);
    set_record(t->reader, OP_READ, t);
    set_record(t->writer, OP_WRITE, t);
    // The keep-alive link stays registered while the task is suspended; its
    // record must keep saying so, or the link would be registered twice.
    const bool ka_on = t->kafd >= 0 && t->kar.is_active;
    set_record(t->kar, OP_KAR, t);
    t->kar.is_active = ka_on;
    // The alternate reader's record is stamped only when an alternate URL is set; otherwise it is
    // left as it was.
    if (t->altin.in_url && t->altin.in_url[0]) set_record(t->altin.reader, OP_ARD, t);
}

int rta_check_tags(const void *ctx) noexcept
{
    static constexpr const char *fn = "rta_check_tags";
    const auto *c = static_cast<const op_ctx *>(ctx);
    // The context must be a record and its data a task; either failure aborts, so 0 is the only
    // return.
    if (!c || c->tag.num != OPX_TAG) {
        const uint32_t num = c ? c->tag.num : 0;
        log_panic("%s: got non-ctx tag: 0x%04x [%s] for (%p)\n", fn, num, tag_text(num).s, ctx);
        lfx_abort();
    }
    const auto *t = static_cast<const rtask *>(c->data);
    if (!t || t->tag.num != RTA_TAG) {
        const uint32_t num = t ? t->tag.num : 0;
        log_panic("%s: got non-task tag: 0x%04x [%s] for (%p)\n", fn, num, tag_text(num).s,
                  c->data);
        lfx_abort();
    }
    return 0;
}

// --- datagram storage ----------------------------------------------------------------

namespace {

// One mapping holds a storage: its record, the receive headers and vectors,
// then the slots.
struct pkt_storage_layout {
    size_t hdr_off, iov_off, pkt_off, bytes;
    explicit pkt_storage_layout(size_t count) noexcept
    {
        hdr_off = align_up(sizeof(pkt_storage), alignof(mmsghdr));
        // Headers and vectors come in twice the slot count, each block starting at its type's
        // alignment.
        iov_off = align_up(hdr_off + 2 * count * sizeof(mmsghdr), alignof(iovec));
        pkt_off = align_up(iov_off + 2 * count * sizeof(iovec), alignof(data_pkt));
        bytes = pkt_off + count * sizeof(data_pkt);
    }
    // Rounds n up to a multiple of a: align_up(13, 8) = (13 + 7) / 8 * 8 = 16.
    static size_t align_up(size_t n, size_t a) noexcept { return (n + a - 1) / a * a; }
};

}  // namespace

int mk_pkt_storage(pkt_storage **stg) noexcept
{
    static constexpr const char *fn = "mk_pkt_storage";
    lfx_assert(stg);
    // A max_pkts of zero or less falls back to DFLT_PKT_SLOTS.
    const size_t count =
        g_cfg.max_pkts > 0 ? PKT_SLOTS_PER_BATCH * size_t(g_cfg.max_pkts) : DFLT_PKT_SLOTS;
    // A storage is large (4 x max_pkts slots of about 5 KB: 1.3 MB at
    // max_pkts 64) and lives as long as its task.  From the heap, a peak of
    // tasks would leave that memory with the process for good; a mapping
    // of its own goes back to the system when the task ends.
    const pkt_storage_layout lay(count);
    // An anonymous private mapping starts zero-filled.
    void *map = mmap(nullptr, lay.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        log_err("%s: mmap(%zu) ERROR(%d): %s\n", fn, lay.bytes, errno, strerror(errno));
        return ENOMEM;
    }
    auto *base = static_cast<uint8_t *>(map);
    // The storage record is built in place at the mapping's start, so its address is the mapping's
    // address, which free_pkt_storage unmaps.
    auto *s = new (base) pkt_storage{};
    s->rx_hdr = reinterpret_cast<mmsghdr *>(base + lay.hdr_off);
    s->rx_iov = reinterpret_cast<iovec *>(base + lay.iov_off);
    s->pkt = reinterpret_cast<data_pkt *>(base + lay.pkt_off);
    s->count = count;
    for (size_t i = 0; i < count; ++i) s->pkt[i].idx = int(i);
    for (size_t j = 0; j < 2 * count; ++j) {
        // Entry j receives into slot j % count: with count 4, entries 1 and 5 both use slot 1.
        s->rx_iov[j] = {s->pkt[j % count].data, PKT_LEN};
        s->rx_hdr[j].msg_hdr.msg_iov = &s->rx_iov[j];
        s->rx_hdr[j].msg_hdr.msg_iovlen = 1;
    }
    s->rx_len = PKT_LEN;
    rring_setup(&s->rr, count);
    log_dbg("%s: [%p]\n", fn, static_cast<void *>(s));
    *stg = s;
    return 0;
}

void free_pkt_storage(pkt_storage *stg) noexcept
{
    if (!stg) return;
    log_dbg("%s: [%p]\n", "free_pkt_storage", static_cast<void *>(stg));
    // The size is recomputed from count, so count must keep the value the storage was made with; a
    // failed munmap aborts.
    const pkt_storage_layout lay(stg->count);
    if (munmap(stg, lay.bytes) != 0) {
        log_err("%s: munmap(%p, %zu) ERROR(%d): %s\n", "free_pkt_storage",
                static_cast<void *>(stg), lay.bytes, errno, strerror(errno));
        lfx_abort();
    }
}

// --- rate meters -------------------------------------------------------------------

int init_kpsm(kps_metric *k) noexcept
{
    // With no report file configured nothing is set up and 0 is returned.
    if (!g_cfg.trep_file[0]) return 0;
    *k = kps_metric{};
    const int rc = bcounter_init(&k->bc, g_cfg.abkt.count, long(g_cfg.abkt.ms));
    if (rc != 0)
        log_err("%s: failed for bkt count/ms=%zu/%zu\n", "init_kpsm", g_cfg.abkt.count,
                g_cfg.abkt.ms);
    return rc;
}

void free_kpsm(kps_metric *k) noexcept
{
    if (k->bc.bkt) bcounter_discard(&k->bc);
}

void reset_kpsm(kps_metric *k) noexcept
{
    // The first addition after this is due at once and moves the counter.
    k->vps = 0;
    k->last_tm = timespec{};
    if (k->bc.bkt) bcounter_clear(&k->bc);
}

double read_kpsm(const kps_metric *k) noexcept
{
    // A meter without buckets reads as its vps field.
    if (!k->bc.bkt) return k->vps;
    double vps = 0;
    // The bucket counter's current per-second rate.
    bcounter_persec_now(&k->bc, &vps, nullptr);
    return vps;
}

// --- errors and report values ------------------------------------------------------

void rta_set_error(rtask *t, const char *str, int err) noexcept
{
    // The old text is freed and replaced by a copy of str.
    free(t->errstr);
    t->errstr = str ? strdup(str) : nullptr;
    t->err = err;
    // Clearing text and code together also zeroes the packet statistics.
    if (!str && err == 0) t->pks = pktstats{};
}

char *rta_optstr(const task_options *to, char *buf, size_t buflen) noexcept
{
    // ttl 4, no alignment and 1316 give "ttl=4;opkt=.1316"; a zero dalign shows as a dot, and the
    // text is cut to buflen.
    snprintf(buf, buflen, "ttl=%d;opkt=%c%zu", to->ttl, to->dalign ? to->dalign : '.',
             to->max_outpkt);
    return buf;
}

char *task_addr_text(task_addrs *a, int slot) noexcept
{
    switch (slot) {
    case AS_IN: return a->in;
    case AS_IN_SSM: return a->in_ssm;
    case AS_ALT: return a->alt;
    case AS_ALT_SSM: return a->alt_ssm;
    case AS_DST: return a->dst;
    case AS_HSHK: return a->hshk;
    // Any other slot fails the assertion; the null after it is returned only if the assertion
    // returns.
    default: lfx_assert(!"known address slot"); return nullptr;
    }
}

bool is_task_online(const rtask *t) noexcept
{
    // Online means a positive local input, no recorded down time, and the relaying state.
    return t->local_in > 0 && !is_set(t->tm.last_down_tm) && t->state.num == ST_RLY;
}

double rta_xtime(const rtask *t, bool is_uptime) noexcept
{
    // Uptime counts from the first I/O, downtime from the last down; an unset reference gives 0.
    const struct timespec &ref = is_uptime ? t->tm.first_io_tm : t->tm.last_down_tm;
    if (!is_set(ref)) return 0;
    // Milliseconds to seconds: 2500 ms gives 2.50.
    return double(diff_ms(rqs_now_ref(), &ref)) / 1000;
}

void rta_json_dump(FILE *fp, const rtask *t, size_t count) noexcept
{
    const report_names &nm = REPORT_NAMES[g_cfg.trep_compat_dashes ? 1 : 0];
    const bool online = is_task_online(t);
    // The first entry (count 0) opens with a space and each later one with a comma, so the entries
    // join into one list.
    fputs(count == 0 ? " {" : ", {", fp);
    fputs("\"tid\": ", fp);
    json_text(fp, t->tid.sym8);
    fputs(", \"cid\": ", fp);
    // A task without a client id shows "-".
    json_text(fp, t->has_cid ? t->hkey : "-");
    fputs(", \"key\": ", fp);
    json_text(fp, t->hkey);
    fprintf(fp, ", \"online\": \"%s\", \"%s\": \"%s\"", online ? "yes" : "no", nm.kalv,
            t->kafd >= 0 ? "yes" : "no");
    // Only one of uptime and downtime is measured; the other shows 0.
    fprintf(fp, ", \"uptime\": %.02f, \"downtime\": %.02f", online ? rta_xtime(t, true) : 0.0,
            online ? 0.0 : rta_xtime(t, false));
    // Totals in bytes and rates are divided by 1024: 2048 bytes show as 2.00.
    fprintf(fp, ", \"%s\": %.02f, \"%s\": %.02f, \"%s\": %.02f, \"%s\": %.02f", nm.inkb,
            double(t->total_in) / 1024, nm.oukb, double(t->total_out) / 1024, nm.avgi,
            read_kpsm(&t->iavg) / 1024, nm.avgo, read_kpsm(&t->oavg) / 1024);
    if (has_altinput(t)) {
        const src_timers &at = t->altin.tm;
        const struct timespec now = rqs_now();
        // Present means read at least once, last read at least 1 ms after its first I/O, and not
        // more than ALT_PRESENT_MS ago: first I/O at 0, last read at 500 ms, now 700 ms gives yes;
        // now 900 ms gives no.
        const bool present = is_set(at.last_read_tm) &&
                             diff_ms(&at.last_read_tm, &at.first_io_tm) >= 1 &&
                             diff_ms(&now, &at.last_read_tm) <= ALT_PRESENT_MS;
        fprintf(fp, ", \"%s\": \"%s\", \"%s\": \"%s\"", nm.uasr, t->altin.is_active ? "yes" : "no",
                ASRP, present ? "yes" : "no");
    }
    fputs(", \"src\": ", fp);
    // While the alternate input is in use, src shows its URL.
    json_text(fp, t->altin.is_active ? t->altin.in_url : t->in_url);
    fputs(", \"dst\": ", fp);
    json_text(fp, t->out_url);
    fputs(", \"err\": ", fp);
    json_text(fp, t->errstr);
    // The largest packet lengths seen, reset when rta_set_error clears the error.
    fprintf(fp, ", \"maxIDPLen\": %zd, \"maxODPLen\": %zd }\n", t->pks.max_ipktlen,
            t->pks.max_opktlen);
}
