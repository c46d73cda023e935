// The card's worker: the one thread that makes every library call for one
// card, in the order the jobs came. Short jobs are waited for (Call), long
// ones only queued (Post); the device's state says which is running.
#ifndef KV6420_TANGO_CARD_WORKER_H
#define KV6420_TANGO_CARD_WORKER_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace kv6420::tango {

class CardWorker {
 public:
  CardWorker();
  ~CardWorker();  // lets queued jobs finish, then joins
  CardWorker(const CardWorker&) = delete;
  CardWorker& operator=(const CardWorker&) = delete;

  void Post(std::function<void()> job);

  // Runs `f` on the worker and returns its result; its exception is rethrown here.
  template <typename F>
  auto Call(F f) -> decltype(f()) {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> result = task->get_future();
    Post([task] { (*task)(); });
    return result.get();
  }

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kv6420::tango

#endif
