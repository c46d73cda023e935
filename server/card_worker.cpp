#include "server/card_worker.h"

#include <exception>
#include <new>

namespace kv6420::server {

CardWorker::CardWorker(core::Session& session)
    : thread_([&session](std::pair<uint64_t, Job>& item) {
        Reply reply;
        try {
          reply = item.second(session);
        } catch (const std::bad_alloc&) {
          reply.errors.push_back({scpi::kExecutionError, "out of memory"});
        } catch (const std::exception& e) {
          reply.errors.push_back({scpi::kExecutionError, e.what()});
        }
        return Done{item.first, std::move(reply)};
      }) {}

}  // namespace kv6420::server
