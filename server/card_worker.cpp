#include "server/card_worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

namespace kv6420::server {

namespace {
int MakeEventFd() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("eventfd failed");
  return fd;
}
}  // namespace

CardWorker::CardWorker(core::Session& session) : session_(session), event_fd_(MakeEventFd()), worker_(session) {}

CardWorker::~CardWorker() {
  worker_.Stop();
  close(event_fd_);
}

void CardWorker::Submit(uint64_t client, Job job) {
  core::Job j;
  j.what = "SCPI";
  j.work = [this, job = std::move(job)](core::JobContext&) { return std::any(job(session_)); };
  j.done = [this, client](core::JobResult r) {
    if (r.cancelled) return;  // dropped by Stop: nobody waits for it any more
    Reply reply;
    if (r.ok()) reply = std::any_cast<Reply>(std::move(r.value));
    else reply.errors.push_back({scpi::kExecutionError, r.error_text});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back({client, std::move(reply)});
    }
    const uint64_t one = 1;
    (void)!write(event_fd_, &one, sizeof one);
  };
  worker_.Submit(std::move(j));
}

std::vector<CardWorker::Done> CardWorker::TakeDone() {
  uint64_t count;
  while (read(event_fd_, &count, sizeof count) > 0) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Done> out;
  out.swap(done_);
  return out;
}

}  // namespace kv6420::server
