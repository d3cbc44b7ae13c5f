// What the bound of waiting condition job batches may drop: only an alert
// the server never heard of goes with its reset; an alert the server holds
// open (it took a report of it, or lists it) always gets its RESET.

#include "qt-svclib/workers/alerting/alerting_checks.h"
#include "support/sanitizer_cost.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace Corvanta::Alerting;

namespace {

using Clock = std::chrono::steady_clock;

QJsonObject report(const QString& condition, const QString& uid, const QString& status)
{
    return QJsonObject{{"sourceConfigUid", condition}, {"jobUid", uid}, {"jobStatus", status}};
}

QStringList reportsIn(const QByteArray& body)
{
    QStringList out;
    const QJsonObject node = QJsonDocument::fromJson(body).object()["nodes"].toArray()[0].toObject();
    for (const QJsonValue& j : node["jobs"].toArray())
        out << j.toObject()["jobUid"].toString() + ":" + j.toObject()["jobStatus"].toString();
    return out;
}

// Batches of other conditions' alerts, each refused, until the bound has
// made room many times over.
void fillPastTheBound(RetryQueue& queue, Clock::time_point now, int batches = 130)
{
    for (int i = 0; i < batches; ++i) {
        const QString uid = QStringLiteral("o%1").arg(i);
        const auto added = queue.add("7", QJsonArray{report(uid, uid, "TRIGGERED")}, now);
        if (added.post)
            queue.refused(added.id, now);
    }
}

// The server takes every post from `now` on; the reports it gets, in order.
QStringList drain(RetryQueue& queue, Clock::time_point now)
{
    QStringList delivered;
    std::vector<RetryQueue::Post> posts = queue.takeDue(now + queue.pause());
    for (std::size_t i = 0; i < posts.size(); ++i) {
        delivered += reportsIn(posts[i].body);
        for (const auto& next : queue.taken(posts[i].id, now))
            posts.push_back(next);
    }
    EXPECT_EQ(queue.size(), 0u);
    return delivered;
}

QStringList of(const QString& uid, const QStringList& reports)
{
    QStringList out;
    for (const QString& r : reports)
        if (r.startsWith(uid + ":"))
            out << r.section(':', 1);
    return out;
}

// Steps on alert "u" of condition "s" before and during an outage:
// "raise" adds its TRIGGERED and the server refuses it, "raise-taken" adds
// it and the server takes it, "list" is a condition-job list that names
// the alert, "reset" adds its RESET.
TEST(AlertingHeardAlerts, OnlyAPairTheServerNeverHeardOfIsDroppedAtTheBound)
{
    struct Case {
        const char* name;
        const char* steps;
        const char* delivered; // the reports of "u" the server gets after the outage
    };
    const std::vector<Case> cases = {
        {"raised and reset while refused, never heard of: dropped together", "raise reset", ""},
        {"TRIGGERED taken before the outage, raised again and reset during it", "raise-taken raise reset", "RESET"},
        {"TRIGGERED taken before the outage, reset during it", "raise-taken reset", "RESET"},
        {"taken back from the job list at start, raised again and reset", "list raise reset", "RESET"},
        {"listed by the server while its refused TRIGGERED waits", "raise list reset", "RESET"},
        {"listed only after its RESET was made", "raise reset list", "RESET"},
        {"a RESET the server took closed the alert: a later pair under its id is dropped together",
         "raise-taken reset-taken raise reset", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetryQueue queue;
        const Clock::time_point now{};
        std::istringstream steps(c.steps);
        for (std::string step; steps >> step;) {
            if (step == "list") {
                queue.serverLists({"u"});
                continue;
            }
            const bool raise = step.rfind("raise", 0) == 0;
            const auto added = queue.add("7", QJsonArray{report("s", "u", raise ? "TRIGGERED" : "RESET")}, now);
            if (step.find("-taken") != std::string::npos) {
                ASSERT_TRUE(added.post);
                EXPECT_TRUE(queue.taken(added.id, now).empty());
            } else if (added.post) {
                queue.refused(added.id, now);
            }
        }
        fillPastTheBound(queue, now);
        EXPECT_LE(queue.size(), RetryQueue::Capacity);
        const QStringList delivered = drain(queue, now);
        EXPECT_EQ(of("u", delivered).join(",").toStdString(), c.delivered) << delivered.join(",").toStdString();
        // Nothing of the other alerts is lost.
        for (int i = 0; i < 130; ++i)
            EXPECT_EQ(of(QStringLiteral("o%1").arg(i), delivered), QStringList{"TRIGGERED"}) << i;
    }
}

// The last case above shows the memory of a closed alert goes once the
// server took its RESET. The memory also has a bound: past it nothing counts
// as never heard of, so a pair is no longer dropped.
TEST(AlertingHeardAlerts, TheMemoryOfHeardAlertsIsBounded)
{
    const Clock::time_point now{};
    // Many alerts opened and closed on the server leave nothing behind: a
    // pair never heard of is still dropped afterwards.
    {
        RetryQueue queue;
        for (int i = 0; i < RetryQueue::HeardBound + 10; ++i) {
            const QString uid = QStringLiteral("c%1").arg(i);
            const auto raised = queue.add("7", QJsonArray{report("c", uid, "TRIGGERED")}, now);
            ASSERT_TRUE(raised.post);
            queue.taken(raised.id, now);
            const auto reset = queue.add("7", QJsonArray{report("c", uid, "RESET")}, now);
            ASSERT_TRUE(reset.post);
            queue.taken(reset.id, now);
        }
        EXPECT_TRUE(queue.neverHeardOf("c0"));
        const auto raised = queue.add("7", QJsonArray{report("s", "u", "TRIGGERED")}, now);
        queue.refused(raised.id, now);
        queue.add("7", QJsonArray{report("s", "u", "RESET")}, now);
        fillPastTheBound(queue, now);
        EXPECT_TRUE(of("u", drain(queue, now)).isEmpty());
    }
    // A job list longer than the bound: every alert counts as heard of, the
    // pair's RESET is delivered.
    {
        RetryQueue queue;
        QStringList listed;
        for (int i = 0; i <= RetryQueue::HeardBound; ++i)
            listed << QStringLiteral("l%1").arg(i);
        queue.serverLists(listed);
        EXPECT_FALSE(queue.neverHeardOf("u"));
        const auto raised = queue.add("7", QJsonArray{report("s", "u", "TRIGGERED")}, now);
        queue.refused(raised.id, now);
        queue.add("7", QJsonArray{report("s", "u", "RESET")}, now);
        fillPastTheBound(queue, now);
        EXPECT_EQ(of("u", drain(queue, now)), QStringList{"RESET"});
    }
    // Up to the bound the list is remembered exactly.
    {
        RetryQueue queue;
        QStringList listed;
        for (int i = 0; i < RetryQueue::HeardBound; ++i)
            listed << QStringLiteral("l%1").arg(i);
        queue.serverLists(listed);
        EXPECT_FALSE(queue.neverHeardOf("l0"));
        EXPECT_TRUE(queue.neverHeardOf("u"));
    }
}

// The server lists `listed` alerts, the agent's answer (a RESET of each)
// finds no server, the next list's answer waits behind it, and the outage
// lasts while new alerts come and go, past the bound of batches. Room
// is made in bounded time at and past the memory's bound, and once the
// server answers again every alert's latest report reaches it.
TEST(AlertingHeardAlerts, RoomIsMadeInBoundedTimeAtAndPastTheMemorysBound)
{
    const std::vector<int> sizes = {RetryQueue::HeardBound - 1, RetryQueue::HeardBound, RetryQueue::HeardBound + 1,
                                    2 * RetryQueue::HeardBound};
    for (const int listed : sizes) {
        SCOPED_TRACE(listed);
        RetryQueue queue;
        const Clock::time_point now{};
        QStringList uids;
        QJsonArray answer;
        for (int i = 0; i < listed; ++i) {
            uids << QStringLiteral("l%1").arg(i);
            answer.append(report(QStringLiteral("gone%1").arg(i % 50), uids.back(), "RESET"));
        }
        QElapsedTimer clock;
        clock.start();
        queue.serverLists(uids);
        EXPECT_EQ(queue.neverHeardOf("new"), listed <= RetryQueue::HeardBound);
        const auto first = queue.add("7", answer, now);
        ASSERT_TRUE(first.post);
        queue.refused(first.id, now, false); // no answer: the outage
        // The next list brings the same alerts again: its answer waits.
        EXPECT_FALSE(queue.add("7", answer, now).post);
        // New alerts while the outage lasts: each raised (some also reset,
        // some reported twice), each batch refused.
        const int batches = static_cast<int>(RetryQueue::Capacity) + 30;
        for (int i = 0; i < batches; ++i) {
            const QString uid = QStringLiteral("n%1").arg(i);
            QJsonArray jobs{report("s" + uid, uid, "TRIGGERED")};
            if (i % 3 == 1)
                jobs.append(report("s" + uid, uid, "RESET"));
            if (i % 3 == 2)
                jobs.append(report("s" + uid, uid, "TRIGGERED"));
            const auto added = queue.add("7", jobs, now);
            if (added.post)
                queue.refused(added.id, now);
            ASSERT_LE(queue.size(), RetryQueue::Capacity + 1);
        }
        EXPECT_LE(queue.size(), RetryQueue::Capacity);
        // Far below what a step of square cost takes at these sizes (minutes).
        std::cout << listed << " listed alerts: " << clock.elapsed() << " ms" << std::endl;
        EXPECT_LT(clock.elapsed(), Corvanta::Test::timeBoundMs(10000))
            << "making room took " << clock.elapsed() << " ms";

        const QStringList delivered = drain(queue, now);
        // Every listed alert's RESET reaches the server (twice when the
        // room was made without dropping the first answer).
        for (int i = 0; i < listed; i += 997) {
            const QStringList got = of(uids[i], delivered);
            EXPECT_TRUE(got == QStringList{"RESET"} || got == (QStringList{"RESET", "RESET"}))
                << i << ": " << got.join(',').toStdString();
        }
        // Every new alert's latest report reaches it: a pair the server
        // never heard of may go, but only while the memory holds.
        for (int i = 0; i < batches; ++i) {
            const QString uid = QStringLiteral("n%1").arg(i);
            const QStringList got = of(uid, delivered);
            if (i % 3 == 1 && listed <= RetryQueue::HeardBound && got.isEmpty())
                continue; // raised and reset, never heard of: dropped together
            ASSERT_FALSE(got.isEmpty()) << i;
            EXPECT_EQ(got.back(), i % 3 == 1 ? "RESET" : "TRIGGERED") << i;
        }
    }
}

} // namespace
