// Checks the stand-in server of the test site through omniORB, independently of our own
// broker: what every client test relies on must hold here first.
#include <gtest/gtest.h>

#include "zp_site.h"
#include "zp_time_scale.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <omniORB4/Naming.hh>

#include "ZP_AccessControlServer.hh"
#include "ZP_Assembly.hh"
#include "ZP_CommandServer.hh"
#include "ZP_DataInstallation.hh"
#include "ZP_GUIServer.hh"
#include "ZP_ListRegion.hh"
#include "ZP_WorkbenchServer.hh"
#include "ZP_Part.hh"
#include "ZP_Project.hh"
#include "ZP_Server.hh"

namespace {

using zptest::ReadSite;

// Callback servant that gathers the events of one command. The ORB calls CallbackMessage on its
// own threads while the test thread polls in WaitForEnd, so both touch events_ under mutex_. Run
// makes one on the heap and releases it by reference count.
class Collector : public POA_ZP_CallbackInterface {
 public:
  void CallbackMessage(const ZP_EventData& e) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The event and the string inside its Any belong to the call, so everything is copied. The Any
    // holds one value: the extraction whose type matches fills its field (a string text, an
    // unsigned short status, a long code) and the others leave the empty or zero default.
    Event copy{e.event, std::string(e.eventDetailString.in()), e.id, {}, 0, 0};
    const char* s = nullptr;
    CORBA::UShort us = 0;
    CORBA::Long l = 0;
    if (e.anyData >>= s) copy.text = s;
    if (e.anyData >>= us) copy.status = us;
    if (e.anyData >>= l) copy.code = l;
    events_.push_back(copy);
  }
  struct Event {
    ZP_EventType type;
    std::string detail;
    CORBA::ULong id;
    std::string text;
    CORBA::UShort status;
    CORBA::Long code;
  };
  // Waits until a completion or exit event has arrived, and every event numbered before
  // it, and returns them in their numbers' order: the events are oneway calls, which this
  // ORB may dispatch on threads of their own, so they can come in out of order (an error
  // after the completion that follows it). The bound only keeps a broken server from
  // hanging the run, so it is generous for a loaded machine (and scaled as the build's
  // bounds are).
  std::vector<Event> WaitForEnd() {
    // 3000 passes of 10 ms make about 30 seconds before scaling. The lock is released before each
    // sleep, or no callback could add an event.
    for (int i = 0; i < zptest::Scaled(3000); ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& e : events_) {
          if (e.type != ZPE_CommandCompleted && e.type != ZPE_ServerExiting) continue;
          // A registration numbers its events from 1, so the end event's number is also how many
          // events must be in. With an end numbered 4 and three events stored, 3 < 4 leaves the
          // scan and the next pass looks again.
          const CORBA::ULong end = e.id;
          std::vector<Event> out;
          for (const auto& before : events_)
            if (before.id <= end) out.push_back(before);
          if (out.size() < end) break;
          std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.id < b.id; });
          events_.clear();
          return out;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Running out of time gives an empty vector, so callers check the size before they index.
    return {};
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

class StandinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = ReadSite();
    if (!site_.count("ZP_SITE_STANDIN_IOR")) return;
    int argc = 0;
    orb_ = CORBA::ORB_init(argc, nullptr);
    CORBA::Object_var poaObj = orb_->resolve_initial_references("RootPOA");
    poa_ = PortableServer::POA::_narrow(poaObj);
    PortableServer::POAManager_var mgr = poa_->the_POAManager();
    // A root POA starts out holding requests; until its manager is activated, the server's
    // callbacks are not dispatched. omniORB then serves them on its own threads, so no run() is
    // needed.
    mgr->activate();
  }
  void SetUp() override {
    if (!site_.count("ZP_SITE_STANDIN_IOR")) GTEST_SKIP() << "the site has no stand-in server";
    CORBA::Object_var obj = orb_->string_to_object(site_["ZP_SITE_NAMING_CORBALOC"].c_str());
    CosNaming::NamingContextExt_var ns = CosNaming::NamingContextExt::_narrow(obj);
    std::string path = "kor/varnex4/" + site_["ZP_SITE_STANDIN_CONTEXT"] + "/" +
                       site_["ZP_SITE_STANDIN_NAME"];
    // Going through the naming service instead of the IOR also checks the server's binding, whose
    // four name parts have an empty kind.
    CORBA::Object_var bound = ns->resolve_str(path.c_str());
    server_ = ZP_Server::_narrow(bound);
    ASSERT_FALSE(CORBA::is_nil(server_));
  }

  // Sends a command with a callback registered for the events a command waiter uses.
  std::vector<Collector::Event> Run(const char* command) {
    ZP_CommandServer_var cs = server_->GetCommandServer();
    auto* collector = new Collector;
    PortableServer::ObjectId_var id = poa_->activate_object(collector);
    CORBA::Object_var ref = poa_->id_to_reference(id);
    ZP_CallbackInterface_var cb = ZP_CallbackInterface::_narrow(ref);
    ZP_EventInfoSequence events;
    events.length(4);
    const ZP_EventType wanted[] = {ZPE_SendList, ZPE_SendError, ZPE_CommandCompleted,
                                   ZPE_ServerExiting};
    for (CORBA::ULong i = 0; i < 4; ++i) {
      events[i].event = wanted[i];
      events[i].eventDetailString = "";
    }
    // Registration comes before the command, or its first events could be missed. ASSERT cannot be
    // used in a function that returns a value, so after a failure here the wait below may run to
    // its bound.
    EXPECT_EQ(cs->RegisterCallbackObject(cb, events), 0);
    cs->SendCommand(command);
    auto got = collector->WaitForEnd();
    // The server is told to forget the callback before the object is deactivated, so that it stops
    // sending to it first. The last call gives up the reference held since new; the POA releases
    // its own.
    cs->UnregisterCallbackObject(cb);
    poa_->deactivate_object(id);
    collector->_remove_ref();
    return got;
  }

  // Asks for one line per call, from the newest at index 0, until the status is not 0 or the line
  // is empty. An empty line in the list would therefore hide the older ones.
  std::vector<std::string> ListLines() {
    ZP_GUIServer_var gui = server_->GetGUIServer();
    ZP_ListRegion_var region = gui->GetListRegion();
    std::vector<std::string> lines;
    for (CORBA::Short i = 0;; ++i) {
      CORBA::Long status = 0;
      CORBA::String_var line = region->GetLines(i, 1, status);
      if (status != 0 || std::string(line.in()).empty()) break;
      lines.push_back(line.in());
    }
    return lines;
  }

  static inline std::map<std::string, std::string> site_;
  static inline CORBA::ORB_var orb_;
  static inline PortableServer::POA_var poa_;
  ZP_Server_var server_;
};

TEST_F(StandinTest, ConnectionSequenceAnswers) {
  server_->SetProgramName("standin_test", "localhost");
  ZP_AccessControlServer_var acs = server_->GetAccessControlServer();
  ASSERT_FALSE(CORBA::is_nil(acs));
  EXPECT_EQ(acs->LockServer(), 0);
  EXPECT_EQ(acs->UnlockServer(), 0);
  ZP_CommandServer_var cs = server_->GetCommandServer();
  ZP_GUIServer_var gui = server_->GetGUIServer();
  ZP_WorkbenchServer_var wb = server_->GetWorkbenchServer();
  EXPECT_FALSE(CORBA::is_nil(cs));
  EXPECT_FALSE(CORBA::is_nil(gui));
  EXPECT_FALSE(CORBA::is_nil(wb));
}

TEST_F(StandinTest, CommandsCompleteThroughEventsInSequence) {
  auto events = Run("$$$$; / TA QJ");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, ZPE_CommandCompleted);
  EXPECT_EQ(events[0].status, 0);
  EXPECT_EQ(events[0].id, 1u);

  events = Run("#EVENTS");
  ASSERT_EQ(events.size(), 4u);
  // The second run has a registration of its own, so its numbers start at 1 again instead of
  // continuing the first run's.
  for (CORBA::ULong i = 0; i < 4; ++i) EXPECT_EQ(events[i].id, i + 1);
  EXPECT_EQ(events[0].detail, "I information");
  EXPECT_EQ(events[1].code, 12);

  events = Run("no such command");
  ASSERT_FALSE(events.empty());
  // WaitForEnd cuts the events off at the end event, so the last one is the completion that
  // carries the status.
  EXPECT_EQ(events.back().status, 7);
}

TEST_F(StandinTest, SettingsListingNamesTheScratchDirectory) {
  Run("$$$$; CL;");
  auto events = Run("/ MA TAV");
  ASSERT_FALSE(events.empty());
  auto lines = ListLines();
  // Index 0 is the newest line: a value follows its key at the next lower index.
  bool found = false;
  // Starts at 1 because the value is read at i - 1: a key at index 5 has its value at index 4.
  for (size_t i = 1; i < lines.size(); ++i)
    if (lines[i].find("DataMgmt.ScratchDirectory:") != std::string::npos) {
      EXPECT_NE(lines[i - 1].find(" -> " + site_["ZP_SITE_FTP_SCRATCH"]), std::string::npos)
          << lines[i - 1];
      found = true;
    }
  // A listing without the key would otherwise pass, since the check inside the loop would not run.
  EXPECT_TRUE(found);
}

TEST_F(StandinTest, ModelFileListingAndBrowsing) {
  Run("$$$$; CL");
  Run("/ F O N PK Alpha; FM; FT N NN N VC1 PR VC2 FIL; #DUMP; $$");
  auto lines = ListLines();
  std::string joined;
  // Reversed to oldest first, so the text reads in the order it was printed.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) joined += *it + "\n";
  EXPECT_NE(joined.find("Engine MODEL FILE Alpha /vx/alpha/engine.mf"), std::string::npos) << joined;

  ZP_DataInstallation_var di = server_->GetDataInstallation();
  // Starts at -1 so that the 0 checked below has to come from the call.
  CORBA::Long status = -1;
  ZP_ProjectSequence_var projects = di->GetProjects("*", status);
  ASSERT_EQ(status, 0);
  // ASSERT, because the lines below index the sequence. The names and counts are those of the
  // server's site model and must change with it.
  ASSERT_EQ(projects->length(), 2u);
  CORBA::String_var name = projects[0]->GetName(status);
  EXPECT_STREQ(name.in(), "Alpha");

  CORBA::Long detail = 0;
  ZP_Project::ModelFileInfoSequence_var infos = projects[0]->GetModelFileInfo("*", detail, status);
  ASSERT_EQ(infos->length(), 2u);
  EXPECT_STREQ(infos[1].fileName.in(), "/vx/alpha/gearbox.mf");

  ZP_PartSequence_var parts = di->GetParts("Alpha", "Standard", "*", status);
  ASSERT_EQ(parts->length(), 2u);
  CORBA::String_var pn = parts[1]->GetPartNumber(status);
  EXPECT_STREQ(pn.in(), "L-2");
  ZP_AssemblySequence_var assemblies = di->GetAssemblies("Alpha", "Standard", "*", status);
  ASSERT_EQ(assemblies->length(), 1u);
  CORBA::String_var an = assemblies[0]->GetName(status);
  EXPECT_STREQ(an.in(), "Bolt Kit");
}

}  // namespace
