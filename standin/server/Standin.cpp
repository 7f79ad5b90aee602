/*
 * Runs the client's commands against the site model, keeps the printed list and the record of
 * calls, and delivers callback events. RunCommand changes state and returns a batch of events;
 * Send queues it, and the sender thread numbers and delivers it later. mutex_ guards the
 * registrations, list, model and record, while queueMutex_ guards the queue and the two end flags.
 * The print and activate helpers do not lock, because RunCommand already holds mutex_ when it
 * calls them.
 */
#include "Standin.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <unistd.h>

namespace standin {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The type put into the Any is part of the message: a reader that extracts an unsigned short fails
// on another integer type, which #BADSTATUS makes use of.
PendingEvent Completion(CORBA::UShort status) {
  PendingEvent e{ZPE_CommandCompleted, "", {}};
  e.data <<= status;
  return e;
}

PendingEvent Error(CORBA::Long code, const std::string& detail) {
  PendingEvent e{ZPE_SendError, detail, {}};
  e.data <<= code;
  return e;
}

// Commands that failed report an error event and a non-zero completion status, as the
// server does for a command it cannot carry out.
constexpr CORBA::UShort kCommandFailed = 7;

}  // namespace

Standin::Standin(CORBA::ORB_ptr orb, Options options, SiteModel model, std::function<void()> stop)
    : orb_(CORBA::ORB::_duplicate(orb)), stop_(std::move(stop)), options_(std::move(options)),
      model_(std::move(model)) {
  if (!options_.recordPath.empty()) record_.open(options_.recordPath, std::ios::app);
  // Started last, since the thread uses the queue and the options at once.
  sender_ = std::thread([this] { Deliver(); });
}

Standin::~Standin() {
  {
    // The flag is set under the mutex so that the sender cannot miss it between its test and its
    // wait. Batches still queued are dropped.
    std::lock_guard<std::mutex> lock(queueMutex_);
    stopping_ = true;
  }
  queueReady_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void Standin::Record(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // endl flushes each line, which matters because _exit skips the closing of streams.
  if (record_.is_open()) record_ << line << std::endl;
}

void Standin::Call(const std::string& operation, const std::string& item) {
  Record("Call " + operation + (item.empty() ? "" : " " + item));
  if (!options_.dieOnCall.empty() && options_.dieOnCall == operation) _exit(3);
}

void Standin::Print(const std::string& line) { list_.push_back(line); }

void Standin::ClearList() { list_.clear(); }

// Counts back from the newest line, index 0. With a, b, c printed in that order, index 0 and count
// 2 give "c", a line break and "b". It stops at the first index outside the list; found tells an
// empty line from no line.
std::string Standin::ListLine(long index, long count, bool& found) {
  std::string out;
  found = false;
  for (long i = index; i < index + count; ++i) {
    if (i < 0 || static_cast<size_t>(i) >= list_.size()) break;
    if (found) out += "\n";
    out += list_[list_.size() - 1 - static_cast<size_t>(i)];
    found = true;
  }
  return out;
}

// Registering the same object again replaces its event set and restarts its numbering at 1,
// instead of adding a second entry that would double its events.
long Standin::Register(ZP_CallbackInterface_ptr callback, const ZP_EventInfoSequence& events) {
  if (CORBA::is_nil(callback)) return 1;
  std::lock_guard<std::mutex> lock(mutex_);
  Registration* target = nullptr;
  for (auto& r : registrations_)
    if (r.callback->_is_equivalent(callback)) target = &r;
  if (!target) {
    registrations_.push_back({ZP_CallbackInterface::_duplicate(callback), {}, 1});
    target = &registrations_.back();
  }
  target->events.clear();
  for (CORBA::ULong i = 0; i < events.length(); ++i)
    target->events.insert(static_cast<int>(events[i].event));
  target->nextId = 1;
  return 0;
}

long Standin::Unregister(ZP_CallbackInterface_ptr callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::remove_if(registrations_.begin(), registrations_.end(), [&](Registration& r) {
    return r.callback->_is_equivalent(callback);
  });
  bool removed = it != registrations_.end();
  registrations_.erase(it, registrations_.end());
  return removed ? 0 : 1;
}

void Standin::Send(std::vector<PendingEvent> batch) {
  // An empty batch, as from #SILENT, would only cost the sender a wake-up and a delay.
  if (batch.empty()) return;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(std::move(batch));
  }
  queueReady_.notify_all();
}

void Standin::ExitSoon() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    exiting_ = true;
  }
  queueReady_.notify_all();
}

void Standin::Deliver() {
  for (;;) {
    std::vector<PendingEvent> batch;
    bool exitNow = false;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      queueReady_.wait(lock, [&] { return stopping_ || exiting_ || !queue_.empty(); });
      // stopping_ comes before the queue and exiting_ after it: destruction drops what is left,
      // whereas an exit command lets queued batches go out first.
      if (stopping_) return;
      if (!queue_.empty()) {
        batch = std::move(queue_.front());
        queue_.pop_front();
      } else {
        exitNow = exiting_;
      }
    }
    if (exitNow) {
      if (stop_)
        stop_();
      else
        orb_->shutdown(false);
      return;
    }
    // Let the command's reply reach the client before its events do.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + options_.eventDelayMs));
    Deliver(batch);
  }
}

void Standin::Deliver(const std::vector<PendingEvent>& batch) {
  // Number the events per registration in their logical order, then send.
  struct Outgoing {
    ZP_CallbackInterface_var callback;
    std::vector<ZP_EventData> events;
  };
  std::vector<Outgoing> outgoing;
  {
    // Held only while the messages are built. The remote calls below run without it, so a client
    // may call back into the server while it handles an event.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& r : registrations_) {
      Outgoing o{ZP_CallbackInterface::_duplicate(r.callback), {}};
      for (const auto& e : batch) {
        // Events a client did not ask for use up no number: after #EVENTS, one registered for
        // completions alone gets id 1, one registered for errors too gets 1 to 4.
        if (!r.events.count(static_cast<int>(e.type))) continue;
        ZP_EventData d;
        d.event = e.type;
        d.eventDetailString = e.detail.c_str();
        d.anyData = e.data;
        d.id = r.nextId++;
        o.events.push_back(d);
      }
      // Moves the last event to the front after numbering: ids 1, 2, 3 are sent as 3, 1, 2, so the
      // client can restore the order by id.
      if (options_.shuffleEvents && o.events.size() > 1)
        std::rotate(o.events.rbegin(), o.events.rbegin() + 1, o.events.rend());
      if (!o.events.empty()) outgoing.push_back(std::move(o));
    }
  }
  for (auto& o : outgoing) {
    for (auto& d : o.events) {
      try {
        o.callback->CallbackMessage(d);
      } catch (const CORBA::SystemException&) {
        // A client that went away simply misses its events.
        break;
      }
    }
  }
}

// Each piece becomes both a list line and a SendList event, in the same order. With wrapColumn 10,
// a line of 25 characters gives two pieces of 10 plus "&" and a rest of 5; one of exactly 10 stays
// whole. wrapColumn must be at least 1, or the rest would never shrink.
void Standin::PrintWrapped(const std::string& line, std::vector<PendingEvent>& events) {
  // Long lines are printed in pieces that end with "&", as the server's list region does.
  std::string rest = line;
  while (rest.size() > options_.wrapColumn) {
    std::string piece = rest.substr(0, options_.wrapColumn) + "&";
    Print(piece);
    PendingEvent e{ZPE_SendList, "", {}};
    e.data <<= piece.c_str();
    events.push_back(e);
    rest = rest.substr(options_.wrapColumn);
  }
  Print(rest);
  PendingEvent e{ZPE_SendList, "", {}};
  e.data <<= rest.c_str();
  events.push_back(e);
}

std::vector<PendingEvent> Standin::PrintModelFiles(const std::string& project) {
  std::vector<PendingEvent> events;
  for (const auto& p : model_.projects) {
    if (p.name != project) continue;
    for (const auto& mf : p.modelFiles)
      PrintWrapped(mf.name + " MODEL FILE " + p.name + " " + mf.fileName, events);
    events.push_back(Completion(0));
    return events;
  }
  events.push_back(Error(7002, "E project " + project + " not found"));
  events.push_back(Completion(kCommandFailed));
  return events;
}

// The model file is found by its file name, not its model name. failActivation leaves the loop on
// a match and so ends in the same error as an unknown path.
std::vector<PendingEvent> Standin::Activate(const std::string& project, const std::string& path) {
  std::vector<PendingEvent> events;
  for (const auto& p : model_.projects) {
    if (p.name != project) continue;
    for (const auto& mf : p.modelFiles) {
      if (mf.fileName != path) continue;
      if (options_.failActivation) break;
      // activationProject can put another project in place: activating Engine with "Beta" set on
      // the built-in site makes GetActiveModelFile look for Engine in Beta and return nil.
      model_.activeProject = options_.activationProject.empty() ? p.name : options_.activationProject;
      model_.activeModelFile = mf.name;
      events.push_back(Completion(0));
      return events;
    }
  }
  events.push_back(Error(7003, "E model file " + path + " not found in " + project));
  events.push_back(Completion(kCommandFailed));
  return events;
}

std::vector<PendingEvent> Standin::PrintSettings() {
  std::vector<PendingEvent> events;
  const std::pair<const char*, std::string> settings[] = {
      {"DataMgmt.Host:", "127.0.0.1"},
      {"DataMgmt.ScratchDirectory:", options_.scratch},
      {"DataMgmt.Version:", "4.0"},
  };
  for (const auto& [key, value] : settings) {
    PrintWrapped(key, events);
    PrintWrapped("    -> " + value, events);
  }
  events.push_back(Completion(0));
  return events;
}

std::vector<PendingEvent> Standin::RunCommand(const std::string& raw) {
  static const std::regex listing(
      R"(^/ F O N PK (.+); FM; FT N NN N VC1 PR VC2 FIL; #DUMP; \$\$$)");
  static const std::regex activation(R"(^/ F O N; PK (.+); FIL (.+); OKAY$)");

  // Trimmed again after the prefix is cut, so "$$$$; CL" is compared as "CL".
  std::string command = Trim(raw);
  // "$$$$;" clears whatever the server's command line held before the command.
  if (command.rfind("$$$$;", 0) == 0) command = Trim(command.substr(5));

  std::lock_guard<std::mutex> lock(mutex_);
  std::smatch m;
  if (command == "/ TA QJ") return {Completion(0)};
  if (command == "CL" || command == "CL;") {
    ClearList();
    return {Completion(0)};
  }
  if (std::regex_match(command, m, listing)) return PrintModelFiles(m[1]);
  // "/ F O N; PK Alpha; FIL /vx/alpha/engine.mf; OKAY" calls Activate with "Alpha" and
  // "/vx/alpha/engine.mf".
  if (std::regex_match(command, m, activation)) return Activate(m[1], m[2]);
  if (command == "/ MA TAV") return PrintSettings();
  if (command == "/ F E N") {
    // Must stay the first event of its batch, as SendCommand looks only there to decide on the
    // exit.
    PendingEvent exiting{ZPE_ServerExiting, "", {}};
    return {exiting};
  }
  if (command == "#SILENT") {
    // Taken, and never finished: the client waits on for as long as the server lives.
    return {};
  }
  if (command == "#EVENTS") {
    // Three error events of each class and a completion: lets tests see ordering.
    return {Error(11, "I information"), Error(12, "W warning"), Error(13, "E error"),
            Completion(0)};
  }
  if (command == "#BADSTATUS") {
    // A completion whose status is not an unsigned short.
    PendingEvent e{ZPE_CommandCompleted, "", {}};
    e.data <<= static_cast<CORBA::Long>(0);
    return {e};
  }
  if (command.rfind("#STATUS ", 0) == 0) {
    // The number starts at index 8, behind "#STATUS ", and is cut to 16 bits: 65537 is sent as 1.
    return {Completion(static_cast<CORBA::UShort>(std::stoul(command.substr(8))))};
  }
  if (command.rfind("#LINES ", 0) == 0) {
    // n list lines ("1", "2", ...) and a completion: more than a client keeps.
    unsigned long n = std::min(std::stoul(command.substr(7)), 1000000UL);
    std::vector<PendingEvent> events;
    events.reserve(n + 1);
    for (unsigned long i = 1; i <= n; ++i) {
      PendingEvent e{ZPE_SendList, "", {}};
      e.data <<= std::to_string(i).c_str();
      events.push_back(std::move(e));
    }
    events.push_back(Completion(0));
    return events;
  }
  return {Error(7001, "E unknown command"), Completion(kCommandFailed)};
}

}  // namespace standin
