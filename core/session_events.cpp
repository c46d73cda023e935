// The session's change events (observers of settings and jobs) and the
// progress of its long library calls, counted from the PCI layer's accesses.
#include <algorithm>

#include "core/session.h"
#include "core/waveform.h"
#include "kv6420_pci.h"

namespace kv6420::core {
namespace internal {

// One observer. Its lock is held while a callback runs, so that Reset
// returns only once no callback of it runs any more; recursive, so that a
// callback may reset its own subscription.
struct ObserverEntry {
  std::recursive_mutex running;
  bool active = true;
  SessionObserver observer;
};

struct ObserverHub {
  std::mutex mutex;
  std::vector<std::shared_ptr<ObserverEntry>> entries;

  std::vector<std::shared_ptr<ObserverEntry>> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }

  // Every active observer, outside the hub's lock: a callback may subscribe
  // another or reset itself.
  template <class Call>
  void Each(Call call) {
    for (const std::shared_ptr<ObserverEntry>& e : Snapshot()) {
      std::lock_guard<std::recursive_mutex> lock(e->running);
      if (e->active) call(e->observer);
    }
  }
};

}  // namespace internal

Session::Session() : SampleBuffer(kSampleBufferWords, 0), hub_(std::make_shared<internal::ObserverHub>()) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    hub_ = std::move(other.hub_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void Subscription::Reset() {
  if (!entry_) return;
  {
    std::lock_guard<std::recursive_mutex> lock(entry_->running);
    entry_->active = false;
  }
  if (const std::shared_ptr<internal::ObserverHub> hub = hub_.lock()) {
    std::lock_guard<std::mutex> lock(hub->mutex);
    std::erase(hub->entries, entry_);
  }
  entry_.reset();
  hub_.reset();
}

Subscription Session::Subscribe(SessionObserver observer) {
  auto entry = std::make_shared<internal::ObserverEntry>();
  entry->observer = std::move(observer);
  {
    std::lock_guard<std::mutex> lock(hub_->mutex);
    hub_->entries.push_back(entry);
  }
  return Subscription(hub_, std::move(entry));
}

void Session::Publish(const JobEvent& event) const {
  hub_->Each([&](const SessionObserver& o) {
    if (o.job) o.job(event);
  });
}

void Session::Update(int32_t slot, const std::function<void(CardSettings&)>& change) {
  SettingsChange c{slot, {}, {}};
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    if (!rules::kSlot.Holds(slot)) return;
    c.before = settings_[slot];
    change(settings_[slot]);
    c.after = settings_[slot];
  }
  // Told outside the record's lock: an observer reads Settings().
  if (c.before == c.after) return;
  hub_->Each([&](const SessionObserver& o) {
    if (o.settings) o.settings(c);
  });
}

// ---- long library calls

void Session::Counted(int32_t slot, int64_t done, int64_t accesses, int64_t total, const std::function<void()>& call) {
  {
    std::lock_guard<std::mutex> lock(counted_mutex_);
    counted_ = {slot, kv6420_pci_accesses(slot), done, std::max<int64_t>(accesses, 1), total};
  }
  struct Clear {
    Session* s;
    ~Clear() {
      std::lock_guard<std::mutex> lock(s->counted_mutex_);
      s->counted_ = {};
    }
  } clear{this};
  call();
}

std::optional<std::pair<int64_t, int64_t>> Session::CallProgress() const {
  std::lock_guard<std::mutex> lock(counted_mutex_);
  if (counted_.slot == 0) return std::nullopt;
  // The count may run ahead of the estimate; the call is not done until it returns.
  const auto made = static_cast<int64_t>(kv6420_pci_accesses(counted_.slot) - counted_.base);
  return std::make_pair(counted_.done + std::clamp<int64_t>(made, 0, counted_.accesses - 1), counted_.total);
}

}  // namespace kv6420::core
