/*
 * Answers a client's CORBA calls from the site model and from Standin, which holds the options,
 * the record of calls and the event queue. ServerObjects activates the servants once and keeps
 * their references; a client starts at the server object and walks from there to projects,
 * libraries, model files, bins and items. Listings filter those stored references by name pattern.
 * Command text takes another path: CommandServant has Standin run it and queues the resulting
 * events, so results come back through registered callbacks and not as a return value.
 */
#include "Servants.h"

#include <thread>
#include <unistd.h>

namespace standin {

// Walks the text and, on a mismatch, returns to the last '*' and lets it take one character more.
// For "a*c" against "abcc": 'a' matches, '*' is noted with mark 1, 'b' fails and moves mark to 2,
// the first 'c' matches but leaves text over, so mark becomes 3 and the last 'c' ends both
// strings: true.
bool MatchPattern(const std::string& pattern, const std::string& text) {
  // Iterative glob match with one backtrack point for the last '*'.
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so leftover pattern other than '*' means no match: "ab" against "a"
  // stops with p at 1 of 2.
  return p == pattern.size();
}

namespace {

constexpr CORBA::Long kNoSuchLibrary = 7004;

// Callback registration is a ZP_Base operation: every object of the server accepts it.
template <class Default>
class WithCallbacks : public Default {
 public:
  explicit WithCallbacks(Standin& s) : standin_(s) {}
  CORBA::Long RegisterCallbackObject(ZP_CallbackInterface_ptr callback,
                                     const ZP_EventInfoSequence& events) override {
    // Record and not Call is used here, so dieOnCall has no effect on callback registration.
    standin_.Record("RegisterCallbackObject " + std::to_string(events.length()));
    return standin_.Register(callback, events);
  }
  CORBA::Long UnregisterCallbackObject(ZP_CallbackInterface_ptr callback) override {
    standin_.Record("UnregisterCallbackObject");
    return standin_.Unregister(callback);
  }

 protected:
  Standin& standin_;
};

// Named items of the data manager.
template <class Default>
class NamedItem : public WithCallbacks<Default> {
 public:
  NamedItem(Standin& s, std::string name) : WithCallbacks<Default>(s), name_(std::move(name)) {}
  // The caller gets a fresh copy from string_dup and has to free it, as the CORBA mapping asks for
  // returned strings; name_ stays with the servant.
  char* GetName(CORBA::Long_out status) override {
    this->standin_.Call("GetName", name_);
    status = 0;
    return CORBA::string_dup(name_.c_str());
  }

 protected:
  std::string name_;
};

template <class Default>
class ModelingItem : public NamedItem<Default> {
 public:
  ModelingItem(Standin& s, const Item& item)
      : NamedItem<Default>(s, item.name), partNumber_(item.partNumber), revision_(item.revision) {}
  char* GetPartNumber(CORBA::Long_out status) override {
    // this-> is needed because the base class depends on the template parameter, so a bare name
    // would not be looked up there.
    this->standin_.Call("GetPartNumber", this->name_);
    status = 0;
    return CORBA::string_dup(partNumber_.c_str());
  }
  char* GetRevision(CORBA::Long_out status) override {
    this->standin_.Call("GetRevision", this->name_);
    status = 0;
    return CORBA::string_dup(revision_.c_str());
  }

 private:
  std::string partNumber_, revision_;
};

using PartServant = ModelingItem<ZP_Part_default>;
using AssemblyServant = ModelingItem<ZP_Assembly_default>;

// A list and not a map: model order is kept in listings, and two entries may share a name.
template <class Ptr>
using Named = std::vector<std::pair<std::string, Ptr>>;

// Item objects are made once, with their container, so repeated listings hand out the
// same references instead of activating new objects every time.
struct ItemRefs {
  Named<ZP_Part_var> parts;
  Named<ZP_Assembly_var> assemblies;
};

// _this() activates the servant and returns a reference that the _var in the list takes over.
// _remove_ref() then gives up the creator's count, which leaves the servant's life to the object
// adapter. Calling it before _this() would destroy the servant while it is still needed.
ItemRefs MakeItemRefs(Standin& s, const std::vector<Item>& parts,
                      const std::vector<Item>& assemblies) {
  ItemRefs refs;
  for (const auto& item : parts) {
    auto* servant = new PartServant(s, item);
    refs.parts.emplace_back(item.name, servant->_this());
    servant->_remove_ref();
  }
  for (const auto& item : assemblies) {
    auto* servant = new AssemblyServant(s, item);
    refs.assemblies.emplace_back(item.name, servant->_this());
    servant->_remove_ref();
  }
  return refs;
}

// The overloads let Select copy a reference without knowing its interface. A sequence element
// takes ownership of the pointer assigned to it, so handing over the stored reference itself would
// release it twice.
ZP_Part_ptr Duplicate(ZP_Part_ptr p) { return ZP_Part::_duplicate(p); }
ZP_Assembly_ptr Duplicate(ZP_Assembly_ptr p) { return ZP_Assembly::_duplicate(p); }
ZP_Bin_ptr Duplicate(ZP_Bin_ptr p) { return ZP_Bin::_duplicate(p); }
ZP_Library_ptr Duplicate(ZP_Library_ptr p) { return ZP_Library::_duplicate(p); }

// Returns a new sequence that the caller owns, in list order, and an empty one rather than null
// when nothing matches. Of Piston and Crankshaft, "P*" selects the first alone, with length 1.
template <class Seq, class Var>
Seq* Select(Named<Var>& items, const std::string& pattern) {
  auto* seq = new Seq;
  CORBA::ULong n = 0;
  for (auto& [name, ref] : items) {
    if (!MatchPattern(pattern, name)) continue;
    seq->length(n + 1);
    (*seq)[n++] = Duplicate(ref.in());
  }
  return seq;
}

// Bins and libraries behave alike, so one template serves both. Items are filtered by name alone;
// the two further strings and the number are accepted and ignored.
template <class Default>
class ItemContainer : public NamedItem<Default> {
 public:
  ItemContainer(Standin& s, std::string name, const std::vector<Item>& parts,
                const std::vector<Item>& assemblies)
      : NamedItem<Default>(s, std::move(name)), items_(MakeItemRefs(s, parts, assemblies)) {}
  ZP_PartSequence* GetParts(const char* namePattern, const char*, const char*, CORBA::Long,
                            CORBA::Long_out status) override {
    this->standin_.Call("GetParts");
    // A refusing container reports status 1 but still returns a sequence object, as the CORBA
    // mapping does not allow a null one.
    status = Refused() ? 1 : 0;
    return Select<ZP_PartSequence>(items_.parts, Refused() ? "" : namePattern);
  }
  ZP_AssemblySequence* GetAssemblies(const char* namePattern, const char*, const char*,
                                     CORBA::Long, CORBA::Long_out status) override {
    this->standin_.Call("GetAssemblies");
    status = Refused() ? 1 : 0;
    return Select<ZP_AssemblySequence>(items_.assemblies, Refused() ? "" : namePattern);
  }
  // Compares names only, not the place in the tree: with "Main" in refuseItems on the built-in
  // site, the Main bins of Engine and Gearbox both refuse. An empty option refuses nothing.
  bool Refused() const { return !this->standin_.options().refuseItems.empty() && this->standin_.options().refuseItems == this->name_; }

 protected:
  ItemRefs items_;
};

using BinServant = ItemContainer<ZP_Bin_default>;
using LibraryServant = ItemContainer<ZP_Library_default>;

class ModelFileServant : public NamedItem<ZP_ModelFile_default> {
 public:
  ModelFileServant(Standin& s, const ModelFile& mf) : NamedItem(s, mf.name) {
    for (const auto& bin : mf.bins) {
      auto* servant = new BinServant(s, bin.name, bin.parts, bin.assemblies);
      bins_.emplace_back(bin.name, servant->_this());
      servant->_remove_ref();
    }
  }
  ZP_BinSequence* GetBins(const char* namePattern, CORBA::Long_out status) override {
    standin_.Call("GetBins");
    status = 0;
    return Select<ZP_BinSequence>(bins_, namePattern);
  }

 private:
  Named<ZP_Bin_var> bins_;
};

class ProjectServant : public NamedItem<ZP_Project_default> {
 public:
  // The library list is not owned: it lies inside ServerObjects, which has to outlive this servant
  // and keep the list at the same address.
  ProjectServant(Standin& s, const Project& p,
                 std::vector<std::pair<std::string, ZP_Library_var>>* libraries)
      : NamedItem(s, p.name), project_(p), libraries_(libraries) {}

  ZP_Project::ModelFileInfoSequence* GetModelFileInfo(const char* namePattern,
                                                      CORBA::Long_out detail,
                                                      CORBA::Long_out status) override {
    standin_.Call("GetModelFileInfo");
    detail = 0;
    status = standin_.options().modelFileInfoStatus;
    auto* seq = new ZP_Project::ModelFileInfoSequence;
    // With a non-zero modelFileInfoStatus the client gets that status and an empty sequence,
    // whatever the pattern.
    if (status != 0) return seq;
    CORBA::ULong n = 0;
    for (const auto& mf : project_.modelFiles) {
      if (!MatchPattern(namePattern, mf.name)) continue;
      seq->length(n + 1);
      auto& info = (*seq)[n++];
      info.name = mf.name.c_str();
      // c_str() gives a const char*, which the string member copies, so the temporary string may
      // die at the end of the statement.
      info.description = ("Model file " + mf.name).c_str();
      info.fileName = mf.fileName.c_str();
      info.state = "Working";
      info.hostName = "127.0.0.1";
    }
    return seq;
  }
  ZP_LibrarySequence* GetLibraries(const char* namePattern, CORBA::Long_out status) override {
    standin_.Call("GetLibraries");
    status = 0;
    return Select<ZP_LibrarySequence>(*libraries_, namePattern);
  }

 private:
  Project project_;
  std::vector<std::pair<std::string, ZP_Library_var>>* libraries_;
};

class AccessControlServant : public WithCallbacks<ZP_AccessControlServer_default> {
 public:
  using WithCallbacks::WithCallbacks;
  CORBA::Long LockServer() override {
    standin_.Record("LockServer");
    return standin_.options().lockStatus;
  }
  CORBA::Long UnlockServer() override {
    standin_.Record("UnlockServer");
    return standin_.options().unlockStatus;
  }
};

class CommandServant : public WithCallbacks<ZP_CommandServer_default> {
 public:
  using WithCallbacks::WithCallbacks;
  void SendCommand(const char* command) override {
    // Recorded before the exit below, so the record holds the command that ended the process.
    standin_.Record(std::string("SendCommand ") + command);
    // Compared with the raw text, unlike in RunCommand, which trims first: "CL" here does not
    // match a command sent as "$$$$;CL".
    if (!standin_.options().dieOnCommand.empty() && standin_.options().dieOnCommand == command)
      _exit(3);  // dies in the middle of the call: the client gets no reply
    // Taken, and then neither completed nor failed: the server answers on, the client waits.
    const std::string& never = standin_.options().neverComplete;
    if (!never.empty() && never == command) return;
    // The list and the model have changed by the time this call returns; the events follow later
    // from Standin's sender thread.
    auto events = standin_.RunCommand(command);
    bool exiting = !events.empty() && events.front().type == ZPE_ServerExiting;
    // Queued before ExitSoon, because the sender empties the queue before it acts on the exit
    // flag; the client is thus still sent the exiting event.
    standin_.Send(std::move(events));
    if (exiting) standin_.ExitSoon();
  }
};

class ListRegionServant : public WithCallbacks<ZP_ListRegion_default> {
 public:
  using WithCallbacks::WithCallbacks;
  char* GetLines(CORBA::Short firstIndex, CORBA::Short lineCount,
                 CORBA::Long_out status) override {
    standin_.Call("GetLines");
    // ListLine does no locking of its own, so it is guarded here. Call comes before the lock
    // because Record locks Standin's mutex itself.
    std::lock_guard<std::mutex> lock(standin_.mutex());
    bool found = false;
    std::string text = standin_.ListLine(firstIndex, lineCount, found);
    status = 0;
    return CORBA::string_dup(text.c_str());
  }
};

class GuiServant : public WithCallbacks<ZP_GUIServer_default> {
 public:
  GuiServant(Standin& s, ZP_ListRegion_ptr region)
      : WithCallbacks(s), region_(ZP_ListRegion::_duplicate(region)) {}
  ZP_ListRegion_ptr GetListRegion() override { return ZP_ListRegion::_duplicate(region_); }

 private:
  ZP_ListRegion_var region_;
};

class WorkbenchServant : public WithCallbacks<ZP_WorkbenchServer_default> {
 public:
  using WithCallbacks::WithCallbacks;
};

class DataInstallationServant : public WithCallbacks<ZP_DataInstallation_default> {
 public:
  DataInstallationServant(Standin& s, ServerObjects& objects)
      : WithCallbacks(s), objects_(objects) {}
  ZP_ProjectSequence* GetProjects(const char* projectName, CORBA::Long_out status) override {
    standin_.Call("GetProjects");
    status = 0;
    return objects_.Projects(projectName);
  }
  ZP_PartSequence* GetParts(const char* project, const char* library, const char* pattern,
                            CORBA::Long_out status) override {
    standin_.Call("DataInstallation.GetParts");
    ZP_Library_var lib = objects_.Library(project, library);
    if (CORBA::is_nil(lib)) {
      status = kNoSuchLibrary;
      return new ZP_PartSequence;
    }
    // Goes through the library's own reference, so LibraryServant's refusal applies and its status
    // is passed on. The record then has two entries, "Call DataInstallation.GetParts" and "Call
    // GetParts".
    return lib->GetParts(pattern, "*", "*", 0, status);
  }
  ZP_AssemblySequence* GetAssemblies(const char* project, const char* library,
                                     const char* pattern, CORBA::Long_out status) override {
    standin_.Call("DataInstallation.GetAssemblies");
    ZP_Library_var lib = objects_.Library(project, library);
    if (CORBA::is_nil(lib)) {
      status = kNoSuchLibrary;
      return new ZP_AssemblySequence;
    }
    return lib->GetAssemblies(pattern, "*", "*", 0, status);
  }

 private:
  ServerObjects& objects_;
};

class ServerServant : public WithCallbacks<ZP_Server_default> {
 public:
  ServerServant(Standin& s, ServerObjects& objects) : WithCallbacks(s), objects_(objects) {}
  void SetProgramName(const char* program, const char* host) override {
    standin_.Record(std::string("SetProgramName ") + program + " " + host);
  }
  ZP_AccessControlServer_ptr GetAccessControlServer() override {
    return ZP_AccessControlServer::_duplicate(objects_.accessControl_);
  }
  ZP_CommandServer_ptr GetCommandServer() override {
    if (standin_.options().noCommandServer) return ZP_CommandServer::_nil();
    return ZP_CommandServer::_duplicate(objects_.commandServer_);
  }
  ZP_GUIServer_ptr GetGUIServer() override {
    return ZP_GUIServer::_duplicate(objects_.guiServer_);
  }
  ZP_WorkbenchServer_ptr GetWorkbenchServer() override {
    return ZP_WorkbenchServer::_duplicate(objects_.workbench_);
  }
  ZP_DataInstallation_ptr GetDataInstallation() override {
    standin_.Call("GetDataInstallation");
    return ZP_DataInstallation::_duplicate(objects_.dataInstallation_);
  }
  ZP_Project_ptr GetAssociatedProject() override {
    standin_.Call("GetAssociatedProject");
    std::string project;
    {
      // Only the name is copied under the lock, since Activate may change it from another thread.
      // The lookup needs no lock, as projects_ stays as the constructor left it.
      std::lock_guard<std::mutex> lock(standin_.mutex());
      project = standin_.model().activeProject;
    }
    return objects_.Project(project);
  }
  ZP_ModelFile_ptr GetActiveModelFile() override {
    standin_.Call("GetActiveModelFile");
    std::string project, file;
    {
      // Both names are read under one lock, so they belong to the same activation.
      std::lock_guard<std::mutex> lock(standin_.mutex());
      project = standin_.model().activeProject;
      file = standin_.model().activeModelFile;
    }
    return objects_.ModelFile(project, file);
  }

 private:
  ServerObjects& objects_;
};

}  // namespace

ServerObjects::ServerObjects(Standin& standin, PortableServer::POA_ptr) : standin_(standin) {
  auto activate = [](auto* servant) {
    auto ref = servant->_this();
    servant->_remove_ref();
    return ref;
  };
  // All entries are added first, and the loop below reaches them by index, so projects_ and the
  // model's projects must keep the same order.
  for (const auto& p : standin.model().projects) {
    projects_.push_back({p.name, {}, {}, {}});
  }
  // Projects refer to their library list, so the vector must not move from here on.
  for (size_t i = 0; i < projects_.size(); ++i) {
    const auto& p = standin.model().projects[i];
    auto& refs = projects_[i];
    for (const auto& lib : p.libraries)
      refs.libraries.emplace_back(lib.name,
                                  activate(new LibraryServant(standin, lib.name, lib.parts, lib.assemblies)));
    for (const auto& mf : p.modelFiles)
      refs.modelFiles.emplace_back(mf.name, activate(new ModelFileServant(standin, mf)));
    refs.project = activate(new ProjectServant(standin, p, &refs.libraries));
  }
  accessControl_ = activate(new AccessControlServant(standin));
  commandServer_ = activate(new CommandServant(standin));
  listRegion_ = activate(new ListRegionServant(standin));
  // Needs listRegion_ to be set: GuiServant duplicates the reference in its constructor and would
  // keep nil otherwise.
  guiServer_ = activate(new GuiServant(standin, listRegion_));
  workbench_ = activate(new WorkbenchServant(standin));
  dataInstallation_ = activate(new DataInstallationServant(standin, *this));
  server_ = activate(new ServerServant(standin, *this));
}

ZP_Project_ptr ServerObjects::Project(const std::string& name) {
  for (auto& p : projects_)
    if (p.name == name) return ZP_Project::_duplicate(p.project);
  return ZP_Project::_nil();
}

// Goes on past a project of that name that lacks the file, so model files of equally named
// projects can all be found. Library searches the same way, while Project stops at the first
// match.
ZP_ModelFile_ptr ServerObjects::ModelFile(const std::string& project, const std::string& name) {
  for (auto& p : projects_) {
    if (p.name != project) continue;
    for (auto& [mfName, ref] : p.modelFiles)
      if (mfName == name) return ZP_ModelFile::_duplicate(ref);
  }
  return ZP_ModelFile::_nil();
}

ZP_ProjectSequence* ServerObjects::Projects(const std::string& pattern) {
  auto* seq = new ZP_ProjectSequence;
  CORBA::ULong n = 0;
  for (auto& p : projects_) {
    if (!MatchPattern(pattern, p.name)) continue;
    seq->length(n + 1);
    (*seq)[n++] = ZP_Project::_duplicate(p.project);
  }
  return seq;
}

ZP_Library_ptr ServerObjects::Library(const std::string& project, const std::string& library) {
  for (auto& p : projects_) {
    if (p.name != project) continue;
    for (auto& [name, ref] : p.libraries)
      if (name == library) return ZP_Library::_duplicate(ref);
  }
  return ZP_Library::_nil();
}

}  // namespace standin
