// The card worker every front end runs its card jobs on, the session's
// change events, and the access count that tells how far a long library
// call has got.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/card_worker.h"
#include "core/session.h"
#include "core/session_internal.h"
#include "kv6420_pci.h"
#include "memory_layout.h"
#include "sim_fixture.h"

namespace {

using namespace kv6420::core;

// A door a job waits at until the test opens it, and a note that the job got there.
class Gate {
 public:
  // Sets arrived_ and wakes the test before sleeping, and the wait gives up the mutex so that Open
  // can take it. Neither flag is ever set back: once opened, a gate lets a later arrival straight
  // through, so holding a second job takes a new Gate.
  void Arrive() {
    std::unique_lock<std::mutex> lock(m_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Returns at once if the job has already arrived, since the wait tests the flag before sleeping.
  // From then until Open the job stands inside Arrive and keeps the worker busy.
  void WaitArrived() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return arrived_; });
  }
  // May also come before Arrive: the flag stays set, and the job then passes without sleeping.
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Both are guarded by m_ and are the conditions of the two waits. The waits share cv_, so the
  // wake-ups are notify_all: notify_one could wake the side whose condition does not hold yet.
  bool arrived_ = false, open_ = false;
};

// What came back to the done callbacks, in order.
struct Outcomes {
  // Guards got while callbacks may still come. The tests read got without it only after WaitIdle,
  // WaitFor or a join, when no further callback is due.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, JobResult>> got;
  // The callback holds the name by value but points back at this object, so an Outcomes must
  // outlive the worker's last callback. The tests declare it before the CardWorker, which is
  // therefore destroyed first.
  std::function<void(JobResult)> For(const std::string& what) {
    return [this, what](JobResult r) {
      std::lock_guard<std::mutex> lock(m);
      got.emplace_back(what, std::move(r));
      cv.notify_all();
    };
  }
  // Waits until at least n outcomes are in, counting those already there. Unlike WaitIdle it can
  // be used while another job still holds the worker.
  void WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return got.size() >= n; });
  }
};

// Builds a job for slot 1 whose outcome is filed in out under the job's own name, so results can
// be matched to jobs. A test that needs another slot or a progress callback sets it on the
// returned Job before Submit.
Job MakeJob(const std::string& what, std::function<std::any(JobContext&)> work, Outcomes& out,
            bool cancellable = false) {
  Job j;
  j.what = what;
  j.slot = 1;
  j.cancellable = cancellable;
  j.work = std::move(work);
  j.done = out.For(what);
  return j;
}

class WorkerTest : public SimTest {
 protected:
  void TearDown() override { session.CloseStartupCards(); }
  Session session;
};

TEST_F(WorkerTest, JobsRunInTheOrderTheyCameAndHandBackWhatTheyGave) {
  struct Case {
    const char* what;
    std::function<std::any(JobContext&)> work;
    bool ok;
    std::string error;
  };
  // The order matters: the checks after the loop pick results 0, 3 and 5 by position. The throwing
  // jobs stand before the last one, which shows that the worker goes on after what they throw, the
  // plain int included.
  const std::vector<Case> cases = {
      {"value", [](JobContext&) { return std::any(42); }, true, ""},
      {"nothing", [](JobContext&) { return std::any(); }, true, ""},
      {"runtime error", [](JobContext&) -> std::any { throw std::runtime_error("the card said no"); }, false,
       "the card said no"},
      {"argument error", [](JobContext&) -> std::any { throw rules::ArgumentError("clock", "", "not a clock"); },
       false, "not a clock"},
      {"not an exception", [](JobContext&) -> std::any { throw 7; }, false, "unexpected failure"},
      {"after the failures", [](JobContext&) { return std::any(std::string("still here")); }, true, ""},
  };
  Outcomes out;
  CardWorker worker(session);
  for (const Case& c : cases) worker.Submit(MakeJob(c.what, c.work, out));
  // The size check that follows needs the done callbacks to have run by the time this returns, not
  // merely the work.
  worker.WaitIdle();
  ASSERT_EQ(out.got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(out.got[i].first, cases[i].what);
    const JobResult& r = out.got[i].second;
    EXPECT_EQ(r.ok(), cases[i].ok);
    EXPECT_FALSE(r.cancelled);
    // A substring match, so the worker may put words around the message; an empty expectation
    // matches whatever text is there.
    EXPECT_NE(r.error_text.find(cases[i].error), std::string::npos) << r.error_text;
  }
  EXPECT_EQ(std::any_cast<int>(out.got[0].second.value), 42);
  EXPECT_EQ(std::any_cast<std::string>(out.got[5].second.value), "still here");
  // The exception itself comes back, for the front end to map.
  EXPECT_THROW(out.got[3].second.Rethrow(), rules::ArgumentError);
}

TEST_F(WorkerTest, CallWaitsAndRethrows) {
  CardWorker worker(session);
  // Call gives back the callable's own type, here int, where a submitted job hands over a
  // std::any. What the callable throws comes out of Call with its type kept.
  EXPECT_EQ(worker.Call(1, "add", [] { return 2 + 3; }), 5);
  EXPECT_THROW(worker.Call(1, "refuse", [] { throw NoCardError(3); }), NoCardError);
  // From inside a job it runs at once instead of waiting for itself.
  EXPECT_EQ(worker.Call(1, "outer", [&] { return worker.Call(1, "inner", [] { return 9; }); }), 9);
}

TEST_F(WorkerTest, CancelStopsACancellableJobBetweenSteps) {
  struct Case {
    bool cancellable;
    int steps_run;  // of 10
    bool cancelled;
  };
  // The job stops at the gate in the round i == 3, after ++steps has made 4. Once the cancel is in
  // and the gate opens, Progress(4, 10) ends the job, so steps stays 4. The job not marked
  // cancellable runs on to 10.
  for (const Case& c : {Case{true, 4, true}, Case{false, 10, false}}) {
    SCOPED_TRACE(c.cancellable ? "cancellable" : "not cancellable");
    Outcomes out;
    Gate gate;
    int steps = 0;
    CardWorker worker(session);
    const uint64_t id = worker.Submit(MakeJob(
        "steps",
        [&](JobContext& job) {
          for (int i = 0; i < 10; ++i) {
            job.Progress(i, 10);
            ++steps;
            if (i == 3) gate.Arrive();
          }
          return std::any();
        },
        out, c.cancellable));
    // Without this wait the cancel would race with the job, which might still be queued or at an
    // earlier step, and steps would have no fixed value.
    gate.WaitArrived();
    // The return value tells whether the request was taken: false for a job that does not allow
    // it, which then ends with an ordinary outcome.
    EXPECT_EQ(worker.Cancel(id), c.cancellable);
    gate.Open();
    out.WaitFor(1);
    EXPECT_EQ(steps, c.steps_run);
    EXPECT_EQ(out.got[0].second.cancelled, c.cancelled);
    // Rethrow turns a cancelled outcome into JobCancelled, so a caller can tell it from a failure
    // by its type.
    if (c.cancelled) EXPECT_THROW(out.got[0].second.Rethrow(), JobCancelled);
  }
}

TEST_F(WorkerTest, AQueuedJobCancelledOrStoppedNeverRuns) {
  Outcomes out;
  Gate gate;
  // Written by the jobs without a lock, which is sound because they run one at a time and the test
  // reads it only after stopper.join().
  std::vector<std::string> ran;
  CardWorker worker(session);
  auto note = [&](const std::string& what) {
    return [&ran, what](JobContext&) {
      ran.push_back(what);
      return std::any();
    };
  };
  // Keeps the worker at the gate, so the three jobs submitted next are certain to be still waiting
  // when they are cancelled or dropped.
  worker.Submit(MakeJob("first", [&](JobContext&) {
    gate.Arrive();
    ran.push_back("first");
    return std::any();
  }, out));
  gate.WaitArrived();
  const uint64_t second = worker.Submit(MakeJob("second", note("second"), out));
  worker.Submit(MakeJob("third", note("third"), out));
  worker.Submit(MakeJob("fourth", note("fourth"), out));
  EXPECT_TRUE(worker.Cancel(second));
  EXPECT_FALSE(worker.Cancel(second)) << "cancelled twice";
  // Stop drops what waits at once, then waits for the job that runs.
  std::thread stopper([&] { worker.Stop(); });
  // Three outcomes arrive while the gate is shut: the cancelled job and the two that Stop drops.
  // If Stop waited for the running job first, this would hang. Stop needs a thread of its own
  // because it blocks until the first job ends, which takes the Open below.
  out.WaitFor(3);
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
  ASSERT_EQ(out.got.size(), 4u);
  std::vector<std::string> order;
  for (const auto& [what, r] : out.got) {
    order.push_back(what);
    EXPECT_EQ(r.cancelled, what != "first") << what;
  }
  // The first job started first but is reported last: the others were handed back as cancelled,
  // without running, while it stood at the gate.
  EXPECT_EQ(order, (std::vector<std::string>{"second", "third", "fourth", "first"}));
  // After the stop nothing is taken.
  EXPECT_EQ(worker.Submit(MakeJob("late", note("late"), out)), 0u);
  // A refused job gets id 0 but still has its done callback called by the time Submit returns, so
  // code that waits for an outcome is not left waiting.
  ASSERT_EQ(out.got.size(), 5u);
  EXPECT_TRUE(out.got[4].second.cancelled);
  EXPECT_EQ(ran.size(), 1u);
}

// Observers hear a job's start, its progress when the permille moves, its
// status lines and its end; the job's own progress callback hears the same.
TEST_F(WorkerTest, JobEventsReachEveryObserver) {
  std::vector<JobEvent> events;
  std::mutex m;
  Subscription sub = session.Subscribe({{}, [&](const JobEvent& e) {
    // Events are raised while the job runs on the worker, so the vector needs a lock. After
    // WaitIdle the test reads and clears it without one.
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
  }});
  std::vector<int64_t> reported;
  Outcomes out;
  CardWorker worker(session);
  Job j = MakeJob("count", [](JobContext& job) {
    job.Status("counting");
    // 20001 calls against a total of 20000: one permille is 20 steps, so only 1001 of the calls,
    // for 0 to 1000 permille, should come through as progress events.
    for (int64_t i = 0; i <= 20000; ++i) job.Progress(i, 20000);
    return std::any();
  }, out);
  // Differs from the slot 1 that MakeJob sets, so the check of e.slot below shows that the job's
  // own slot is carried.
  j.slot = 2;
  j.progressed = [&](int64_t done, int64_t) { reported.push_back(done); };
  worker.Submit(std::move(j));
  worker.WaitIdle();

  // Protects the indexing below: front(), [1] and back() need the start, the status line and the
  // end to be there.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, JobEvent::Kind::kStarted);
  EXPECT_EQ(events[1].kind, JobEvent::Kind::kStatus);
  EXPECT_EQ(events[1].status, "counting");
  EXPECT_EQ(events.back().kind, JobEvent::Kind::kEnded);
  EXPECT_TRUE(events.back().ok);
  EXPECT_EQ(events.back().done, 20000);
  std::vector<int64_t> progress;
  for (const JobEvent& e : events) {
    EXPECT_EQ(e.slot, 2);
    EXPECT_EQ(e.what, "count");
    EXPECT_EQ(e.id, events.front().id);
    if (e.kind == JobEvent::Kind::kProgress) progress.push_back(e.done);
  }
  // One report for each permille, 0 to 1000, in order.
  ASSERT_EQ(progress.size(), 1001u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // The job's own callback is thinned out just as the observers' events are: the same reports in
  // the same order.
  EXPECT_EQ(progress, reported);

  // A job that fails ends with its error.
  events.clear();
  worker.Submit(MakeJob("fail", [](JobContext&) -> std::any { throw std::runtime_error("bad block"); }, out));
  worker.WaitIdle();
  ASSERT_FALSE(events.empty());
  // The end event of a failed job carries the error text in status, the field that held the status
  // line above.
  EXPECT_FALSE(events.back().ok);
  EXPECT_EQ(events.back().status, "bad block");
}

// ---- settings events

TEST_F(WorkerTest, SettingsChangesReachObserversUntilTheyUnsubscribe) {
  struct Case {
    const char* name;
    std::function<void(Session&)> change;
    // Gets the state before the first event and the state after the last one, because one change
    // may be told in several events.
    std::function<bool(const CardSettings& before, const CardSettings& after)> shows;
  };
  // The rows build on one another and must stay in this order: the run row expects a stopped card,
  // the trigger row then moves it to external trigger, and the last row stops it. In the
  // attenuation row mask 0x4 is bit 2, so the entry that goes from -1 to 9 is attenuator[2].
  const std::vector<Case> cases = {
      {"open", [](Session& s) { s.Open(1); }, [](auto& b, auto& a) { return !b.open && a.open; }},
      {"clock", [](Session& s) { s.SetClock(1, 75000000); }, [](auto&, auto& a) { return a.clock == 75000000u && a.clock_known; }},
      {"run", [](Session& s) { s.Run(1, false); }, [](auto& b, auto& a) { return b.mode == RunMode::kStopped && a.mode == RunMode::kRunning; }},
      {"trigger source", [](Session& s) { s.SetTriggerSource(1, true); }, [](auto&, auto& a) { return a.external_trigger && a.mode == RunMode::kExternalTrigger; }},
      {"attenuation", [](Session& s) { s.SetAttenuation(1, 0x4, 9); }, [](auto& b, auto& a) { return b.attenuator[2] == -1 && a.attenuator[2] == 9; }},
      {"markers", [](Session& s) { s.SetDownloadMarkers(1, false); }, [](auto& b, auto& a) { return b.markers && !a.markers; }},
      {"stop", [](Session& s) { s.Stop(1); }, [](auto&, auto& a) { return a.mode == RunMode::kStopped; }},
  };
  std::vector<SettingsChange> seen;
  Subscription sub = session.Subscribe({[&](const SettingsChange& c) { seen.push_back(c); }, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the events of the row before, so that front() and back() below span this row's change
    // alone.
    seen.clear();
    c.change(session);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().slot, 1);
    EXPECT_TRUE(c.shows(seen.front().before, seen.back().after));
    // What the observer is told is the record itself.
    EXPECT_EQ(seen.back().after, session.Settings(1));
  }
  // The same setting again changes nothing and tells nobody.
  seen.clear();
  // Already false since the markers row, so the session has to compare values and not just report
  // calls.
  session.SetDownloadMarkers(1, false);
  EXPECT_TRUE(seen.empty());

  // A second observer hears the same; once reset, neither hears more.
  int second = 0;
  Subscription other = session.Subscribe({[&](const SettingsChange&) { ++second; }, {}});
  session.SetClock(1, 37500000);
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(seen.empty());
  sub.Reset();
  { Subscription gone = std::move(other); }
  // Both observers are gone by now: sub through Reset, other by being moved into a Subscription
  // whose scope has ended.
  seen.clear();
  // Differs from the current 37500000, so the silence comes from unsubscribing and not from an
  // unchanged setting. The last check shows that the record itself still moved.
  session.SetClock(1, 150000000);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(second, 1);
  EXPECT_EQ(session.Settings(1).clock, 150000000u);
}

TEST_F(WorkerTest, AnObserverMayUnsubscribeItselfAndOutliveTheSession) {
  Subscription sub;
  int heard = 0;
  auto s = std::make_unique<Session>();
  // Holds sub by reference and resets it during its own call, so the session must bear an observer
  // leaving while it is being notified.
  sub = s->Subscribe({[&](const SettingsChange&) {
    ++heard;
    sub.Reset();
  }, {}});
  s->SetDownloadMarkers(1, false);
  // A real change, false to true, so heard would reach 2 if the subscription were still in place.
  s->SetDownloadMarkers(1, true);
  EXPECT_EQ(heard, 1);
  Subscription late = s->Subscribe({[&](const SettingsChange&) { ++heard; }, {}});
  s.reset();
  late.Reset();  // the session is gone: nothing to leave
  EXPECT_EQ(heard, 1);
}

// ---- the access count

// Every access the library makes is counted, through the backend's
// operations (traced) and through a direct window alike, so the count after
// a download is what the session expects from its size.
TEST_F(WorkerTest, TheAccessCountIsWhatADownloadMakes) {
  struct Case {
    uint32_t channels;
    int32_t samples;
    bool triggered;
  };
  const Case cases[] = {{0x01, 64, false}, {0xFF, 64, false}, {0x05, 1000, true}, {0x80, 8, true}};
  for (const bool traced : {true, false}) {
    Configure("");
    kv6420_sim_record(traced ? 1 : 0);
    ASSERT_EQ(session.Open(1), 0);
    // Long enough for the longest case, 1000 samples. One buffer also serves the cases with
    // several channels, since the selected channels get the same samples.
    std::vector<uint16_t> samples(1000, 7);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.channels) + "/" + std::to_string(c.samples) + (traced ? " traced" : " direct"));
      session.Stop(1);
      // Empties the trace, so that the Take() further down holds only the accesses of the call
      // being measured.
      Take();
      // The count is a running total for the slot, so the cost of one call is the difference of
      // two readings.
      const uint64_t before = kv6420_pci_accesses(1);
      kv6420_CreateSingleSegment(1, c.channels, c.samples, 0, samples.data(), c.triggered ? 1 : 0);
      const uint64_t made = kv6420_pci_accesses(1) - before;
      // The bus is switched on and off around the call: two writes each way.
      const int64_t bracket = static_cast<int64_t>(made) - internal::SingleSegmentAccesses(c.channels, c.samples, c.triggered);
      // What is left over the estimate has to stay a small constant whatever the size. A mistake
      // per row would grow with the samples and leave this range in the longer cases.
      EXPECT_GE(bracket, 0);
      EXPECT_LE(bracket, 8);
      if (traced) EXPECT_EQ(Take().size(), made);
    }
    // A clear of a segment's area writes each of its words once.
    const uint64_t before = kv6420_pci_accesses(1);
    kv6420_CleanSingleSegmentArea(1, 5000);
    const auto made = static_cast<int64_t>(kv6420_pci_accesses(1) - before);
    // The data area for 5000 samples and two blocks more, one for the lead and one for the
    // trailing.
    const int64_t words = kv6420::layout::SingleSegmentWords(5000) + 2 * kv6420::layout::kBlockWords;
    EXPECT_GE(made, words);
    EXPECT_LE(made, words + 8);
    session.Close(1);
  }
  // Slots 0 and 5, which this test never opens, read as zero.
  EXPECT_EQ(kv6420_pci_accesses(0), 0u);
  EXPECT_EQ(kv6420_pci_accesses(5), 0u);
}

TEST_F(WorkerTest, TheAccessCountIsWhatEachTestMakes) {
  Configure("cards=1");
  kv6420_sim_record(0);
  ASSERT_EQ(session.Open(1), 0);
  for (const char* test : {"MemTest", "Sine_64x", "Zeros"}) {
    SCOPED_TRACE(test);
    const uint64_t before = kv6420_pci_accesses(1);
    std::vector<std::pair<int64_t, int64_t>> reports;
    session.RunTest(1, test, 1, [&](int64_t done, int64_t total) { reports.emplace_back(done, total); });
    const auto made = static_cast<int64_t>(kv6420_pci_accesses(1) - before);
    // The estimate may not exceed the real count, and may fall short of it by 16 accesses at most.
    EXPECT_GE(made, rules::TestAccesses(test));
    EXPECT_LE(made, rules::TestAccesses(test) + 16);
    EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{1, 1}}));
    // Nothing may be left here once RunTest has returned; a value would mean that its count was
    // still open.
    EXPECT_FALSE(session.CallProgress()) << "a call is still counted";
  }
}

}  // namespace
