// The planner's tracker calls, made on a thread of their own: a slow or hung tracker holds up
// neither the planning cycle nor the services. The cycle posts its request into a one-slot
// mailbox; one worker thread takes requests out of it and calls the tracker with one at a time,
// in the order they were posted. A request posted while an older one still waits replaces it, so
// the tracker always gets the newest trajectory and at most one request waits.
#ifndef ARBOLIX_VEER_PLAN_TRACKER_WORKER_H
#define ARBOLIX_VEER_PLAN_TRACKER_WORKER_H

#include <mrs_msgs/TrackerTrajectorySrv.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace arbolix {

class TrackerWorker {
 public:
  // Makes one tracker call and reports whether it succeeded; runs on the worker thread only.
  using Call = std::function<bool(mrs_msgs::TrackerTrajectorySrv&)>;
  using Clock = std::chrono::steady_clock;

  // A call that has not returned yet: its number (1 for the first call) and when it started.
  struct CallInProgress {
    std::uint64_t number;
    Clock::time_point started;
  };

  // What the worker has done so far.
  struct Counts {
    std::uint64_t posted = 0;    // requests posted
    std::uint64_t replaced = 0;  // requests replaced in the slot before they were sent
    std::uint64_t calls = 0;     // calls that have returned
    std::uint64_t failed = 0;    // of these, calls that reported failure
  };

  // Starts the worker thread.
  explicit TrackerWorker(Call call);
  // stop().
  ~TrackerWorker();
  TrackerWorker(const TrackerWorker&) = delete;
  TrackerWorker& operator=(const TrackerWorker&) = delete;

  // Puts the request into the slot; returns true when it replaced one that was still waiting.
  // Never waits for the tracker. Ignored once stop() has begun.
  bool post(mrs_msgs::TrackerTrajectorySrv request);

  // The call in progress, if any.
  std::optional<CallInProgress> callInProgress() const;

  Counts counts() const;

  // Drops a waiting request and ends the worker thread: waits until the call in progress, if
  // any, has returned (the tracker answered or the connection failed). Safe to call twice.
  void stop();

 private:
  void run();

  Call call_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<mrs_msgs::TrackerTrajectorySrv> slot_;
  std::optional<CallInProgress> in_progress_;
  Counts counts_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything it reads is constructed
};

}  // namespace arbolix

#endif  // ARBOLIX_VEER_PLAN_TRACKER_WORKER_H
