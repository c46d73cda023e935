/*
 * Runs core work and turns the core's exceptions into lists of SCPI errors. Mapped wraps a card
 * job so that Caught runs it, and its reply then carries either the job's own result or the errors
 * alone. Exceptions of other types pass through both.
 */
#include "server/core_errors.h"

#include "core/card_rules.h"
#include "core/files.h"
#include "core/session.h"

namespace kv6420::server {

scpi::Error ProblemError(const core::Problem& p) {
  return scpi::Error{p.rule.empty() ? scpi::kIllegalParameterValue : scpi::kDataOutOfRange, p.Text()};
}

std::vector<scpi::Error> Caught(const std::function<void()>& f, int refused) {
  try {
    f();
    return {};
  } catch (const core::SequenceError& e) {
    // Every problem, in order; the queue keeps what fits.
    std::vector<scpi::Error> errors;
    for (const core::Problem& p : e.problems())
      if (p.error) errors.push_back(ProblemError(p));
    // An empty list means that f ran, so a sequence error holding only notes still needs one
    // entry.
    if (errors.empty()) errors.push_back({scpi::kExecutionError, e.what()});
    return errors;
  } catch (const core::rules::ArgumentError& e) {
    return {{refused, e.what()}};
  } catch (const core::NoCardError& e) {
    return {{scpi::kHardwareMissing, e.what()}};
  } catch (const core::FileError& e) {
    return {{scpi::kExecutionError, std::string(e.what()) + "; nothing written"}};
  }
}

Job Mapped(Job job) {
  return [job = std::move(job)](core::Session& s) {
    Reply reply;
    std::vector<scpi::Error> errors = Caught([&] { reply = job(s); });
    if (!errors.empty()) return Reply{std::nullopt, std::move(errors)};
    return reply;
  };
}

}  // namespace kv6420::server
