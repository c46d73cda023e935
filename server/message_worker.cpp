/*
 * Pairs the result of a client's Next() with its submitted id.
 */
#include "server/message_worker.h"

namespace kv6420::server {

MessageWorker::MessageWorker()
    : thread_([](std::pair<uint64_t, Client*>& item) { return Done{item.first, item.second->Next()}; }) {}

}  // namespace kv6420::server
