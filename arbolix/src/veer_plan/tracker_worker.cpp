// One-slot mailbox and worker thread for the tracker calls.
#include <arbolix/veer_plan/tracker_worker.h>

#include <exception>
#include <utility>

namespace arbolix {

TrackerWorker::TrackerWorker(Call call) : call_(std::move(call)), thread_([this] { run(); }) {}

TrackerWorker::~TrackerWorker() { stop(); }

bool TrackerWorker::post(mrs_msgs::TrackerTrajectorySrv request) {
  bool replaced = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    replaced = slot_.has_value();
    slot_ = std::move(request);
    ++counts_.posted;
    if (replaced) ++counts_.replaced;
  }
  wake_.notify_one();
  return replaced;
}

std::optional<TrackerWorker::CallInProgress> TrackerWorker::callInProgress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_progress_;
}

TrackerWorker::Counts TrackerWorker::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

void TrackerWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    slot_.reset();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void TrackerWorker::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || slot_.has_value(); });
    if (stopping_) return;
    mrs_msgs::TrackerTrajectorySrv request = std::move(*slot_);
    slot_.reset();
    in_progress_ = CallInProgress{counts_.calls + 1, Clock::now()};
    lock.unlock();
    // The tracker's answer is not needed: a failed call is simply followed by the next request.
    // An exception would end the whole process from this thread; it counts as a failed call.
    bool ok = false;
    try {
      ok = call_(request);
    } catch (const std::exception&) {
      ok = false;
    }
    lock.lock();
    in_progress_.reset();
    ++counts_.calls;
    if (!ok) ++counts_.failed;
  }
}

}  // namespace arbolix
