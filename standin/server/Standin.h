// The stand-in Varnex server: serves, on omniORB, the part of the ZP API that the
// diagnostic utility and its client runtime use, over a site model, and can be told to
// misbehave in the ways tests need (a failing lock, a missing command server, events out
// of order, dying in the middle of a command, a command that never finishes: "#SILENT",
// or any command named by --never-complete).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZP_CallbackInterface.hh"
#include "SiteModel.h"

namespace standin {

struct Options {
  std::string name = "Varnex1";
  std::vector<std::string> contexts;  // host contexts to bind under kor/varnex4/
  std::string scratch = "/tmp";
  std::string modelPath;              // empty: the built-in model
  std::string recordPath;
  std::string readyPath;
  long lockStatus = 0;                // what LockServer answers
  long unlockStatus = 0;              // what UnlockServer answers
  long modelFileInfoStatus = 0;       // status of ZP_Project::GetModelFileInfo
  bool noCommandServer = false;
  bool bindNonServer = false;         // bind an object that is not a ZP_Server
  bool shuffleEvents = false;         // send each command's events last-first
  std::string dieOnCommand;           // exit without replying when this command arrives
  std::string neverComplete;          // take this command and never finish it
  std::string refuseItems;            // the bin or library of this name lists no items (status 1)
  std::string dieOnCall;              // exit without replying when this operation is called
  std::string activationProject;      // after an activation, report this associated project
  bool failActivation = false;        // activation commands complete with a failure status
  int eventDelayMs = 0;
  size_t wrapColumn = 60;             // list lines longer than this continue with "&"
};

// One event before it is numbered for a registration.
struct PendingEvent {
  ZP_EventType type;
  std::string detail;
  CORBA::Any data;
};

class Standin {
 public:
  // `stop` is how the server stops once it has announced its exit (by default the ORB's
  // shutdown), so that it can leave the naming service first.
  Standin(CORBA::ORB_ptr orb, Options options, SiteModel model, std::function<void()> stop = {});
  ~Standin();

  const Options& options() const { return options_; }
  std::mutex& mutex() { return mutex_; }
  SiteModel& model() { return model_; }
  CORBA::ORB_ptr orb() { return orb_; }

  // Appends one line to the record file that tests read.
  void Record(const std::string& line);
  // Records a browsing operation ("Call <operation>", or "Call <operation> <item>" for an
  // operation on a named item), and dies there when told to.
  void Call(const std::string& operation, const std::string& item = std::string());

  // The list region, newest line first by index.
  void Print(const std::string& line);
  void ClearList();
  std::string ListLine(long index, long count, bool& found);

  // Callback registrations, kept server-wide whichever object they were made on.
  long Register(ZP_CallbackInterface_ptr callback, const ZP_EventInfoSequence& events);
  long Unregister(ZP_CallbackInterface_ptr callback);
  // Queues one command's events for delivery after the command's reply has gone.
  void Send(std::vector<PendingEvent> batch);
  // Delivers what is queued, then stops the ORB.
  void ExitSoon();

  // Runs one command string; returns the batch of events it produces.
  std::vector<PendingEvent> RunCommand(const std::string& command);

 private:
  struct Registration {
    ZP_CallbackInterface_var callback;
    std::set<int> events;
    CORBA::ULong nextId = 1;
  };
  void Deliver();
  void Deliver(const std::vector<PendingEvent>& batch);
  std::vector<PendingEvent> PrintModelFiles(const std::string& project);
  std::vector<PendingEvent> Activate(const std::string& project, const std::string& path);
  std::vector<PendingEvent> PrintSettings();
  void PrintWrapped(const std::string& line, std::vector<PendingEvent>& events);

  CORBA::ORB_var orb_;
  std::function<void()> stop_;
  Options options_;
  SiteModel model_;
  std::mutex mutex_;
  std::ofstream record_;
  std::vector<std::string> list_;
  std::vector<Registration> registrations_;

  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<std::vector<PendingEvent>> queue_;
  bool exiting_ = false;
  bool stopping_ = false;
  std::thread sender_;
};

}  // namespace standin
