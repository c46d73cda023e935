// The SCPI instrument's core: the lock every connection shares, and one
// connection's way from received bytes to commands, responses and card jobs.
// Each command has its own handler, named in the command table
// (scpi_commands.cpp) and kept with its subsystem (*_handlers.cpp,
// client_status.cpp).
#include "server/instrument.h"

#include <algorithm>
#include <memory>

#include "core/card_rules.h"
#include "server/core_errors.h"
#include "server/scpi_commands.h"

namespace kv6420::server {
namespace {

using scpi::Error;
using scpi::Unit;

namespace rules = core::rules;

}  // namespace

// ---- shared state

Instrument::LockHolder Instrument::lock_holder() const {
  std::lock_guard<std::mutex> guard(lock_mutex_);
  return lock_;
}

bool Instrument::TakeLock(uint64_t client, const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_mutex_);
  if (lock_.id != 0 && lock_.id != client) return false;
  lock_ = {client, name};
  return true;
}

void Instrument::ReleaseLock(uint64_t client) {
  std::lock_guard<std::mutex> guard(lock_mutex_);
  if (lock_.id == client) lock_ = {};
}

// ---- one connection

Client::Client(Instrument& instrument, uint64_t id, std::string peer)
    : instrument_(instrument), id_(id), peer_(std::move(peer)), framer_(instrument.config().limits) {
  const std::vector<int32_t> open = instrument_.session().OpenSlots();
  if (!open.empty()) slot_ = open.front();
}

Client::~Client() { instrument_.ReleaseLock(id_); }

void Client::Feed(std::string_view bytes) { framer_.Feed(bytes, messages_); }

std::string Client::TakeOutput(std::vector<size_t>* ends) {
  std::string out;
  out.swap(output_);
  if (ends) ends->swap(output_ends_);
  output_ends_.clear();
  return out;
}

void Client::Clear() {
  framer_ = scpi::Framer(instrument_.config().limits);
  messages_.clear();
  output_.clear();
  output_ends_.clear();
  std::string().swap(response_);
  responses_ = 0;
  asked_ = false;  // what was asked is dropped with the rest
  if (busy_) command_error_ = true;  // its reply still comes; nothing after it runs
  else FinishMessage();
}


// Responses can be whole memory dumps: moved, not copied, where they can be.
void Client::Respond(std::string text) {
  if (responses_++ == 0) {
    response_ = std::move(text);
    return;
  }
  response_ += ';';
  response_ += text;
}

void Client::FinishMessage() {
  // A message that asked something is answered, whatever went wrong in it,
  // so that no client waits for a reply that never comes.
  if (asked_ && responses_ == 0) Respond(kNotANumber);
  asked_ = false;
  if (responses_ > 0) {
    response_ += '\n';
    if (output_.empty()) output_ = std::move(response_);
    else output_ += response_;
    output_ends_.push_back(output_.size());
  }
  std::string().swap(response_);
  responses_ = 0;
  message_.reset();
  parsed_ = scpi::Parsed{};
  next_unit_ = 0;
  path_.clear();
  command_error_ = false;
}

size_t Client::NextBytes() const {
  if (message_) return message_->bytes.size();
  return messages_.empty() ? 0 : messages_.front().bytes.size();
}

std::optional<Job> Client::Next(size_t largest) {
  while (!busy_) {
    if (!message_) {
      if (messages_.empty() || messages_.front().bytes.size() > largest) return std::nullopt;
      message_ = std::make_shared<const scpi::Message>(std::move(messages_.front()));
      messages_.pop_front();
      if (message_->error) {
        Fail(message_->error.code, message_->error.detail);
        FinishMessage();
        continue;
      }
      parsed_ = scpi::Parse(message_->text(), instrument_.config().limits);
      next_unit_ = 0;
      asked_ = parsed_.error_in_query ||
               std::any_of(parsed_.units.begin(), parsed_.units.end(), [](const Unit& u) { return u.query; });
    }
    if (next_unit_ < parsed_.units.size() && !command_error_ && response_.size() > kMessageResponse) {
      Fail(scpi::kQueryDeadlocked, "the message's response is over " + std::to_string(kMessageResponse >> 20) +
                                       " MiB; its remaining units are not run");
      command_error_ = true;
    }
    if (next_unit_ < parsed_.units.size() && !command_error_) {
      std::optional<Job> job = ExecuteCommand(parsed_.units[next_unit_++]);
      if (job) {
        busy_ = true;
        return job;
      }
      continue;
    }
    if (parsed_.error && !command_error_) Fail(parsed_.error.code, parsed_.error.detail);
    FinishMessage();
  }
  return std::nullopt;
}

void Client::Complete(Reply reply) {
  busy_ = false;
  if (reply.response) Respond(std::move(*reply.response));
  else if (unanswered_) Respond(unanswered_);
  unanswered_ = nullptr;
  for (Error& e : reply.errors) Fail(e.code, std::move(e.detail));
}


bool Client::Count(const Unit& u, size_t min, size_t max) {
  if (u.params.size() < min) {
    Fail(scpi::kMissingParameter, std::string(u.header));
    return false;
  }
  if (u.params.size() > max) {
    Fail(scpi::kParameterNotAllowed, std::string(u.header) + ": " + std::to_string(max) + " at most");
    return false;
  }
  return true;
}

// Commands that change a card wait for no one, but are refused while
// another connection holds the lock.
bool Client::MayChange() {
  const Instrument::LockHolder holder = instrument_.lock_holder();
  if (holder.id == 0 || holder.id == id_) return true;
  Fail(scpi::kExecutionError, "locked by " + holder.name);
  return false;
}

bool Client::CardReady() {
  if (instrument_.session().IsOpen(slot_)) return true;
  Fail(scpi::kHardwareMissing, core::NoCardError(slot_).what());
  return false;
}

// The channel a SOURce<n> suffix names, 1 when none is written; 0 (after
// -114) when the rule refuses it.
int Client::Channel(const Unit& u, int suffix, const rules::Range& rule) {
  const int channel = suffix < 0 ? rules::kDefaultChannel : suffix;
  if (!Holds([&] { rule.Check(channel, u.header); }, scpi::kHeaderSuffixOutOfRange)) return 0;
  return channel;
}

std::optional<Job> Client::ExecuteCommand(const Unit& u) {
  const scpi::CommandTree::Match m = Commands().Find(u, path_);
  if (m.error) {
    Fail(m.error.code, m.error.detail);
    if (u.query) Respond(kNotANumber);  // an undefined query answers too, in its place
    return std::nullopt;
  }
  path_ = m.next_path;
  inner_suffix_ = m.inner_suffix;
  const CommandRow& row = CommandRows()[static_cast<size_t>(m.id)];
  const size_t before = responses_;
  std::optional<Job> job = (this->*row.handler)(u, m.suffix);
  // A query answers once: with its result, or after its error with what
  // its row gives for none.
  const char* none = row.none ? row.none : kNotANumber;
  if (job) {
    unanswered_ = u.query ? none : nullptr;
    return Mapped(std::move(*job));
  }
  if (u.query && responses_ == before) Respond(none);
  return std::nullopt;
}

std::optional<int64_t> Client::Integer(const Unit& u, size_t i, int64_t min, int64_t max, const char* what) {
  const scpi::IntResult r = scpi::IntegerIn(u.params[i], min, max, what);
  if (r.error) {
    Fail(r.error.code, r.error.detail);
    return std::nullopt;
  }
  return r.value;
}

std::optional<bool> Client::Boolean(const Unit& u, size_t i) {
  const std::optional<bool> b = scpi::Boolean(u.params[i]);
  if (!b) Fail(scpi::kIllegalParameterValue, std::string(u.header) + ": ON or OFF");
  return b;
}

bool Client::WholeWords(std::string_view bytes) {
  if (bytes.size() % 2 == 0) return true;
  Fail(scpi::kInvalidBlockData, "block of " + std::to_string(bytes.size()) + " bytes: 16-bit words expected");
  return false;
}

bool Client::Holds(const std::function<void()>& check, int refused) {
  std::vector<Error> errors = Caught(check, refused);
  for (Error& e : errors) Fail(e.code, std::move(e.detail));
  return errors.empty();
}

}  // namespace kv6420::server
