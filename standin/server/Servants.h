// Servants of the stand-in server. Every class derives from the default servant of its
// interface (all operations NO_IMPLEMENT) and overrides what the utility uses.
#pragma once

#include "ZP_AccessControlServer_defaults.hh"
#include "ZP_Assembly_defaults.hh"
#include "ZP_Bin_defaults.hh"
#include "ZP_CommandServer_defaults.hh"
#include "ZP_DataInstallation_defaults.hh"
#include "ZP_GUIServer_defaults.hh"
#include "ZP_Library_defaults.hh"
#include "ZP_ListRegion_defaults.hh"
#include "ZP_ModelFile_defaults.hh"
#include "ZP_Part_defaults.hh"
#include "ZP_Project_defaults.hh"
#include "ZP_Server_defaults.hh"
#include "ZP_WorkbenchServer_defaults.hh"
#include "Standin.h"

namespace standin {

// The server's object graph, built once over the site model.
class ServerObjects {
 public:
  ServerObjects(Standin& standin, PortableServer::POA_ptr poa);
  ZP_Server_ptr server() { return server_.in(); }
  CORBA::Object_ptr nonServer() { return commandServer_.in(); }

  ZP_Project_ptr Project(const std::string& name);
  ZP_ModelFile_ptr ModelFile(const std::string& project, const std::string& name);
  ZP_ProjectSequence* Projects(const std::string& pattern);
  ZP_Library_ptr Library(const std::string& project, const std::string& library);

  ZP_AccessControlServer_var accessControl_;
  ZP_CommandServer_var commandServer_;
  ZP_GUIServer_var guiServer_;
  ZP_ListRegion_var listRegion_;
  ZP_WorkbenchServer_var workbench_;
  ZP_DataInstallation_var dataInstallation_;
  ZP_Server_var server_;

 private:
  struct ProjectRefs {
    std::string name;
    ZP_Project_var project;
    std::vector<std::pair<std::string, ZP_ModelFile_var>> modelFiles;
    std::vector<std::pair<std::string, ZP_Library_var>> libraries;
  };
  Standin& standin_;
  std::vector<ProjectRefs> projects_;
};

// '*' matches any run of characters and '?' one character, as the server's name patterns.
bool MatchPattern(const std::string& pattern, const std::string& text);

}  // namespace standin
