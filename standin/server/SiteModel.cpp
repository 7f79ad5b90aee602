/*
 * Turns the text description of a site into a SiteModel. Each line is split into words, and its
 * first word decides what is added. Nesting comes from order alone: a statement attaches to the
 * last project or model file read, and items go where two pointers, set by the last bin or
 * library, lead. The first error ends the parse with an exception.
 */
#include "SiteModel.h"

#include <sstream>
#include <stdexcept>

namespace standin {
namespace {

std::vector<std::string> SplitWords(const std::string& line, int lineNo) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    // A '#' starts a comment only where a word could begin; inside a word, as in "a#b", it is an
    // ordinary character.
    if (line[i] == '#') break;
    std::string word;
    if (line[i] == '"') {
      size_t end = line.find('"', i + 1);
      if (end == std::string::npos)
        throw std::runtime_error("site model line " + std::to_string(lineNo) + ": unterminated quote");
      word = line.substr(i + 1, end - i - 1);
      // Continues right behind the closing quote, so "" yields an empty word and a quoted word
      // needs no blank after it.
      i = end + 1;
    } else {
      size_t end = line.find_first_of(" \t\r", i);
      if (end == std::string::npos) end = line.size();
      word = line.substr(i, end - i);
      i = end;
    }
    words.push_back(word);
  }
  return words;
}

}  // namespace

SiteModel ParseSiteModel(const std::string& text) {
  SiteModel model;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  // Where the next part or assembly goes: the last bin or library named.
  std::vector<Item>* parts = nullptr;
  std::vector<Item>* assemblies = nullptr;
  auto fail = [&](const std::string& why) {
    throw std::runtime_error("site model line " + std::to_string(lineNo) + ": " + why);
  };
  while (std::getline(in, line)) {
    ++lineNo;
    auto w = SplitWords(line, lineNo);
    if (w.empty()) continue;
    const std::string& kw = w[0];
    // n leaves out the keyword: need(3) for a part wants four words in w.
    auto need = [&](size_t n) {
      if (w.size() != n + 1) fail("'" + kw + "' takes " + std::to_string(n) + " words");
    };
    if (kw == "project") {
      need(1);
      model.projects.push_back({w[1], {}, {}});
      // Clears the targets, so an item before the next bin or library is an error and does not
      // land in the previous project's bin.
      parts = assemblies = nullptr;
    } else if (kw == "modelfile") {
      need(2);
      if (model.projects.empty()) fail("modelfile before any project");
      model.projects.back().modelFiles.push_back({w[1], w[2], {}});
      parts = assemblies = nullptr;
    } else if (kw == "bin") {
      need(1);
      if (model.projects.empty() || model.projects.back().modelFiles.empty())
        fail("bin before any model file");
      auto& bins = model.projects.back().modelFiles.back().bins;
      bins.push_back({w[1], {}, {}});
      // Points into the vector just grown; a later push_back may move its elements, but that same
      // step sets both pointers anew.
      parts = &bins.back().parts;
      assemblies = &bins.back().assemblies;
    } else if (kw == "library") {
      need(1);
      if (model.projects.empty()) fail("library before any project");
      auto& libs = model.projects.back().libraries;
      libs.push_back({w[1], {}, {}});
      parts = &libs.back().parts;
      assemblies = &libs.back().assemblies;
    } else if (kw == "part" || kw == "assembly") {
      need(3);
      auto* target = kw == "part" ? parts : assemblies;
      if (!target) fail(kw + " outside a bin or library");
      target->push_back({w[1], w[2], w[3]});
    } else if (kw == "active") {
      need(2);
      // Stored as written without a lookup, so this line may stand before its project; the last
      // one wins.
      model.activeProject = w[1];
      model.activeModelFile = w[2];
    } else {
      fail("unknown statement '" + kw + "'");
    }
  }
  return model;
}

SiteModel DefaultSiteModel() {
  return ParseSiteModel(R"(
project Alpha
  modelfile Engine /vx/alpha/engine.mf
    bin Main
      part Piston P-100 A
      part Crankshaft P-200 B
      assembly "Engine Block" A-10 A
    bin Spares
      part Gasket P-300 C
  modelfile Gearbox /vx/alpha/gearbox.mf
    bin Main
      part Gear P-400 A
      assembly Housing A-20 D
  library Standard
    part Bolt L-1 A
    part Nut L-2 A
    assembly "Bolt Kit" L-10 B
project Beta
  modelfile Chassis /vx/beta/chassis.mf
    bin Frame
      part Rail P-900 A
active Alpha Engine
)");
}

}  // namespace standin
