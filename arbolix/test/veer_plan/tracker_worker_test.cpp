// The tracker worker's mailbox: the newest request replaces a waiting one, the tracker gets one
// request at a time in the order they were posted, posting never waits for a hung call, and
// stop() ends the thread once the call in progress returns.
#include <gtest/gtest.h>

#include <arbolix/veer_plan/tracker_worker.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using arbolix::TrackerWorker;

mrs_msgs::TrackerTrajectorySrv request(int id) {
  mrs_msgs::TrackerTrajectorySrv srv;
  srv.request.trajectory_msg.start_index = id;
  return srv;
}

// A tracker that holds every call until the test opens its gate, and records the requests it
// got and the most calls it ever had in progress at once.
class GatedTracker {
 public:
  bool call(mrs_msgs::TrackerTrajectorySrv& srv) {
    std::unique_lock<std::mutex> lock(mutex_);
    ids_.push_back(srv.request.trajectory_msg.start_index);
    ++in_call_;
    if (in_call_ > most_in_call_) most_in_call_ = in_call_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_ > 0; });
    --open_;
    --in_call_;
    changed_.notify_all();
    if (srv.request.trajectory_msg.start_index < 0) throw std::runtime_error("tracker fault");
    return srv.request.trajectory_msg.start_index % 2 == 0;
  }

  // Lets n calls return.
  void open(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ += n;
    changed_.notify_all();
  }

  // Waits until the tracker has received n requests in all.
  bool waitForCalls(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ids_.size() >= n; });
  }

  std::vector<int> ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  int mostInCall() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_in_call_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> ids_;
  int open_ = 0;
  int in_call_ = 0;
  int most_in_call_ = 0;
};

// Waits until the worker has finished n calls.
bool waitForReturns(const TrackerWorker& worker, std::uint64_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (worker.counts().calls < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(TrackerWorker, NewestWaitingRequestReplacesOlderOnesAndCallsStayInOrder) {
  GatedTracker tracker;
  TrackerWorker worker([&](mrs_msgs::TrackerTrajectorySrv& srv) { return tracker.call(srv); });
  EXPECT_FALSE(worker.post(request(0)));
  ASSERT_TRUE(tracker.waitForCalls(1));
  // The tracker holds call 0; posting goes on without waiting for it.
  EXPECT_FALSE(worker.post(request(1)));
  EXPECT_TRUE(worker.post(request(2)));
  EXPECT_TRUE(worker.post(request(4)));
  tracker.open(1);
  ASSERT_TRUE(tracker.waitForCalls(2));
  EXPECT_FALSE(worker.post(request(6)));
  tracker.open(2);
  ASSERT_TRUE(waitForReturns(worker, 3));

  EXPECT_EQ(tracker.ids(), (std::vector<int>{0, 4, 6}));
  EXPECT_EQ(tracker.mostInCall(), 1);
  const TrackerWorker::Counts counts = worker.counts();
  EXPECT_EQ(counts.posted, 5u);
  EXPECT_EQ(counts.replaced, 2u);
  EXPECT_EQ(counts.calls, 3u);
  EXPECT_EQ(counts.failed, 0u);
}

TEST(TrackerWorker, ReportsTheCallInProgress) {
  GatedTracker tracker;
  TrackerWorker worker([&](mrs_msgs::TrackerTrajectorySrv& srv) { return tracker.call(srv); });
  EXPECT_FALSE(worker.callInProgress());
  const auto before = TrackerWorker::Clock::now();
  worker.post(request(0));
  ASSERT_TRUE(tracker.waitForCalls(1));
  const auto first = worker.callInProgress();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number, 1u);
  EXPECT_GE(first->started, before);
  worker.post(request(2));
  tracker.open(1);
  ASSERT_TRUE(tracker.waitForCalls(2));
  const auto second = worker.callInProgress();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->number, 2u);
  EXPECT_GE(second->started, first->started);
  tracker.open(1);
  ASSERT_TRUE(waitForReturns(worker, 2));
  EXPECT_FALSE(worker.callInProgress());
}

TEST(TrackerWorker, FailedAndThrowingCallsAreCountedAndTheWorkerGoesOn) {
  GatedTracker tracker;
  tracker.open(3);
  TrackerWorker worker([&](mrs_msgs::TrackerTrajectorySrv& srv) { return tracker.call(srv); });
  worker.post(request(1));  // odd: the call reports failure
  ASSERT_TRUE(waitForReturns(worker, 1));
  worker.post(request(-2));  // the call throws
  ASSERT_TRUE(waitForReturns(worker, 2));
  worker.post(request(2));
  ASSERT_TRUE(waitForReturns(worker, 3));
  EXPECT_EQ(tracker.ids(), (std::vector<int>{1, -2, 2}));
  EXPECT_EQ(worker.counts().failed, 2u);
}

TEST(TrackerWorker, StopWaitsForTheCallInProgressAndDropsTheWaitingRequest) {
  GatedTracker tracker;
  TrackerWorker worker([&](mrs_msgs::TrackerTrajectorySrv& srv) { return tracker.call(srv); });
  worker.post(request(0));
  ASSERT_TRUE(tracker.waitForCalls(1));
  worker.post(request(2));
  std::thread stopper([&] { worker.stop(); });
  // Until stop() begins a post replaces the waiting request; from then on none is taken, while
  // stop() still waits for call 0.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (worker.post(request(4)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(worker.post(request(4)));
  EXPECT_EQ(worker.counts().calls, 0u);
  tracker.open(1);
  stopper.join();
  EXPECT_EQ(tracker.ids(), (std::vector<int>{0}));
  EXPECT_EQ(worker.counts().calls, 1u);
  worker.stop();
}

TEST(TrackerWorker, StopsAtOnceWhenIdle) {
  TrackerWorker worker([](mrs_msgs::TrackerTrajectorySrv&) { return true; });
  worker.post(request(0));
  ASSERT_TRUE(waitForReturns(worker, 1));
  const auto start = std::chrono::steady_clock::now();
  worker.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
