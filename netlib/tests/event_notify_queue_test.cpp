#include "event_notify_queue.h"

#include "dr_log.h"
#include "rpc_call.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

event_notify_data item(int time, uint32_t type = 0) {
    event_notify_data d{};
    d.time = time;
    d.type = type;
    return d;
}

// Times left in the queue, head first ("E" marks an emergency call); drains the queue.
std::string drain(CEventNotifyQueue& q) {
    std::string s;
    while (CEventNotifyItem* n = q.Get()) {
        s += (s.empty() ? "" : " ") + std::to_string(n->data.time) + (n->data.IsEmergency() ? "E" : "");
        delete n;
    }
    return s;
}

TEST(EventNotifyQueue, PlainBoundKeepsTheNewest) {
    CEventNotifyQueue q(4);
    EXPECT_EQ(nullptr, q.Get());
    EXPECT_EQ(0, q.Count());
    for (int t = 1; t <= 4; t++) {
        event_notify_data d = item(t);
        q.AddTail(d);
    }
    // The fourth add reaches the maximum: the oldest goes, one less than the maximum remains.
    EXPECT_EQ(3, q.Count());
    // An item put back at the head of a full queue is the one that is dropped.
    event_notify_data back = item(9);
    q.AddHead(back);
    EXPECT_EQ("2 3 4", drain(q));
}

TEST(EventNotifyQueue, EmergencyOrderAndBound) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, bool>> adds;  // time, emergency
        int max;
        const char* expect;
    } cases[] = {
        {"emergency goes ahead of ordinary items", {{1, false}, {2, false}, {3, false}, {4, true}}, 10, "4E 1 2 3"},
        {"emergency items keep their own order", {{1, false}, {2, false}, {3, false}, {4, true}, {5, true}}, 10,
         "4E 5E 1 2 3"},
        {"full: the oldest ordinary item behind an emergency goes", {{1, false}, {2, false}, {3, true}}, 3, "3E 2"},
        // Two leading emergency calls: still an ordinary item is dropped, never an emergency.
        {"full with two leading emergencies", {{1, false}, {2, false}, {3, true}, {4, true}}, 4, "3E 4E 2"},
        {"only emergencies: the oldest is dropped", {{1, true}, {2, true}, {3, true}}, 3, "2E 3E"},
    };
    for (const Case& c : cases) {
        CEmergencyNotifyQueue q(c.max);
        for (auto& a : c.adds) {
            event_notify_data d = item(a.first, a.second ? NOTIFY_TYPE_ECALL : 0);
            q.AddTail(d);
        }
        EXPECT_EQ(c.expect, drain(q)) << c.name;
    }
}

TEST(EventNotifyQueue, EmergencyAfterGetLinksBehindNewHead) {
    CEmergencyNotifyQueue q(10);
    for (int t = 1; t <= 3; t++) {
        event_notify_data d = item(t);
        q.AddTail(d);
    }
    delete q.Get();
    event_notify_data e = item(7, NOTIFY_TYPE_ECALL | NOTIFY_TYPE_BCALL);
    q.AddTail(e);
    EXPECT_EQ("7E 2 3", drain(q));
    EXPECT_TRUE(e.IsBCall());
}

// A notice put back after a failed send goes to the head of its own kind: an e-call queued while
// an ordinary notice was being sent still goes next, and a put-back e-call goes first.
TEST(EventNotifyQueue, PutBackKeepsEmergenciesFirst) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, bool>> queued;  // time, emergency: what stands after the take
        std::pair<int, bool> back;
        const char* expect;
    } cases[] = {
        {"ordinary back behind an e-call queued meanwhile", {{5, true}, {2, false}}, {1, false}, "5E 1 2"},
        {"ordinary back behind two e-calls", {{5, true}, {6, true}}, {1, false}, "5E 6E 1"},
        {"ordinary back into a queue of ordinary items", {{2, false}}, {1, false}, "1 2"},
        {"e-call back ahead of everything", {{5, true}, {2, false}}, {1, true}, "1E 5E 2"},
    };
    for (const Case& c : cases) {
        CEmergencyNotifyQueue q(10);
        for (auto& a : c.queued) {
            event_notify_data d = item(a.first, a.second ? NOTIFY_TYPE_ECALL : 0);
            q.AddTail(d);
        }
        event_notify_data back = item(c.back.first, c.back.second ? NOTIFY_TYPE_ECALL : 0);
        q.AddHead(back);
        EXPECT_EQ(c.expect, drain(q)) << c.name;
    }
}

// Dropping the ordinary notices keeps every e-call, in its order, in either kind of queue.
TEST(EventNotifyQueue, DropOrdinaryKeepsTheEmergencyCalls) {
    CEventNotifyQueue plain(10);
    CEmergencyNotifyQueue emergency(10);
    for (CEventNotifyQueue* q : std::vector<CEventNotifyQueue*>{&plain, &emergency}) {
        for (auto a :
             std::vector<std::pair<int, bool>>{{1, false}, {2, true}, {3, false}, {4, true}, {5, false}}) {
            event_notify_data d = item(a.first, a.second ? NOTIFY_TYPE_ECALL : 0);
            q->AddTail(d);
        }
        EXPECT_EQ(3, q->DropOrdinary());
        EXPECT_EQ(2, q->Count());
        EXPECT_EQ(0, q->DropOrdinary());
        event_notify_data d = item(6);
        q->AddTail(d);  // the list is whole after the drops
        EXPECT_EQ("2E 4E 6", drain(*q));
    }
}

// The rule for a notice whose call failed: each row is a run of failed calls (notice, status) and
// the verdicts they earn ("y" a step of other work owed, "d" dropped, "-" neither).
TEST(NoticeRefusals, OnlyTheServersThirdRefusalInARowDrops) {
    struct Call {
        int notice;
        int status;
    };
    const struct {
        const char* name;
        std::vector<Call> calls;
        const char* verdicts;
    } rows[] = {
        {"refused three times", {{1, 400}, {1, 400}, {1, 400}}, "y y yd"},
        {"the count starts over after a drop", {{1, 404}, {1, 404}, {1, 404}, {1, 404}}, "y y yd y"},
        {"a server in trouble keeps it", {{1, 503}, {1, 503}, {1, 503}, {1, 503}}, "y y y y"},
        {"link failures keep it", {{1, -1}, {1, -1}, {1, -1}}, "y y y"},
        {"our own stop's cut is no try", {{1, RPC_CUT}, {1, RPC_CUT}, {1, RPC_CUT}}, "- - -"},
        {"account, proxy and rate answers keep it", {{1, 401}, {1, 403}, {1, 407}, {1, 408}, {1, 429}, {1, 406}}, "y y y y y y"},
        {"another notice starts its own count", {{1, 400}, {1, 400}, {2, 400}, {1, 400}}, "y y y y"},
        {"other failures between refusals do not reset the count", {{1, 400}, {1, 503}, {1, 400}, {1, 400}}, "y y y yd"},
    };
    for (const auto& row : rows) {
        CNoticeRefusals refusals;
        std::string got;
        for (const Call& c : row.calls) {
            const CNoticeRefusals::Verdict v = refusals.Failed(item(c.notice), c.status, "notice");
            got += std::string(got.empty() ? "" : " ") + (v.yield ? "y" : "") + (v.drop ? "d" : "") +
                   (!v.yield && !v.drop ? "-" : "");
        }
        EXPECT_EQ(row.verdicts, got) << row.name;
    }
    // A notice that went through clears the count; the drop is logged naming the notice.
    CNoticeRefusals refusals;
    refusals.Failed(item(7, 0x20), 400, "notice");
    refusals.Failed(item(7, 0x20), 400, "notice");
    refusals.Clear();
    EXPECT_FALSE(refusals.Failed(item(7, 0x20), 400, "notice").drop);
    CLogCapture logs;
    EXPECT_FALSE(refusals.Failed(item(7, 0x20), 400, "alive notice").drop);
    EXPECT_TRUE(refusals.Failed(item(7, 0x20), 400, "alive notice").drop);
    EXPECT_TRUE(logs.Contains("alive notice (type 20, time 7) refused 3 times by the server (400): dropped"))
        << logs.Text();
}

// A producer and a consumer at once (run under ThreadSanitizer in CI): nothing lost or doubled.
TEST(EventNotifyQueue, ProducerAndConsumer) {
    CEmergencyNotifyQueue q(100000);
    const int kItems = 5000;
    long sum = 0;
    std::thread producer([&] {
        for (int t = 1; t <= kItems; t++) {
            event_notify_data d = item(t, t % 7 == 0 ? NOTIFY_TYPE_ECALL : 0);
            q.AddTail(d);
        }
    });
    int got = 0;
    while (got < kItems) {
        if (CEventNotifyItem* n = q.Get()) {
            sum += n->data.time;
            delete n;
            got++;
        }
    }
    producer.join();
    EXPECT_EQ((long)kItems * (kItems + 1) / 2, sum);
}
}  // namespace
