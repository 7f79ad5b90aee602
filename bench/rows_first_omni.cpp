// The omniORB side of bench/rows_first.py: a plain client of the stand-in server, built with
// omniORB's stubs of the API, that makes the remote calls the server session makes for a
// selected model file, in the same order, one at a time, and times its first and last item
// (an item counts once its bin's name and its own three values have been read).
//
//   rows_first_omni -ORBInitRef NameService=<corbaloc> --server NAME [--rounds N]
//                   [--activate] [--project P] [--model-file M] [--other-model-file S]
//
// Options and output as rows_first_ours: one line per round, "first_ms last_ms rows".
// Commands are sent as the client runtime's command waiter sends them: a callback object
// registered for the list, error, completion and exit events, the command, its completion
// event, the registration withdrawn; the wait wakes on the event itself.
#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "CommandText.h"
#include "ZP_AccessControlServer.hh"
#include "ZP_Assembly.hh"
#include "ZP_Bin.hh"
#include "ZP_CommandServer.hh"
#include "ZP_GUIServer.hh"
#include "ZP_ListRegion.hh"
#include "ZP_ModelFile.hh"
#include "ZP_Part.hh"
#include "ZP_Project.hh"
#include "ZP_Server.hh"
#include "ZP_WorkbenchServer.hh"

namespace {

using Clock = std::chrono::steady_clock;

// Marked noreturn so that callers can go on as if the checked condition holds. It ends the process
// with status 1 through std::exit, which does not unwind the stack.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "rows_first_omni: %s\n", why.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Hands a command's result from the ORB thread that delivers the callback to the thread blocked in
// Wait. m_mutex guards both m_done and m_status.
class Completion : public POA_ZP_CallbackInterface {
public:
  void CallbackMessage(const ZP_EventData& e) override {
    // Other events, ZPE_SendError among them, leave the waiter asleep; only completion or server
    // exit ends a wait.
    if (e.event != ZPE_CommandCompleted && e.event != ZPE_ServerExiting)
      return;
    // Starts as a failure value, so a server exit, for which no status is read, makes SendCommand
    // return false.
    CORBA::UShort status = 1;
    if (e.event == ZPE_CommandCompleted)
      e.anyData >>= status;
    std::lock_guard lock(m_mutex);
    m_done = true;
    m_status = status;
    m_cv.notify_all();
  }
  // Has to run before the command is sent: clearing m_done later could wipe out a completion that
  // has already arrived.
  void Arm() {
    std::lock_guard lock(m_mutex);
    m_done = false;
  }
  // The status of the completion, or -1 when none came within the bound.
  long Wait(std::chrono::seconds bound) {
    std::unique_lock lock(m_mutex);
    // The predicate covers a completion that arrived before the wait began as well as spurious
    // wakeups. The lock is released while waiting, which lets CallbackMessage set the result.
    if (!m_cv.wait_for(lock, bound, [&] { return m_done; }))
      return -1;
    return m_status;
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  long m_status = 0;
};

// The _var members release their references on destruction. completion is a plain pointer, whose
// reference main drops with _remove_ref.
struct Session {
  ZP_Server_var server;
  ZP_CommandServer_var commands;
  ZP_GUIServer_var gui;
  ZP_CallbackInterface_var callback;
  Completion* completion = nullptr;
};

// True only for a completion status of 0; a timeout (-1) and a server exit (1) both come back as
// false.
bool SendCommand(Session& s, const QString& command) {
  ZP_EventInfoSequence events;
  const ZP_EventType wanted[] = {ZPE_SendError, ZPE_CommandCompleted, ZPE_ServerExiting};
  events.length(3);
  for (CORBA::ULong i = 0; i < 3; ++i) {
    events[i].event = wanted[i];
    events[i].eventDetailString = "";
  }
  s.completion->Arm();
  s.commands->RegisterCallbackObject(s.callback.in(), events);
  // Kept in a named variable so the buffer behind constData outlives the remote call.
  const QByteArray bytes = command.toLocal8Bit();
  s.commands->SendCommand(bytes.constData());
  const long status = s.completion->Wait(std::chrono::seconds(60));
  s.commands->UnregisterCallbackObject(s.callback.in());
  return status == 0;
}

// Only ever clears ok, so one flag can gather several lookups; the caller must set it to true
// first. A null name yields an empty string and clears ok.
std::string Name(ZP_TavItem_ptr item, bool& ok) {
  CORBA::Long status = 0;
  CORBA::String_var name = item->GetName(status);
  ok = ok && status == 0 && name.in();
  return name.in() ? std::string(name.in()) : std::string();
}

// The list-region line that holds the model file's path: lines read from index 0 up, as
// the session reads them (a line ending in "&" goes on at the next lower index).
bool ModelFilePath(Session& s, const QString& project, const QString& modelFile, QString& path) {
  // A wrapped row starts at its highest index. With "ab&" at index 5 and "cd" at index 4, index 4
  // is tried as "cd" and index 5 then as "abcd". The search ends with false at the first failed or
  // empty read, or when a continuation would run below index 0.
  ZP_ListRegion_var region = s.gui->GetListRegion();
  for (int index = 0;; ++index) {
    QString joined;
    for (int i = index;; --i) {
      if (i < 0)
        return false;
      CORBA::Long status = 0;
      CORBA::String_var text = region->GetLines(static_cast<CORBA::Short>(i), 1, status);
      if (status != 0 || !text.in() || !*text.in())
        return false;
      // Trimmed before the test, so trailing blanks cannot hide the "&" marker.
      QString piece = QString::fromUtf8(text.in()).trimmed();
      if (piece.endsWith(QLatin1Char('&'))) {
        piece.chop(1);
        joined += piece;
        continue;
      }
      joined += piece;
      break;
    }
    if (auto found = CommandText::ModelFilePathFromLine(joined, modelFile, project)) {
      path = *found;
      return true;
    }
  }
}

// Returns at once, after two name lookups, if the wanted project and model file are already
// current, ignoring case. Otherwise the path needed by the activation command is taken from the
// listing that the server writes to the list region.
bool Activate(Session& s, const QString& project, const QString& modelFile) {
  bool ok = true;
  ZP_Project_var associated = s.server->GetAssociatedProject();
  if (QString::fromStdString(Name(associated.in(), ok)).compare(project, Qt::CaseInsensitive) == 0 && ok) {
    ZP_ModelFile_var active = s.server->GetActiveModelFile();
    if (QString::fromStdString(Name(active.in(), ok)).compare(modelFile, Qt::CaseInsensitive) == 0 && ok)
      return true;
  }
  // The result is ignored, so the listing is requested even when this command fails.
  SendCommand(s, QStringLiteral("$$$$; CL"));
  if (!SendCommand(s, CommandText::ListingCommand(project)))
    return false;
  QString path;
  if (!ModelFilePath(s, project, modelFile, path))
    return false;
  if (!SendCommand(s, CommandText::ActivationCommand(project, path)))
    return false;
  ZP_Project_var now = s.server->GetAssociatedProject();
  // Reset because a failed lookup above would have left it false.
  ok = true;
  return QString::fromStdString(Name(now.in(), ok)).compare(project, Qt::CaseInsensitive) == 0 && ok;
}

// first and last mean something only once items is above 0.
struct Times {
  Clock::time_point first{};
  Clock::time_point last{};
  long items = 0;
};

// Adds to times rather than resetting it, so two calls form one run: with 3 parts and then 2
// assemblies, items ends at 5, first belongs to the first part and last to the last assembly.
bool ListItems(Session& s, bool parts, Times& times) {
  ZP_ModelFile_var modelFile = s.server->GetActiveModelFile();
  CORBA::Long status = 0;
  ZP_BinSequence_var bins = modelFile->GetBins("*", status);
  if (status != 0)
    return false;
  for (CORBA::ULong b = 0; b < bins->length(); ++b) {
    // Borrowed from bins, which owns the reference and outlives this loop.
    ZP_Bin_ptr bin = bins[b].in();
    // Holds parts and assemblies under their common base so one loop reads both. The duplicated
    // references are needed because seq releases its own at the end of its block.
    std::vector<ZP_ModelingItem_var> items;
    CORBA::Long itemStatus = 0;
    if (parts) {
      ZP_PartSequence_var seq = bin->GetParts("*", "*", "*", -2, itemStatus);
      for (CORBA::ULong i = 0; itemStatus == 0 && i < seq->length(); ++i)
        items.emplace_back(ZP_ModelingItem::_duplicate(seq[i].in()));
    } else {
      ZP_AssemblySequence_var seq = bin->GetAssemblies("*", "*", "*", -2, itemStatus);
      for (CORBA::ULong i = 0; itemStatus == 0 && i < seq->length(); ++i)
        items.emplace_back(ZP_ModelingItem::_duplicate(seq[i].in()));
    }
    if (itemStatus != 0)
      return false;
    for (const auto& item : items) {
      bool ok = true;
      // Fetched again for each item on purpose: it is one of the four calls an item costs, and
      // moving it out of the loop would change what is measured.
      const std::string binName = Name(bin, ok);
      CORBA::Long s1 = 0, s2 = 0, s3 = 0;
      CORBA::String_var n = item->GetName(s1);
      CORBA::String_var p = item->GetPartNumber(s2);
      CORBA::String_var r = item->GetRevision(s3);
      if (!ok || s1 != 0 || s2 != 0 || s3 != 0)
        return false;
      // Taken after all four replies have been read and checked.
      const Clock::time_point now = Clock::now();
      if (times.items++ == 0)
        times.first = now;
      times.last = now;
    }
  }
  return true;
}

std::string LocalContext() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string context(host);
  // "Box7.example" becomes "Box7" here and "box7" below; without a dot, find returns npos and the
  // whole name is kept.
  context = context.substr(0, context.find('.'));
  for (char& c : context)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  // Removes the -ORB options it recognises from argv, so the loop below sees only the benchmark's
  // own.
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  std::string server;
  QString project = QStringLiteral("Big"), modelFile = QStringLiteral("Huge"), other = QStringLiteral("Small");
  int rounds = 5;
  bool activate = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures i by reference, so taking a value also moves the loop past it.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        Fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--server")
      server = value();
    else if (a == "--rounds")
      rounds = std::atoi(value().c_str());
    else if (a == "--activate")
      activate = true;
    else if (a == "--project")
      project = QString::fromStdString(value());
    else if (a == "--model-file")
      modelFile = QString::fromStdString(value());
    else if (a == "--other-model-file")
      other = QString::fromStdString(value());
    else
      Fail("unknown option " + a);
  }
  // atoi gives 0 for text that is not a number, which the lower bound on rounds rejects.
  if (server.empty() || rounds < 1)
    Fail("usage: rows_first_omni -ORBInitRef NameService=<corbaloc> --server NAME [--rounds N] [--activate]");

  try {
    CORBA::Object_var poaObject = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObject);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    // A POA manager starts out holding requests; until it is activated no callback is dispatched,
    // and SendCommand would wait out its 60 seconds.
    manager->activate();

    CORBA::Object_var namingObject = orb->resolve_initial_references("NameService");
    CosNaming::NamingContextExt_var naming = CosNaming::NamingContextExt::_narrow(namingObject);
    const std::string path = "kor/varnex4/" + LocalContext() + "/" + server;
    CORBA::Object_var bound = naming->resolve_str(path.c_str());

    // The connect, as the session's: program name, lock, the servers, the command check.
    Session s;
    s.server = ZP_Server::_narrow(bound);
    if (CORBA::is_nil(s.server))
      Fail(path + " is not a server");
    s.server->SetProgramName("rows_first_omni", "127.0.0.1");
    ZP_AccessControlServer_var access = s.server->GetAccessControlServer();
    if (access->LockServer() != 0)
      Fail("LockServer failed");
    s.commands = s.server->GetCommandServer();
    // Not used afterwards; the call is made because it belongs to the connect sequence being
    // reproduced.
    ZP_WorkbenchServer_var workbench = s.server->GetWorkbenchServer();
    s.gui = s.server->GetGUIServer();
    // The creator holds one reference and activation adds the POA's own, hence the separate
    // _remove_ref at the end.
    s.completion = new Completion;
    PortableServer::ObjectId_var id = poa->activate_object(s.completion);
    CORBA::Object_var callbackObject = poa->id_to_reference(id);
    s.callback = ZP_CallbackInterface::_narrow(callbackObject);
    if (!SendCommand(s, QStringLiteral("$$$$; / TA QJ")))
      Fail("the command check failed");

    // Round 0 is an unprinted warm-up, so 5 rounds mean 6 passes and 5 lines.
    for (int round = 0; round <= rounds; ++round) {
      // Switching away happens before the clock starts. With --activate every round then times a
      // full activation; without it, rounds after the warm-up find the model file already active
      // and time little beyond the listing.
      if ((activate || round == 0) && !Activate(s, project, other))
        Fail("activating the other model file failed");
      Times times;
      const Clock::time_point start = Clock::now();
      if (!Activate(s, project, modelFile))
        Fail("the activation failed");
      if (!ListItems(s, true, times) || !ListItems(s, false, times))
        Fail("the listing failed");
      if (round > 0)
        std::printf("%.3f %.3f %ld\n", Ms(times.first - start), Ms(times.last - start), times.items);
      // Lets a program reading through a pipe see each line as its round ends.
      std::fflush(stdout);
    }

    access->UnlockServer();
    poa->deactivate_object(id);
    s.completion->_remove_ref();
    orb->destroy();
  } catch (const CORBA::Exception& e) {
    Fail(std::string("broker exception ") + e._name());
  }
  return 0;
}
