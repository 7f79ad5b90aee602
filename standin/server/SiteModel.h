// The stand-in server's picture of a Varnex site: projects with their model files and
// libraries, the bins of a model file, and the parts and assemblies in each. It is read
// from a small text file or taken from a built-in default, so tests can describe exactly
// the site they expect to browse.
#pragma once

#include <string>
#include <vector>

namespace standin {

struct Item {
  std::string name;
  std::string partNumber;
  std::string revision;
};

struct Bin {
  std::string name;
  std::vector<Item> parts;
  std::vector<Item> assemblies;
};

struct ModelFile {
  std::string name;
  std::string fileName;
  std::vector<Bin> bins;
};

struct Library {
  std::string name;
  std::vector<Item> parts;
  std::vector<Item> assemblies;
};

struct Project {
  std::string name;
  std::vector<ModelFile> modelFiles;
  std::vector<Library> libraries;
};

struct SiteModel {
  std::vector<Project> projects;
  std::string activeProject;    // empty: no associated project yet
  std::string activeModelFile;  // name of the active model file in activeProject
};

// Format, one statement per line ('#' starts a comment, words separated by blanks,
// a word with blanks is written in double quotes):
//   project <name>
//   modelfile <name> <file name>       (belongs to the last project)
//   bin <name>                         (belongs to the last model file)
//   library <name>                     (belongs to the last project)
//   part <name> <part number> <revision>      (last bin, or last library if later)
//   assembly <name> <part number> <revision>
//   active <project> <model file>
// Throws std::runtime_error naming the line on anything else.
SiteModel ParseSiteModel(const std::string& text);
SiteModel DefaultSiteModel();

}  // namespace standin
