#include "rtask.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cfg.h"
#include "rqs.h"
#include "supervise.h"
#include "support.h"

namespace {

std::string dump(const rtask &t, size_t count)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&text, &len);
    rta_json_dump(fp, &t, count);
    fclose(fp);
    std::string s(text, len);
    free(text);
    return s;
}

rtask sample_task()
{
    rtask t{};
    t.tag.num = RTA_TAG;
    strcpy(t.tid.sym8, "U0001");
    strcpy(t.hkey, "udp://a|udp://b");
    t.state.num = ST_RLY;
    t.in_url = const_cast<char *>("udp://a");
    t.out_url = const_cast<char *>("udp://b");
    t.kafd = t.infd = t.outfd = t.hshk_fd = t.altin.sockfd = -1;
    t.total_in = 2048;
    t.total_out = 1024;
    return t;
}

}  // namespace

TEST(rtask, keys_and_their_limits)
{
    char buf[MAX_RTASK_HKEY];
    ASSERT_EQ(rta_mk_key(buf, sizeof(buf), "UDP://239.1.1.1:5000", "UDP://10.0.0.1:6000",
                         "UDP://239.1.1.2:5000"),
              0);
    EXPECT_STREQ(buf, "udp://239.1.1.1:5000+udp://239.1.1.2:5000|udp://10.0.0.1:6000");
    ASSERT_EQ(rta_mk_key(buf, sizeof(buf), "UDP://239.1.1.1:5000", "UDP://10.0.0.1:6000", ""), 0);
    EXPECT_STREQ(buf, "udp://239.1.1.1:5000|udp://10.0.0.1:6000");
    // Endpoints in canonical form: every spelling makes one key; what is
    // no endpoint goes as written.
    const struct {
        const char *src, *dst, *key;
    } canon[] = {
        {"239.1.1.9:5052", "Rtp://[0:0::1]:06052", "udp://239.1.1.9:5052|udp://[::1]:6052"},
        {"udp://10.0.0.1@239.1.1.9:5052", "udp://127.1:1", "udp://10.0.0.1@239.1.1.9:5052|udp://127.0.0.1:1"},
        // An empty source is none; a source's port does not choose the stream.
        {"udp://@239.1.1.9:5052", "@h:1", "udp://239.1.1.9:5052|udp://h:1"},
        {"rtp://10.0.0.1:0500@239.1.1.9:5052", "h:1", "udp://10.0.0.1@239.1.1.9:5052|udp://h:1"},
        {"udp://[0::1]:7@[ff3e::9]:5052", "h:1", "udp://[::1]@[ff3e::9]:5052|udp://h:1"},
        // An IPv4-mapped address is its IPv4 one, wherever it stands.
        {"udp://[::ffff:10.0.0.1]@[::FFFF:239.1.1.9]:5052", "udp://[::ffff:7f00:2]:6052",
         "udp://10.0.0.1@239.1.1.9:5052|udp://127.0.0.2:6052"},
        {"HTTP://Origin.Example/a%20B?x=Y", "udp://h:1", "http://origin.example:80/a%20B?x=Y|udp://h:1"},
        {"UDP://127.0.0.1", "#OXA", "udp://127.0.0.1|#OXA"},
    };
    for (const auto &c : canon) {
        ASSERT_EQ(rta_mk_key(buf, sizeof(buf), c.src, c.dst, nullptr), 0);
        EXPECT_STREQ(buf, c.key);
    }
    ASSERT_EQ(rta_mk_key(buf, sizeof(buf), "client-7", nullptr, nullptr), 0);
    EXPECT_STREQ(buf, "client-7");

    {
        LogCapture log;
        EXPECT_EQ(rta_mk_key(buf, sizeof(buf), std::string(126, 'k').c_str(), nullptr, nullptr),
                  0);
        EXPECT_EQ(rta_mk_key(buf, sizeof(buf), std::string(127, 'k').c_str(), nullptr, nullptr),
                  -1);
        EXPECT_EQ(rta_mk_key(buf, sizeof(buf), "", nullptr, nullptr), -1);
        EXPECT_NE(log.text().find("need a bigger buffer: have/need=127/127"), std::string::npos);
    }
    EXPECT_DEATH(rta_mk_key(buf, sizeof(buf), "a", nullptr, "b"), "ASSERT at:");
}

// A client id is the label as it is; one with a byte that log lines must
// not carry raw comes escaped, and labels made one after another stay
// apart.
TEST(rtask, labels_escape_client_ids)
{
    rtask a = sample_task(), b = sample_task();
    EXPECT_STREQ(rta_label(&a), "U0001");
    a.has_cid = b.has_cid = true;
    strcpy(a.hkey, "plain id");
    EXPECT_EQ(rta_label(&a), a.hkey);
    strcpy(a.hkey, "r\x1b[31m\r\n\x7f\xc3\xa9\\");
    strcpy(b.hkey, "\tb");
    const char *la = rta_label(&a);
    const char *lb = rta_label(&b);
    EXPECT_STREQ(la, "r\\x1b[31m\\r\\n\\x7f\\xc3\\xa9\\\\");
    EXPECT_STREQ(lb, "\\tb");
    a.has_cid = false;
    EXPECT_STREQ(rta_label(&a), "U0001");
}

TEST(rtask, options_text_storage_and_meters)
{
    char buf[64];
    task_options o{};
    EXPECT_STREQ(rta_optstr(&o, buf, sizeof(buf)), "ttl=0;opkt=.0");
    o = task_options{8, 'a', 1316};
    EXPECT_STREQ(rta_optstr(&o, buf, sizeof(buf)), "ttl=8;opkt=a1316");

    g_cfg.max_pkts = 4;
    pkt_storage *s = nullptr;
    ASSERT_EQ(mk_pkt_storage(&s), 0);
    ASSERT_EQ(s->count, 16u);
    for (size_t i = 0; i < s->count; ++i) EXPECT_EQ(s->pkt[i].idx, int(i));
    EXPECT_EQ(rr_slots_avail(&s->rr), 16);
    free_pkt_storage(s);

    // Without a report path the meters are never made.
    kps_metric k{};
    EXPECT_EQ(init_kpsm(&k), 0);
    EXPECT_EQ(k.bc.bkt, nullptr);
    free_kpsm(&k);
}

TEST(rtask, report_line)
{
    g_cfg.trep_compat_dashes = false;
    rtask t = sample_task();
    EXPECT_EQ(dump(t, 0),
              " {\"tid\": \"U0001\", \"cid\": \"-\", \"key\": \"udp://a|udp://b\", \"online\": "
              "\"no\", \"keepAlive\": \"no\", \"uptime\": 0.00, \"downtime\": 0.00, \"inKb\": "
              "2.00, \"outKb\": 1.00, \"avgIkps\": 0.00, \"avgOkps\": 0.00, \"src\": \"udp://a\", "
              "\"dst\": \"udp://b\", \"err\": \"\", \"maxIDPLen\": 0, \"maxODPLen\": 0 }\n");

    // Online: uptime from the loop's clock; later lines begin with ", {".
    const timespec now{100, 0};
    rqs_test_set_now(&now);
    t.local_in = 1;
    t.tm.first_io_tm = timespec{98, 500000000};
    t.kafd = 7;
    t.iavg.vps = 2048;
    const std::string on = dump(t, 1);
    EXPECT_EQ(on.rfind(", {\"tid\"", 0), 0u);
    EXPECT_NE(on.find("\"online\": \"yes\", \"keepAlive\": \"yes\", \"uptime\": 1.50, "
                      "\"downtime\": 0.00"),
              std::string::npos);
    EXPECT_NE(on.find("\"avgIkps\": 2.00"), std::string::npos);

    // Down since a suspension: downtime, no uptime.
    t.tm.last_down_tm = timespec{90, 0};
    EXPECT_NE(dump(t, 1).find("\"online\": \"no\", \"keepAlive\": \"yes\", \"uptime\": 0.00, "
                              "\"downtime\": 10.00"),
              std::string::npos);

    // Dashed names, the alternate's members, and client text escaped.
    g_cfg.trep_compat_dashes = true;
    t.altin.sockfd = 9;
    t.altin.is_active = true;
    t.altin.in_url = const_cast<char *>("udp://c");
    t.has_cid = true;
    strcpy(t.hkey, "a\"b");
    const std::string d = dump(t, 1);
    EXPECT_NE(d.find("\"keep-alive\": \"yes\""), std::string::npos);
    EXPECT_NE(d.find("\"in-Kb\": 2.00, \"out-kb\": 1.00, \"avg-ikps\": 2.00, \"avg-okps\": 0.00, "
                     "\"using-alt-src\": \"yes\", \"altSrcPresent\": \"no\", \"src\": \"udp://c\""),
              std::string::npos);
    EXPECT_NE(d.find("\"cid\": \"a\\\"b\", \"key\": \"a\\\"b\""), std::string::npos);
    g_cfg.trep_compat_dashes = false;
    rqs_test_set_now(nullptr);
}

TEST(rtask, contexts_that_are_no_task_abort)
{
    rtask t = sample_task();
    opx_setup(&t);
    EXPECT_EQ(rta_check_tags(&t.reader), 0);
    EXPECT_EQ(t.reader.op, OP_READ);
    EXPECT_EQ(t.kar.op, OP_KAR);
    EXPECT_FALSE(t.reader.is_active);
    EXPECT_DEATH(rta_check_tags(&t), "non-ctx tag");
    t.tag.num = 0;
    EXPECT_DEATH(rta_check_tags(&t.reader), "non-task tag");
}

// The report reads a meter as of its own time: a source that stopped
// reads less as its silence grows and 0 once the whole window is silent;
// a suspension empties the meter at once.
TEST(rtask, report_rates_follow_a_silent_source_down)
{
    const tavel_cfg saved = g_cfg;
    strcpy(g_cfg.trep_file, "/tmp/r.json");
    g_cfg.abkt = {10, 100, 200};
    rtask t = sample_task();
    ASSERT_EQ(init_kpsm(&t.iavg), 0);
    ASSERT_EQ(init_kpsm(&t.oavg), 0);
    ASSERT_NE(t.iavg.bc.bkt, nullptr);

    // 1 KiB every 100 ms for a second: 10 KiB/s in and out.
    timespec now{200, 0};
    for (int i = 0; i < 10; ++i) {
        now.tv_nsec = i * 100000000L + 50000000L;
        rqs_test_set_now(&now);
        add_kpsm("U0001", &t.iavg, 1024);
        add_kpsm("U0001", &t.oavg, 1024);
    }
    const double fed = read_kpsm(&t.iavg);
    EXPECT_GT(fed, 9.0 * 1024);
    EXPECT_DOUBLE_EQ(read_kpsm(&t.oavg), fed);
    const double updated = t.iavg.vps;

    // The report's figure after a silence of ms past the last addition.
    const auto avgi_after = [&](long ms) {
        const long at = 950 + ms;
        const timespec later{200 + at / 1000, (at % 1000) * 1000000L};
        rqs_test_set_now(&later);
        const std::string line = dump(t, 0);
        const size_t p = line.find("\"avgIkps\": ");
        EXPECT_NE(p, std::string::npos) << line;
        EXPECT_EQ(t.iavg.vps, updated);  // reading does not update the meter
        return p == std::string::npos ? -1.0 : atof(line.c_str() + p + 11);
    };
    const double soon = avgi_after(40), half = avgi_after(550);
    EXPECT_GT(soon, 5.0);
    EXPECT_GT(half, 0.0);
    EXPECT_LT(half, soon);
    EXPECT_EQ(avgi_after(1100), 0.0);
    EXPECT_EQ(avgi_after(30000), 0.0);
    EXPECT_NE(dump(t, 0).find("\"avgIkps\": 0.00, \"avgOkps\": 0.00"), std::string::npos);

    // Fed again, then suspended: 0 at once, and a fresh start afterwards.
    rqs_test_set_now(&now);
    add_kpsm("U0001", &t.iavg, 1024);
    EXPECT_GT(read_kpsm(&t.iavg), 0.0);
    reset_kpsm(&t.iavg);
    EXPECT_EQ(read_kpsm(&t.iavg), 0.0);
    EXPECT_EQ(t.iavg.vps, 0.0);
    now.tv_nsec += 1000000;
    rqs_test_set_now(&now);
    add_kpsm("U0001", &t.iavg, 1024);
    EXPECT_DOUBLE_EQ(read_kpsm(&t.iavg), 10240.0);
    EXPECT_DOUBLE_EQ(t.iavg.vps, 10240.0);

    free_kpsm(&t.iavg);
    free_kpsm(&t.oavg);
    rqs_test_set_now(nullptr);
    g_cfg = saved;
}
