/*
 * Wraps each SCPI job for the core worker, which runs it with the session, and turns its result or
 * error text into a Reply queued under the client's number.
 */
#include "server/card_worker.h"

namespace kv6420::server {

CardWorker::CardWorker(core::Session& session) : session_(session), worker_(session) {}

CardWorker::~CardWorker() { worker_.Stop(); }

void CardWorker::Submit(uint64_t client, Job job) {
  core::Job j;
  j.what = "SCPI";
  j.work = [this, job = std::move(job)](core::JobContext&) { return std::any(job(session_)); };
  j.done = [this, client](core::JobResult r) {
    if (r.cancelled) return;  // dropped by Stop: nobody waits for it any more
    Reply reply;
    // The cast must name exactly the type that work stored, or any_cast throws.
    if (r.ok()) reply = std::any_cast<Reply>(std::move(r.value));
    else reply.errors.push_back({scpi::kExecutionError, r.error_text});
    done_.Push({client, std::move(reply)});
  };
  worker_.Submit(std::move(j));
}

}  // namespace kv6420::server
