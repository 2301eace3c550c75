// Calls that meet each other, against a reference model of the MP services: random sequences of
// blocking and non-blocking StartupAllAPs/StartupThisAP (single-thread and simultaneous, with
// procedures that return, that spin until their time-out resets them, and that call back into
// the protocol from the AP), EnableDisableAP on busy and free APs, time passing (the periodic
// poll), notification functions that chain the next call, SwitchBSP to free and busy APs with
// work out on others (the old BSP enabled or not), and parking by notification at the end, in
// every sleep mode.
//
// The model knows which call owns each AP. Where host scheduling decides whether a call has
// finished when the next one looks (a procedure started in the same poll), it accepts either
// answer and follows what happened; everything else is exact. After every step: each call is
// completed at most once (its event signalled once, Finished and the failed list as its
// outcome), no procedure runs where it was not sent or twice, the records agree with the model;
// at the end nothing is left busy. After a switch the numbers stay with the processors: the BSP
// is the one switched to, the old BSP an AP (disabled when asked), processor information and
// WhoAmI say so, and no two processors share a stack.
//
// The simulator exchanges the processors of the two sides of a switch instead of their stacks,
// and cannot restart either of them by INIT afterwards: the model then keeps both out of
// everything that ends in an INIT (spinners, enabling, parking), and halt mode, where every
// wake-up is an INIT, only sees the switches that are refused.
//
// Bounded by default; X64CPU_MP_INTERACTION_SEQUENCES sets the sequences per sleep mode,
// X64CPU_MP_INTERACTION_SEED the first seed. Each failure names its seed.
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include <ucontext.h>

#include "mp/ap_state.h"
#include "mp/parking.h"
#include "mp_fixture.h"
#include "platform/cpu.h"

namespace {

constexpr UINTN Aps = 4; // five processors, BSP 0 until a switch
constexpr UINT64 SpinTimeoutUs = 5'000'000;    // non-blocking spinners: expire only when time is advanced
constexpr UINT64 AdvanceNs = 6'000'000'000ull; // more than SpinTimeoutUs
constexpr UINT64 BlockingSpinTimeoutUs = 20'000;

uint64_t EnvNumber(const char *name, uint64_t fallback) {
  const char *text = std::getenv(name);
  return text != nullptr ? std::strtoull(text, nullptr, 0) : fallback;
}

struct Call;
struct Sequence;

// What a procedure does, and where it ran.
struct Job {
  Sequence *seq = nullptr;
  Call *call = nullptr;
  std::set<UINTN> spinOn; // spins until reset here
  bool reenter = false;   // calls the protocol from the AP first
  bool holdForSwitch = false;     // returns once a switch has begun (or is released)
  UINTN bspAtStart = 0;
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  std::atomic<uint32_t> runs[Aps + 1] = {};
  std::atomic<uint32_t> wrongApStatus{0};
  std::atomic<uint32_t> unknown{0};
};

enum class Chain { None, SameApQuick, SameApSpin, SameApBlocking, BatchQuick, DisableSameAp };

struct Call {
  uint32_t id = 0;
  bool batch = false;
  bool single = false; // SingleThread of a batch
  bool blocking = false;
  std::set<UINTN> aps;      // the APs it was given (batch: enabled APs at its start)
  bool spinner = false;     // some AP spins until its time-out
  uint64_t startedEpoch = 0; // time advances before its start
  bool startedSettled = false;
  EFI_EVENT event = nullptr;
  BOOLEAN finished = 0x55;
  UINTN *failed = reinterpret_cast<UINTN *>(1);
  bool completed = false;
  uint32_t settledRuns[Aps + 1] = {}; // runs seen when the APs were last quiet
  Chain chain = Chain::None;
  Job job;
};

struct Sequence {
  EFI_MP_SERVICES_PROTOCOL *mp = nullptr;
  EFI_BOOT_SERVICES *bs = nullptr;
  sim::Firmware *fw = nullptr;
  sim::LocalApicModel *apicModel = nullptr;
  std::mt19937 random;
  std::deque<std::unique_ptr<Call>> calls;
  std::vector<bool> enabled = std::vector<bool>(Aps + 1, true);
  Call *owner[Aps + 1] = {};
  Call *batchOwner = nullptr;
  uint64_t epoch = 0; // advances of time past every spinner's time-out
  uint32_t nextId = 1;
  bool parked = false;
  bool draining = false; // notifications chain nothing
  UINTN bsp = 0;
  bool haltMode = false;   // switches only where they are refused
  bool mayStartSwitches = false;
  std::set<UINTN> swapped; // took part in a switch: never restarted by INIT (see above)
  std::vector<std::string> errors;
  std::vector<std::string> trace;

  uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(random() % n); }
  // The k-th processor that is not the BSP (k below Aps).
  UINTN ApNumber(uint32_t k) const { return k < bsp ? k : k + 1; }
  void Error(const std::string &text) { errors.push_back(text); }

  uint64_t SignalCount(const Call &c) const { return c.event ? fw->Event(c.event)->signalCount : 0; }

  // Observed completions update the model: an event signalled means its call ended.
  void Observe() {
    for (auto &c : calls) {
      if (c->completed || c->blocking) continue;
      const uint64_t n = SignalCount(*c);
      if (n > 1) Error("call " + std::to_string(c->id) + " signalled " + std::to_string(n) + " times");
      if (n >= 1) Finish(*c);
    }
  }

  void Free(Call &c) {
    for (UINTN n = 0; n <= Aps; ++n)
      if (owner[n] == &c) owner[n] = nullptr;
    if (batchOwner == &c) batchOwner = nullptr;
  }

  // The outcome of a finished call, checked against what its procedure did.
  void Finish(Call &c) {
    trace.push_back("  call " + std::to_string(c.id) + " completed");
    c.completed = true;
    Free(c);
    const bool timedOut = c.spinner && !parked;
    if (!c.batch) {
      const UINTN ap = *c.aps.begin();
      const bool ok = !c.spinner && !(parked && c.job.runs[ap] == 0);
      if (c.finished != (ok ? TRUE : FALSE))
        Error("call " + std::to_string(c.id) + ": Finished " + std::to_string(c.finished));
      if (c.job.runs[ap] > 1) Error("call " + std::to_string(c.id) + " ran twice on " + std::to_string(ap));
      if (!parked && c.job.runs[ap] != 1) Error("call " + std::to_string(c.id) + " did not run on " + std::to_string(ap));
    } else {
      std::set<UINTN> expectFailed;
      bool blocked = false;
      for (UINTN n : c.aps) {
        const bool spins = c.job.spinOn.count(n) != 0;
        const uint32_t r = c.job.runs[n];
        if (r > 1) Error("call " + std::to_string(c.id) + " ran twice on " + std::to_string(n));
        if (c.single && blocked) {
          if (r != 0) Error("call " + std::to_string(c.id) + " ran past its spinner on " + std::to_string(n));
          expectFailed.insert(n);
          continue;
        }
        if (!parked && !timedOut && r != 1) Error("call " + std::to_string(c.id) + " not run on " + std::to_string(n));
        if (timedOut && r == 0) expectFailed.insert(n);
        if (spins) {
          expectFailed.insert(n);
          blocked = true;
        }
      }
      if (timedOut) {
        if (c.failed == nullptr || c.failed == reinterpret_cast<UINTN *>(1)) {
          Error("call " + std::to_string(c.id) + ": no failed list");
        } else {
          // Listed: every AP that did not finish (the spinner, those never reached) and, at
          // most, one that finished as the time-out struck; never one outside the call.
          std::set<UINTN> got;
          for (UINTN i = 0; c.failed[i] != END_OF_CPU_LIST && i <= Aps; ++i) got.insert(c.failed[i]);
          for (UINTN n : expectFailed)
            if (!got.count(n)) Error("call " + std::to_string(c.id) + ": " + std::to_string(n) + " not listed as failed");
          for (UINTN n : got)
            if (!c.aps.count(n)) Error("call " + std::to_string(c.id) + ": " + std::to_string(n) + " listed, not in it");
          bs->FreePool(c.failed);
          c.failed = nullptr;
        }
      }
    }
    for (UINTN n = 0; n <= Aps; ++n)
      if (!c.aps.count(n) && c.job.runs[n] != 0) Error("call " + std::to_string(c.id) + " ran on " + std::to_string(n));
    if (c.job.wrongApStatus) Error("call " + std::to_string(c.id) + ": a member called on an AP was not refused");
  }

  // Whether the entry poll of a member finds call c finished (true), still running (false), or
  // whether that depends on the host's scheduling (nullopt).
  std::optional<bool> Completable(const Call &c) const {
    if (c.completed) return true;
    if (c.spinner) return c.startedEpoch < epoch;
    if (c.batch && c.single && c.aps.size() > 1) return std::nullopt; // walked one poll at a time
    if (c.startedSettled) return true;
    return std::nullopt;
  }

  // Whether the entry poll frees AP n of call c.
  std::optional<bool> Released(const Call &c, UINTN n) const {
    const auto whole = Completable(c);
    if (!c.batch || (whole.has_value() && *whole)) return whole;
    if (c.job.spinOn.count(n)) return false;
    if (c.startedSettled && c.settledRuns[n] == 1) return true;
    if (c.single && !c.job.spinOn.empty() && *c.job.spinOn.begin() < n) return false; // never reached
    return std::nullopt;
  }

  // (call, AP): the call holds that AP; WholeBatch: the call's batch itself; Chainer: its
  // notification may start a call that stands in the way.
  using Holder = std::pair<Call *, UINTN>;
  static constexpr UINTN Chainer = ~UINTN{0};
  static constexpr UINTN WholeBatch = ~UINTN{0} - 1; // not 0: after a switch processor 0 is an AP

  // What the member's own first poll would complete of the calls known to be finished is
  // completed first, so that the model judges the member on the state it meets; calls whose end
  // depends on scheduling may still end inside the member.
  void PrePoll() {
    if (parked) return;
    SuspendPolling();
    PollNonBlockingCalls();
    ResumePolling();
    Observe();
  }

  // Uncertain calls whose notification would start a batch stand in the way of everything.
  void AddChainers(std::vector<Holder> &busy, const Call *self = nullptr) {
    for (auto &c : calls)
      if (c.get() != self && !c->completed && !c->blocking && c->chain == Chain::BatchQuick && !Completable(*c).has_value())
        busy.push_back({c.get(), Chainer});
  }

  // Checks the status of a member against the model; `busy` lists what stands in the way.
  // Returns whether the call was accepted.
  // Judged on what the model knew before the member ran: whether something certainly stands in
  // the way, or may (its end, or its notification's next call, depends on scheduling).
  struct Outlook {
    bool certainBusy = false;
    bool uncertain = false;
  };
  Outlook Look(const std::vector<Holder> &busy) const {
    Outlook o;
    for (const Holder &b : busy) {
      const auto done = b.second == Chainer ? std::optional<bool>{}
                        : b.second == WholeBatch ? Completable(*b.first)
                                            : Released(*b.first, b.second);
      if (!done.has_value()) o.uncertain = true;
      else if (!*done) o.certainBusy = true;
    }
    return o;
  }

  // The status of a call against the model: refused when a target is certainly busy, accepted when
  // none is, either when the model cannot tell.
  void CheckStatus(const char *what, EFI_STATUS got, EFI_STATUS accepted, EFI_STATUS refused, bool certainBusy,
                   bool uncertain) {
    const EFI_STATUS want = certainBusy ? refused : accepted;
    if (!certainBusy && uncertain) {
      if (got != accepted && got != refused) Error(std::string(what) + ": status " + std::to_string(got));
    } else if (got != want) {
      Error(std::string(what) + ": status " + std::to_string(got) + ", model " + std::to_string(want));
    }
  }

  bool Judge(const char *what, EFI_STATUS got, EFI_STATUS accepted, const Outlook &o, const std::vector<Holder> &busy,
             EFI_STATUS refused) {
    const bool certainBusy = o.certainBusy, uncertain = o.uncertain;
    CheckStatus(what, got, accepted, refused, certainBusy, uncertain);
    Observe();
    if (got == accepted) {
      for (const Holder &b : busy)
        if (b.second != Chainer && (!b.first->batch || b.second == WholeBatch) && !b.first->completed)
          Error(std::string(what) + " accepted while call " + std::to_string(b.first->id) + " is out");
    }
    return got == accepted;
  }

  std::vector<Holder> Owners(const std::set<UINTN> &aps) {
    std::vector<Holder> busy;
    for (UINTN n : aps)
      if (owner[n] != nullptr) busy.push_back({owner[n], n});
    return busy;
  }

  Call &NewCall() {
    calls.push_back(std::make_unique<Call>());
    Call &c = *calls.back();
    c.id = nextId++;
    c.job.seq = this;
    c.job.call = &c;
    c.startedEpoch = epoch;
    return c;
  }

  EFI_EVENT MakeEvent(Call &c);

  // The APs are quiet: every procedure that returns has returned.
  void Settle() {
    for (auto &c : calls) {
      c->startedSettled = true;
      for (UINTN n = 0; n <= Aps; ++n) c->settledRuns[n] = c->job.runs[n];
    }
  }

  // Checks the status of a member against the model; `busy` lists the calls whose APs stand in
  // the way. Returns whether the call was accepted.
  bool Judge(const char *what, EFI_STATUS got, EFI_STATUS accepted, const std::vector<Call *> &busy,
             EFI_STATUS refused) {
    bool certainBusy = false, uncertain = false;
    for (Call *b : busy) {
      const auto done = Completable(*b);
      if (!done.has_value()) uncertain = true;
      else if (!*done) certainBusy = true;
    }
    CheckStatus(what, got, accepted, refused, certainBusy, uncertain);
    Observe();
    if (got == accepted) {
      for (Call *b : busy)
        if (!b->completed) Error(std::string(what) + " accepted while call " + std::to_string(b->id) + " is out");
    }
    return got == accepted;
  }


  // ---- members, model side and driver side ------------------------------------------------

  void StartThis(UINTN ap, bool blocking, bool spin, Chain chain, bool reenter, bool holdForSwitch = false) {
    if (swapped.count(ap)) spin = false; // its time-out would restart it by INIT
    Call &c = NewCall();
    trace.push_back("call " + std::to_string(c.id) + ": StartupThisAP(" + std::to_string(ap) + (blocking ? ", blocking" : "") +
                    (spin ? ", spin" : "") + (holdForSwitch ? ", until a switch" : "") + ", chain " + std::to_string(static_cast<int>(chain)) + ")");
    c.aps = {ap};
    c.blocking = blocking;
    c.spinner = spin;
    c.chain = chain;
    c.job.reenter = reenter;
    c.job.holdForSwitch = holdForSwitch;
    c.job.bspAtStart = bsp;
    if (spin) c.job.spinOn = {ap};
    const UINT64 timeout = spin ? (blocking ? BlockingSpinTimeoutUs : SpinTimeoutUs) : 0;
    EFI_EVENT event = blocking ? nullptr : MakeEvent(c);
    PrePoll();
    std::vector<Holder> busy = Owners({ap});
    AddChainers(busy, &c);
    const bool wasEnabled = enabled[ap];
    const Outlook outlook = Look(busy);
    const EFI_STATUS status = mp->StartupThisAP(mp, Run, ap, event, timeout, &c.job, &c.finished);
    if (parked) {
      if (status != EFI_NOT_READY) Error("StartupThisAP after parking: " + std::to_string(status));
      c.completed = true;
      return;
    }
    if (!wasEnabled || (!enabled[ap] && status == EFI_INVALID_PARAMETER)) {
      if (status != EFI_INVALID_PARAMETER) Error("StartupThisAP on a disabled AP: " + std::to_string(status));
      c.completed = true;
      return;
    }
    const EFI_STATUS accepted = blocking ? (spin ? EFI_TIMEOUT : EFI_SUCCESS) : EFI_SUCCESS;
    if (!Judge("StartupThisAP", status, accepted, outlook, busy, EFI_NOT_READY)) {
      c.completed = true;
      for (UINTN n = 0; n <= Aps; ++n)
        if (c.job.runs[n] != 0) Error("refused StartupThisAP ran");
      return;
    }
    if (blocking) {
      Finish(c);
    } else {
      owner[ap] = &c;
    }
  }

  // A blocking StartupThisAP whose time-out is shorter than any wake-up (in halt mode shorter
  // than the INIT and the start-up IPIs take): it ends done or timed out, and the AP is free
  // afterwards either way. Which one depends on when the AP gets there.
  void ShortTimeout(UINTN ap, bool spin) {
    if (swapped.count(ap)) return; // its time-out would restart it by INIT
    Call &c = NewCall();
    const UINT64 timeout = 1 + Pick(150);
    trace.push_back("call " + std::to_string(c.id) + ": StartupThisAP(" + std::to_string(ap) + ", blocking, " +
                    std::to_string(timeout) + " us" + (spin ? ", spin" : "") + ")");
    c.aps = {ap};
    c.blocking = true;
    c.spinner = spin;
    c.completed = true;
    if (spin) c.job.spinOn = {ap};
    c.job.bspAtStart = bsp;
    PrePoll();
    std::vector<Holder> busy = Owners({ap});
    AddChainers(busy, &c);
    const bool wasEnabled = enabled[ap];
    const Outlook outlook = Look(busy);
    const EFI_STATUS status = mp->StartupThisAP(mp, Run, ap, nullptr, timeout, &c.job, &c.finished);
    Observe();
    if (!wasEnabled || (!enabled[ap] && status == EFI_INVALID_PARAMETER)) {
      if (status != EFI_INVALID_PARAMETER) Error("StartupThisAP on a disabled AP: " + std::to_string(status));
      return;
    }
    const uint32_t runs = c.job.runs[ap];
    if (status == EFI_NOT_READY && (outlook.certainBusy || outlook.uncertain)) {
      if (runs != 0) Error("refused StartupThisAP ran");
      return;
    }
    if (outlook.certainBusy) Error("short StartupThisAP accepted on a busy AP: " + std::to_string(status));
    if (status == EFI_SUCCESS) {
      if (spin) Error("short StartupThisAP on a spinner succeeded");
      if (c.finished != TRUE || runs != 1) Error("short StartupThisAP succeeded with Finished " + std::to_string(c.finished) +
                                                 ", " + std::to_string(runs) + " runs");
    } else if (status == EFI_TIMEOUT) {
      if (c.finished != FALSE || runs > 1) Error("short StartupThisAP timed out with Finished " + std::to_string(c.finished) +
                                                 ", " + std::to_string(runs) + " runs");
    } else {
      Error("short StartupThisAP: status " + std::to_string(status));
    }
    for (UINTN n = 0; n <= Aps; ++n)
      if (n != ap && c.job.runs[n] != 0) Error("call " + std::to_string(c.id) + " ran on " + std::to_string(n));
    const AP_RECORD &record = MpControl->ApRecords[ap];
    if (record.State != AP_IDLE || record.CallInFlight) Error("AP " + std::to_string(ap) + " not free after a short call");
  }

  // Parking from a notification (a timer at TPL_CALLBACK, interrupts on) inside a blocking call
  // whose AP spins: the call returns EFI_ABORTED, a batch lists the spinner as failed. Other
  // calls out are completed by the parking as at any other time.
  static VOID EFIAPI ParkFromTimer(EFI_EVENT, VOID *Context) {
    static EFI_GUID parkGuid = PARK_NOTIFY_GUID;
    static int marker;
    EFI_HANDLE handle = nullptr;
    auto *bs = static_cast<EFI_BOOT_SERVICES *>(Context);
    bs->InstallProtocolInterface(&handle, &parkGuid, EFI_NATIVE_INTERFACE, &marker);
  }

  void ParkInsideBlockingCall() {
    std::vector<UINTN> free;
    bool allFree = batchOwner == nullptr;
    for (UINTN n = 0; n <= Aps; ++n) {
      if (n == bsp || !enabled[n]) continue;
      if (owner[n] == nullptr) free.push_back(n);
      else allFree = false;
    }
    if (free.empty()) return;
    const UINTN spinner = free[Pick(static_cast<uint32_t>(free.size()))];
    const bool batch = allFree && Pick(2) == 0;
    trace.push_back(std::string("parking inside a blocking ") + (batch ? "StartupAllAPs" : "StartupThisAP") +
                    ", spinner " + std::to_string(spinner));
    Call &c = NewCall();
    c.blocking = true;
    c.spinner = true;
    c.batch = batch;
    c.job.spinOn = {spinner};
    c.completed = true;
    EFI_EVENT timer = nullptr;
    bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ParkFromTimer, bs, &timer);
    bs->SetTimer(timer, TimerRelative, 10'000); // 1 ms
    const uint64_t interrupts = fw->Bsp().rflags;
    fw->Bsp().rflags |= RFLAGS_IF;
    UINTN *failed = nullptr;
    const EFI_STATUS status = batch ? mp->StartupAllAPs(mp, Run, FALSE, nullptr, 100'000, &c.job, &failed)
                                    : mp->StartupThisAP(mp, Run, spinner, nullptr, 100'000, &c.job, &c.finished);
    fw->Bsp().rflags = interrupts;
    bs->CloseEvent(timer);
    if (status == EFI_NOT_READY && !Parking.Parked) return; // something uncertain still held an AP
    if (!Parking.Parked) Error("the timer did not park inside the blocking call");
    if (status != EFI_ABORTED) Error("blocking call ended by parking: status " + std::to_string(status));
    if (batch) {
      bool listed = false;
      for (UINTN i = 0; failed != nullptr && failed[i] != END_OF_CPU_LIST && i <= Aps; ++i) {
        listed |= failed[i] == spinner;
        if (failed[i] == bsp || failed[i] > Aps) Error("failed list names " + std::to_string(failed[i]));
      }
      if (!listed) Error("the spinner cut short by parking is not listed as failed");
      if (failed != nullptr) bs->FreePool(failed);
    } else if (c.finished != FALSE) {
      Error("blocking StartupThisAP ended by parking: Finished " + std::to_string(c.finished));
    }
    if (c.job.runs[spinner] > 1) Error("the spinner ran twice");
  }

  // Code on an idle AP outside any procedure and any registered handler (a gate of another
  // owner, a chained hand-off handler), run on that AP's stack slot, sometimes after a procedure
  // left the BSP's IDTR loaded there: every member answers as on an AP and changes nothing.
  void ForeignCodeOnIdleAp(UINTN ap);

  void StartAll(bool blocking, bool single, bool spin, Chain chain) {
    Call &c = NewCall();
    trace.push_back("call " + std::to_string(c.id) + ": StartupAllAPs(" + (single ? "single" : "all") +
                    (blocking ? ", blocking" : "") + (spin ? ", spin" : "") + ", chain " +
                    std::to_string(static_cast<int>(chain)) + ")");
    c.batch = true;
    c.single = single;
    c.blocking = blocking;
    c.chain = chain;
    PrePoll();
    for (UINTN n = 0; n <= Aps; ++n)
      if (n != bsp && enabled[n]) c.aps.insert(n);
    std::vector<UINTN> maySpin;
    for (UINTN n : c.aps)
      if (!swapped.count(n)) maySpin.push_back(n);
    if (spin && !maySpin.empty()) {
      c.job.spinOn = {maySpin[Pick(static_cast<uint32_t>(maySpin.size()))]};
      c.spinner = true;
    }
    const UINT64 timeout = c.spinner ? (blocking ? BlockingSpinTimeoutUs : SpinTimeoutUs) : 0;
    EFI_EVENT event = blocking ? nullptr : MakeEvent(c);
    UINTN *failed = reinterpret_cast<UINTN *>(1);
    UINTN **failedArg = blocking ? &failed : &c.failed;
    std::vector<Holder> busy = Owners(c.aps);
    if (batchOwner != nullptr) busy.push_back({batchOwner, WholeBatch});
    AddChainers(busy, &c);
    const Outlook outlook = Look(busy);
    const EFI_STATUS status = mp->StartupAllAPs(mp, Run, single, event, timeout, &c.job, failedArg);
    // A notification that ran inside the call may have disabled an AP before the batch began.
    for (UINTN n = 0; n <= Aps; ++n)
      if (!enabled[n]) c.aps.erase(n);
    if (c.job.spinOn.size() && !c.aps.count(*c.job.spinOn.begin())) {
      c.job.spinOn.clear();
      c.spinner = false;
    }
    if (parked || c.aps.empty()) {
      if (status != EFI_NOT_STARTED) Error("StartupAllAPs with nobody to start: " + std::to_string(status));
      c.completed = true;
      return;
    }
    const EFI_STATUS accepted = blocking && c.spinner ? EFI_TIMEOUT : EFI_SUCCESS;
    if (!Judge("StartupAllAPs", status, accepted, outlook, busy, EFI_NOT_READY)) {
      c.completed = true;
      if (*failedArg != nullptr) Error("refused StartupAllAPs left a failed list");
      return;
    }
    if (blocking) {
      c.failed = failed;
      Finish(c);
      if (!c.spinner && failed != nullptr) Error("blocking StartupAllAPs without a time-out gave a failed list");
    } else {
      for (UINTN n : c.aps) owner[n] = &c;
      batchOwner = &c;
    }
  }

  void EnableDisable(UINTN ap, bool enable) {
    if (enable && swapped.count(ap)) return; // enabling restarts a free AP by INIT
    trace.push_back(std::string(enable ? "enable " : "disable ") + std::to_string(ap));
    PrePoll();
    std::vector<Holder> busy = Owners({ap});
    AddChainers(busy);
    const Outlook outlook = Look(busy);
    const EFI_STATUS status = mp->EnableDisableAP(mp, ap, enable, nullptr);
    if (parked) {
      if (status != EFI_UNSUPPORTED) Error("EnableDisableAP after parking: " + std::to_string(status));
      return;
    }
    if (enable || !enabled[ap]) {
      // Enabling never touches a call (a busy AP is enabled already); disabling twice is fine.
      if (status != EFI_SUCCESS) Error("EnableDisableAP(" + std::to_string(enable) + "): " + std::to_string(status));
      Observe();
      if (enable) enabled[ap] = true;
      return;
    }
    if (Judge("EnableDisableAP(disable)", status, EFI_SUCCESS, outlook, busy, EFI_UNSUPPORTED)) enabled[ap] = false;
  }

  // SwitchBSP from the BSP to Target with work out: refused with EFI_NOT_READY while a call owns
  // the target (running, done and not collected, or queued in a single-thread batch).
  void Switch(UINTN target, bool enableOld) {
    // Now and then work out on another AP that returns while the switch is in progress.
    Call *holder = nullptr;
    if (!haltMode && mayStartSwitches && !parked && Pick(2) == 0) {
      std::vector<UINTN> free;
      for (UINTN n = 0; n <= Aps; ++n)
        if (n != bsp && n != target && enabled[n] && owner[n] == nullptr) free.push_back(n);
      if (!free.empty()) {
        const size_t index = calls.size(); // notifications inside the call may add calls after it
        StartThis(free[Pick(static_cast<uint32_t>(free.size()))], false, false, Chain::None, false, true);
        holder = calls[index].get();
      }
    }
    SwitchTo(target, enableOld);
    if (holder != nullptr) {
      holder->job.release = true;
      // Returned before the model goes on: a spinning AP counts as quiet to the simulator.
      if (!holder->completed || holder->job.runs[*holder->aps.begin()] != 0) {
        for (int i = 0; i < 10000 && !holder->job.returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!holder->job.returned) Error("call " + std::to_string(holder->id) + " never returned from its procedure");
      }
    }
  }

  void SwitchTo(UINTN target, bool enableOld) {
    PrePoll();
    std::vector<Holder> busy;
    if (target <= Aps) busy = Owners({target});
    AddChainers(busy);
    const Outlook outlook = Look(busy);
    EFI_STATUS refusal = EFI_SUCCESS; // decided before any busy test
    if (target > Aps) refusal = EFI_NOT_FOUND;
    else if (target == bsp || !enabled[target]) refusal = EFI_INVALID_PARAMETER;
    else if (parked) refusal = EFI_NOT_READY;
    const bool certainRefusal = refusal != EFI_SUCCESS || outlook.certainBusy;
    if ((haltMode || !mayStartSwitches) && !certainRefusal) return;
    trace.push_back("switch to " + std::to_string(target) + (enableOld ? ", old BSP enabled" : ", old BSP disabled"));
    const bool wasEnabled = target <= Aps && enabled[target];
    const EFI_STATUS status = mp->SwitchBSP(mp, target, enableOld);
    if (refusal != EFI_SUCCESS) {
      if (status != refusal) Error("SwitchBSP: status " + std::to_string(status) + ", model " + std::to_string(refusal));
      Observe();
      CheckRoles();
      return;
    }
    if (wasEnabled && !enabled[target] && status == EFI_INVALID_PARAMETER) {
      Observe(); // a notification inside the call disabled the target first
      CheckRoles();
      return;
    }
    if (Judge("SwitchBSP", status, EFI_SUCCESS, outlook, busy, EFI_NOT_READY)) {
      const UINTN old = bsp;
      bsp = target;
      enabled[old] = enableOld;
      swapped.insert(old);
      swapped.insert(target);
    }
    CheckRoles();
  }

  // Processor information, WhoAmI and the stacks agree with the model's BSP and enabled APs (after
  // parking: those enabled when they were parked).
  void CheckRoles() {
    UINTN me = ~UINTN{0};
    if (mp->WhoAmI(mp, &me) != EFI_SUCCESS || me != bsp) Error("WhoAmI on the BSP: " + std::to_string(me));
    for (UINTN n = 0; n <= Aps; ++n) {
      EFI_PROCESSOR_INFORMATION info{};
      if (mp->GetProcessorInfo(mp, n, &info) != EFI_SUCCESS) {
        Error("GetProcessorInfo(" + std::to_string(n) + ") failed");
        continue;
      }
      if (((info.StatusFlag & PROCESSOR_AS_BSP_BIT) != 0) != (n == bsp))
        Error("processor " + std::to_string(n) + ": BSP flag " + std::to_string(info.StatusFlag));
      if (((info.StatusFlag & PROCESSOR_ENABLED_BIT) != 0) != (n == bsp || enabled[n]))
        Error("processor " + std::to_string(n) + ": enabled flag " + std::to_string(info.StatusFlag));
    }
    if (MpControl->BspIndex != bsp) Error("BspIndex " + std::to_string(MpControl->BspIndex));
    std::set<UINT64> tops;
    for (UINTN n = 0; n <= Aps; ++n)
      if (n != bsp) tops.insert(UINT64{MpControl->ProcessorTable[n].StackTop}); // packed field: by value
    if (tops.size() != Aps) Error("two processors share a stack");
  }

  // The periodic poll, once the time-outs of every spinner out have passed.
  void AdvanceTime() {
    trace.push_back("time passes");
    ++epoch;
    fw->AdvanceTime(AdvanceNs);
    fw->AdvanceTime(150'000'000);
    Observe();
  }

  void RunChain(Call &c) {
    if (c.batch || c.aps.empty()) {
      if (c.chain == Chain::BatchQuick) StartAll(false, Pick(2) == 1, false, Chain::None);
      return;
    }
    const UINTN ap = *c.aps.begin();
    switch (c.chain) {
    case Chain::None: break;
    case Chain::SameApQuick: StartThis(ap, false, false, Pick(3) == 0 ? Chain::SameApQuick : Chain::None, false); break;
    case Chain::SameApSpin: StartThis(ap, false, true, Chain::None, false); break;
    case Chain::SameApBlocking: StartThis(ap, true, false, Chain::None, false); break;
    case Chain::BatchQuick: StartAll(false, Pick(2) == 1, false, Chain::None); break;
    case Chain::DisableSameAp: EnableDisable(ap, false); break;
    }
  }

  static VOID EFIAPI Notify(EFI_EVENT Event, VOID *Context) {
    Call &c = *static_cast<Call *>(Context);
    Sequence &s = *c.job.seq;
    s.Observe(); // this call, and any completed with it
    if (!c.completed) s.Error("notify of call " + std::to_string(c.id) + " before its completion was visible");
    if (s.parked || s.draining) return;
    s.RunChain(c);
  }

  static VOID EFIAPI Run(VOID *Argument) {
    Job &job = *static_cast<Job *>(Argument);
    EFI_MP_SERVICES_PROTOCOL *mp = job.seq->mp;
    UINTN me = ~UINTN{0};
    if (mp->WhoAmI(mp, &me) != EFI_SUCCESS || me > Aps || me == job.seq->bsp) {
      job.unknown.fetch_add(1);
      return;
    }
    if (job.reenter) {
      // Members called on an AP are refused and change nothing the BSP relies on.
      BOOLEAN finished = TRUE;
      UINTN *failed = nullptr;
      if (mp->StartupThisAP(mp, Run, me == 1 ? 2 : 1, nullptr, 0, &job, &finished) != EFI_DEVICE_ERROR)
        job.wrongApStatus.fetch_add(1);
      if (mp->StartupAllAPs(mp, Run, FALSE, nullptr, 0, &job, &failed) != EFI_DEVICE_ERROR)
        job.wrongApStatus.fetch_add(1);
      if (mp->EnableDisableAP(mp, me, FALSE, nullptr) != EFI_DEVICE_ERROR) job.wrongApStatus.fetch_add(1);
      if (mp->SwitchBSP(mp, me, TRUE) != EFI_DEVICE_ERROR) job.wrongApStatus.fetch_add(1);
    }
    job.runs[me].fetch_add(1);
    if (job.spinOn.count(me) != 0) sim::SpinUntilReset();
    while (job.holdForSwitch && !job.release && !MpControl->BspSwitchActive && MpControl->BspIndex == job.bspAtStart)
      SpinPause();
    job.returned = true;
  }
};

VOID EFIAPI LoadIdtrProcedure(VOID *Argument) { LoadIdtr(static_cast<const DESCRIPTOR_TABLE_REGISTER *>(Argument)); }

struct ForeignCall {
  EFI_MP_SERVICES_PROTOCOL *mp = nullptr;
  sim::Processor *cpu = nullptr;
  UINTN number = ~UINTN{0};
  EFI_STATUS who = EFI_ABORTED, count = EFI_ABORTED, startThis = EFI_ABORTED, startAll = EFI_ABORTED,
             disable = EFI_ABORTED, swap = EFI_ABORTED;
};
ucontext_t ForeignReturn, ForeignContext;
ForeignCall *Foreign;
VOID EFIAPI NoProcedure(VOID *) {}

void RunForeignCall() {
  sim::CurrentProcessorScope onAp(*Foreign->cpu);
  EFI_MP_SERVICES_PROTOCOL *mp = Foreign->mp;
  UINTN total = 0, enabled = 0;
  Foreign->who = mp->WhoAmI(mp, &Foreign->number);
  Foreign->count = mp->GetNumberOfProcessors(mp, &total, &enabled);
  // Taken for the BSP, the rest would start work from an AP: not tried then.
  if (Foreign->count != EFI_DEVICE_ERROR) return;
  Foreign->startThis = mp->StartupThisAP(mp, NoProcedure, 1, nullptr, 0, nullptr, nullptr);
  Foreign->startAll = mp->StartupAllAPs(mp, NoProcedure, FALSE, nullptr, 0, nullptr, nullptr);
  Foreign->disable = mp->EnableDisableAP(mp, 1, FALSE, nullptr);
  Foreign->swap = mp->SwitchBSP(mp, 1, TRUE);
}

void Sequence::ForeignCodeOnIdleAp(UINTN ap) {
  if (parked) return;
  PrePoll();
  if (owner[ap] != nullptr || (batchOwner != nullptr && batchOwner->aps.count(ap))) return;
  trace.push_back("foreign code on idle AP " + std::to_string(ap));
  if (enabled[ap] && Pick(2) == 0) {
    DESCRIPTOR_TABLE_REGISTER idtr{};
    SaveIdtr(&idtr);
    const EFI_STATUS status = mp->StartupThisAP(mp, LoadIdtrProcedure, ap, nullptr, 0, &idtr, nullptr);
    if (status != EFI_SUCCESS && status != EFI_NOT_READY) Error("StartupThisAP(load IDTR): " + std::to_string(status));
    Observe();
  }
  const AP_RECORD &record = MpControl->ApRecords[ap];
  const UINT32 state = record.State;
  if (state != AP_IDLE && state != AP_DISABLED) return; // still owned (a chained call took it)
  sim::Processor *cpu = nullptr;
  for (uint32_t i = 0; i < fw->machine.ProcessorCount(); ++i)
    if (apicModel->ApicId(i) == MpControl->ProcessorTable[ap].LiveApicId) cpu = &fw->machine.Cpu(i);
  if (cpu == nullptr) {
    Error("no processor for AP " + std::to_string(ap));
    return;
  }
  ForeignCall call;
  call.mp = mp;
  call.cpu = cpu;
  Foreign = &call;
  const UINT64 top = MpControl->ProcessorTable[ap].StackTop;
  getcontext(&ForeignContext);
  ForeignContext.uc_stack.ss_sp = reinterpret_cast<void *>(top - MpControl->StackSize);
  ForeignContext.uc_stack.ss_size = MpControl->StackSize - 64; // the words the start-up code keeps at the top
  ForeignContext.uc_link = &ForeignReturn;
  makecontext(&ForeignContext, RunForeignCall, 0);
  swapcontext(&ForeignReturn, &ForeignContext);
  if (call.who != EFI_SUCCESS || call.number != ap)
    Error("WhoAmI from AP " + std::to_string(ap) + ": " + std::to_string(call.who) + ", " + std::to_string(call.number));
  for (EFI_STATUS got : {call.count, call.startThis, call.startAll, call.disable, call.swap})
    if (got != EFI_DEVICE_ERROR) Error("a member called from idle AP " + std::to_string(ap) + ": " + std::to_string(got));
  if (record.State != state) Error("a member called from idle AP " + std::to_string(ap) + " changed its state");
  Observe();
}

EFI_EVENT Sequence::MakeEvent(Call &c) {
  EFI_EVENT event = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, &c, &event);
  c.event = event;
  return event;
}

struct Mode {
  uint8_t sleep;
  const char *name;
};

class InteractionModel : public MpFixture, public ::testing::WithParamInterface<Mode> {
protected:
  void BootMachine() {
    if (system) system->Stop();
    system.reset();
    apic.reset();
    fw.reset();
    MpOptions options;
    options.apicIds = {0, 1, 2, 3, 4};
    options.sleepMode = GetParam().sleep;
    options.monitorMwait = true;
    Boot(options);
  }

  // One sequence on the booted machine; false when it parked the APs (the machine is then used up).
  bool RunSequence(uint64_t seed, int steps, bool mayPark) {
    Sequence s;
    s.mp = mp;
    s.fw = fw.get();
    s.apicModel = apic.get();
    s.bs = fw->SystemTable()->BootServices;
    s.random.seed(static_cast<uint32_t>(seed));
    s.bsp = Control().BspIndex;
    s.haltMode = GetParam().sleep == SLEEP_HALT;
    s.mayStartSwitches = s.Pick(3) == 0; // a switch ends the machine's use (see above)
    for (UINTN n = 0; n <= Aps; ++n) s.enabled[n] = n == s.bsp || Record(n).State != AP_DISABLED;
    for (int step = 0; step < steps && s.errors.empty(); ++step) {
      system->WaitQuiescent();
      s.Observe();
      s.Settle();
      const UINTN ap = s.ApNumber(s.Pick(Aps));
      const Chain chain = static_cast<Chain>(s.Pick(6));
      switch (s.Pick(12)) {
      case 10: s.ShortTimeout(ap, s.Pick(3) == 0); break;
      case 11: s.ForeignCodeOnIdleAp(ap); break;
      case 0: s.StartThis(ap, false, false, chain, s.Pick(4) == 0); break;
      case 1: s.StartThis(ap, false, true, Chain::None, false); break;
      case 2: s.StartThis(ap, true, s.Pick(3) == 0, Chain::None, s.Pick(4) == 0); break;
      case 3: s.StartAll(false, s.Pick(2) == 1, s.Pick(3) == 0, chain); break;
      case 4: s.StartAll(true, s.Pick(2) == 1, s.Pick(3) == 0, Chain::None); break;
      case 5:
      case 6: s.EnableDisable(ap, s.Pick(2) == 1); break;
      case 7:
        // Mostly an AP, now and then the BSP itself or a number beyond the last.
        s.Switch(s.Pick(8) == 0 ? (s.Pick(2) ? s.bsp : Aps + 1 + s.Pick(3)) : ap, s.Pick(2) == 1);
        break;
      default: s.AdvanceTime(); break;
      }
      if (PollingSuspended != PollingStartHold && s.errors.empty())
        s.Error("poll guard left at " + std::to_string(PollingSuspended));
    }
    bool parked = false;
    if (s.errors.empty() && mayPark && s.swapped.empty() && s.Pick(6) == 0) {
      // Parking by notification with work out: every call still out is completed, as failed.
      system->WaitQuiescent();
      s.Observe();
      s.Settle();
      s.parked = true;
      parked = true;
      if (s.Pick(2) == 0) s.ParkInsideBlockingCall();
      static EFI_GUID parkGuid = PARK_NOTIFY_GUID;
      static int marker;
      if (!Parking.Parked) fw->InstallProtocol(parkGuid, &marker);
      s.Observe();
      for (auto &c : s.calls)
        if (!c->completed) s.Error("call " + std::to_string(c->id) + " left hanging at parking");
      s.StartThis(s.ApNumber(0), false, false, Chain::None, false);
      s.StartAll(true, false, false, Chain::None);
      s.EnableDisable(s.ApNumber(0), true);
      s.Switch(s.ApNumber(0), TRUE);
      UINTN total = 0, enabledNow = 0;
      if (mp->GetNumberOfProcessors(mp, &total, &enabledNow) != EFI_SUCCESS) s.Error("count after parking");
      UINTN enabledModel = 0;
      for (UINTN n = 0; n <= Aps; ++n) enabledModel += n == s.bsp || s.enabled[n];
      if (total != Aps + 1 || enabledNow != enabledModel)
        s.Error("after parking: " + std::to_string(enabledNow) + " of " + std::to_string(total) + " enabled, model " +
                std::to_string(enabledModel));
    } else {
      // Drain: time passes until every call is in; every AP enabled again for the next sequence.
      s.draining = true;
      for (int round = 0; round < 8 && s.errors.empty(); ++round) {
        system->WaitQuiescent();
        s.Settle();
        s.AdvanceTime();
      }
      for (auto &c : s.calls)
        if (!c->completed) s.Error("call " + std::to_string(c->id) + " never completed");
      system->WaitQuiescent();
      for (UINTN n = 0; n <= Aps && s.errors.empty(); ++n) {
        const UINT32 state = Record(n).State;
        if (state != (n == s.bsp || s.enabled[n] ? AP_IDLE : AP_DISABLED))
          s.Error("AP " + std::to_string(n) + " left in state " + std::to_string(state));
        if (Record(n).Pending || Record(n).CallInFlight) s.Error("AP " + std::to_string(n) + " still owned");
        if (!s.enabled[n]) s.EnableDisable(n, true);
      }
      if (Control().BatchInFlight) s.Error("batch still out");
    }
    for (auto &c : s.calls) {
      if (c->event != nullptr && fw->Event(c->event)->signalCount > 1) s.Error("call signalled twice");
      if (c->job.unknown != 0) s.Error("a procedure ran on a processor not in the table");
    }
    // No two processors on one stack; the roles as the model has them.
    if (!parked) s.CheckRoles();
    if (!Faults().empty()) s.Error("trampoline fault: " + Faults().front());
    for (const std::string &e : s.errors) ADD_FAILURE() << "seed " << seed << ": " << e;
    if (!s.errors.empty()) {
      std::string text;
      for (const std::string &t : s.trace) text += t + "\n";
      ADD_FAILURE() << "seed " << seed << " sequence:\n" << text;
    }
    return !parked && s.swapped.empty() && s.errors.empty();
  }
};

TEST_P(InteractionModel, RandomSequencesKeepEveryCallWhole) {
  const uint64_t sequences = EnvNumber("X64CPU_MP_INTERACTION_SEQUENCES", 12);
  const uint64_t first = EnvNumber("X64CPU_MP_INTERACTION_SEED", 1) + 1'000'000ull * GetParam().sleep;
  std::cout << "interaction seeds " << first << ".." << first + sequences - 1 << "\n";
  BootMachine();
  for (uint64_t i = 0; i < sequences; ++i) {
    if (HasFailure()) break;
    if (!RunSequence(first + i, 30, true) && !HasFailure()) BootMachine();
  }
}

INSTANTIATE_TEST_SUITE_P(SleepModes, InteractionModel,
                         ::testing::Values(Mode{SLEEP_HALT, "Halt"}, Mode{SLEEP_MONITOR, "Monitor"},
                                           Mode{SLEEP_SPIN, "Spin"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
