// The owner thread of the host's gate: tasks posted from other threads run on the loop's thread
// in the order posted, the loop's own events are not starved by a stream of tasks, a task that
// opens a loop of its own lets later tasks run inside it, a closed owner refuses tasks, and what a
// task writes to standard output is flushed when it ends.
#include "host/QtOwnerThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Runs the loop until `done` or five seconds have passed; true when done.
template <typename Done>
bool RunUntil(Done done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Posters on several threads, some at once and some with pauses that let the queue run dry (so
// that both the awake wait and the loop's event carry tasks): each poster's tasks run on the
// loop's thread, once each and in its order.
TEST(QtOwnerThread, TasksRunOnTheLoopsThreadInTheOrderPosted) {
    QtOwnerThread owner(qApp);
    constexpr int kPosters = 4;
    constexpr int kEach = 500;
    std::vector<std::vector<int>> seen(kPosters);
    std::atomic<int> offThread{0};
    std::atomic<int> ran{0};
    const auto loopThread = std::this_thread::get_id();
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_TRUE(owner.Post([&, p, i] {
                    if (std::this_thread::get_id() != loopThread) ++offThread;
                    seen[p].push_back(i);
                    ++ran;
                }));
                if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    EXPECT_TRUE(RunUntil([&] { return ran == kPosters * kEach; }));
    for (auto& poster : posters) poster.join();
    EXPECT_EQ(offThread, 0);
    for (int p = 0; p < kPosters; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kEach)) << p;
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], i) << p;
    }
}

// A stream of tasks that never lets the queue run dry (the owner waits awake for each next one)
// still lets a timer of the loop fire: a turn ends after kMostInTurn tasks.
TEST(QtOwnerThread, AStreamOfTasksLeavesTheLoopItsTurn) {
    QtOwnerThread owner(qApp);
    std::atomic<bool> stop{false};
    std::atomic<int> ran{0};
    std::thread poster([&] {
        while (!stop) {
            owner.Post([&] { ++ran; });
            std::this_thread::yield();
        }
    });
    EXPECT_TRUE(RunUntil([&] { return ran > 0; }));
    bool fired = false;
    QTimer::singleShot(0, qApp, [&] { fired = true; });
    EXPECT_TRUE(RunUntil([&] { return fired; }));
    stop = true;
    poster.join();
    EXPECT_TRUE(fired);
    // The tasks still queued run before the ones they refer to go.
    bool drained = false;
    owner.Post([&] { drained = true; });
    EXPECT_TRUE(RunUntil([&] { return drained; }));
}

// A task that waits in a loop of its own (as a modal box does) for a later task: the later task
// runs inside that loop, and so do the ones after it.
TEST(QtOwnerThread, ATaskThatOpensALoopLetsLaterTasksRunInIt) {
    QtOwnerThread owner(qApp);
    bool inner = false, later = false, last = false;
    std::thread poster;
    owner.Post([&] {
        poster = std::thread([&] {
            owner.Post([&] { later = true; });
            owner.Post([&] { last = true; });
        });
        inner = RunUntil([&] { return later && last; });
    });
    EXPECT_TRUE(RunUntil([&] { return inner; }));
    poster.join();
    EXPECT_TRUE(later);
    EXPECT_TRUE(last);
}

// Closed, the owner refuses a task and lets it go unrun (which answers its request 503).
TEST(QtOwnerThread, AClosedOwnerRefusesTasks) {
    QtOwnerThread owner(qApp);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    owner.Close();
    bool ran = false;
    EXPECT_FALSE(owner.Post([&ran, token = std::move(token)] { ran = true; }));
    EXPECT_TRUE(watch.expired());
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

// Standard output whose flushes are counted.
class CountingBuffer : public std::stringbuf {
public:
    int flushes = 0;

protected:
    int sync() override {
        ++flushes;
        return std::stringbuf::sync();
    }
};

// A line a task writes unflushed (the window's status line) leaves when the task ends, also for
// a task run inside another's loop; outside a task nothing says a flush is coming.
TEST(QtOwnerThread, WhatATaskWritesIsFlushedWhenItEnds) {
    CountingBuffer buffer;
    std::streambuf* const saved = std::cout.rdbuf(&buffer);
    QtOwnerThread owner(qApp);
    EXPECT_FALSE(QtOwnerThread::InTask());
    int flushesInside = -1, flushesInner = -1;
    bool inTaskAfterInner = false;
    std::atomic<int> ran{0};
    EXPECT_TRUE(owner.Post([&] {
        EXPECT_TRUE(QtOwnerThread::InTask());
        std::cout << "status: first\n";
        flushesInside = buffer.flushes;
        EXPECT_TRUE(owner.Post([&] {
            std::cout << "status: inner\n";
            flushesInner = buffer.flushes;
            ++ran;
        }));
        RunUntil([&] { return ran == 1; });
        inTaskAfterInner = QtOwnerThread::InTask();
        ++ran;
    }));
    const bool done = RunUntil([&] { return ran == 2; });
    std::cout.rdbuf(saved);
    ASSERT_TRUE(done);
    EXPECT_EQ(flushesInside, 0);
    EXPECT_EQ(flushesInner, 0);
    EXPECT_TRUE(inTaskAfterInner);
    EXPECT_EQ(buffer.flushes, 2);
    EXPECT_EQ(buffer.str(), "status: first\nstatus: inner\n");
    EXPECT_FALSE(QtOwnerThread::InTask());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
