// Entry point of the stand-in Varnex server.
//
//   varnex-standin [broker options] [--name N] [--context C]... [--scratch DIR]
//                  [--model FILE] [--record FILE] [--ready-file FILE]
//                  [--lock-status N] [--unlock-status N] [--model-file-info-status N]
//                  [--no-command-server]
//                  [--bind-non-server] [--shuffle-events] [--event-delay-ms N]
//                  [--die-on-command TEXT] [--wrap-column N] [--die-on-call OPERATION]
//                  [--activation-project NAME] [--fail-activation] [--never-complete TEXT]
//                  [--refuse-items BIN]
//
// It binds itself as kor/varnex4/<context>/<name> in the naming service given by the
// broker options (-ORBInitRef NameService=...), for every context given, or for the
// local host's context (the first label of the host name, in lower case) when none is.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include "Servants.h"

namespace {

[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "varnex-standin: " << why << "\n";
  std::exit(2);
}

standin::Options ParseOptions(int argc, char** argv) {
  standin::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    auto number = [&]() -> long {
      std::string v = value();
      try {
        size_t used = 0;
        long n = std::stol(v, &used);
        if (used != v.size()) throw std::invalid_argument(v);
        return n;
      } catch (const std::exception&) {
        Usage(a + " needs a number, not '" + v + "'");
      }
    };
    if (a == "--name") o.name = value();
    else if (a == "--context") o.contexts.push_back(value());
    else if (a == "--scratch") o.scratch = value();
    else if (a == "--model") o.modelPath = value();
    else if (a == "--record") o.recordPath = value();
    else if (a == "--ready-file") o.readyPath = value();
    else if (a == "--lock-status") o.lockStatus = number();
    else if (a == "--unlock-status") o.unlockStatus = number();
    else if (a == "--model-file-info-status") o.modelFileInfoStatus = number();
    else if (a == "--no-command-server") o.noCommandServer = true;
    else if (a == "--bind-non-server") o.bindNonServer = true;
    else if (a == "--shuffle-events") o.shuffleEvents = true;
    else if (a == "--event-delay-ms") o.eventDelayMs = static_cast<int>(number());
    else if (a == "--die-on-command") o.dieOnCommand = value();
    else if (a == "--die-on-call") o.dieOnCall = value();
    else if (a == "--never-complete") o.neverComplete = value();
    else if (a == "--refuse-items") o.refuseItems = value();
    else if (a == "--activation-project") o.activationProject = value();
    else if (a == "--fail-activation") o.failActivation = true;
    else if (a == "--wrap-column") o.wrapColumn = static_cast<size_t>(number());
    else Usage("unknown option " + a);
  }
  if (o.wrapColumn < 2) Usage("--wrap-column must be at least 2");
  return o;
}

std::string LocalContext() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "localhost";
  std::string h = host;
  h = h.substr(0, h.find('.'));
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

CosNaming::Name Path(const std::vector<std::string>& parts) {
  CosNaming::Name name;
  name.length(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    name[i].id = parts[i].c_str();
    name[i].kind = "";
  }
  return name;
}

void Bind(CosNaming::NamingContext_ptr root, const std::string& context, const std::string& name,
          CORBA::Object_ptr object) {
  std::vector<std::string> path = {"kor", "varnex4", context};
  for (size_t n = 1; n <= path.size(); ++n) {
    std::vector<std::string> prefix(path.begin(), path.begin() + n);
    try {
      CosNaming::NamingContext_var created = root->bind_new_context(Path(prefix));
    } catch (const CosNaming::NamingContext::AlreadyBound&) {
    }
  }
  path.push_back(name);
  root->rebind(Path(path), object);
}

// What the server has bound, so that it can leave the naming service before its broker
// stops: once the broker is shut down, no call reaches the naming service any more.
class Bindings {
 public:
  void Add(CosNaming::NamingContext_ptr root, const std::string& context, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (CORBA::is_nil(root_)) root_ = CosNaming::NamingContext::_duplicate(root);
    paths_.push_back({"kor", "varnex4", context, name});
  }
  // Removes every binding it holds, and says which it cannot remove.
  void RemoveAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (CORBA::is_nil(root_)) return;
    // A naming service that has stopped answering must not keep the server from stopping.
    omniORB::setClientCallTimeout(root_.in(), 3000);
    for (const auto& path : paths_) {
      std::string text = path[0] + "/" + path[1] + "/" + path[2] + "/" + path[3];
      try {
        root_->unbind(Path(path));
      } catch (const CORBA::SystemException& e) {
        std::cerr << "varnex-standin: cannot remove the binding " << text << ": " << e._name() << " (minor "
                  << e.minor() << ")" << std::endl;
      } catch (const CORBA::Exception& e) {
        std::cerr << "varnex-standin: cannot remove the binding " << text << ": " << e._name() << std::endl;
      }
    }
    paths_.clear();
    // Nothing of the broker may outlive it in this static.
    root_ = CosNaming::NamingContext::_nil();
  }

 private:
  std::mutex mutex_;
  CosNaming::NamingContext_var root_;
  std::vector<std::vector<std::string>> paths_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) Usage("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM and SIGINT stop the server the orderly way, so that its bindings are removed
  // from the naming service: no thread of the broker may take them first.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  // Both ways of stopping (a stop signal, the exit command) leave the naming service
  // first, then stop the broker; the second to come finds it done.
  static Bindings bindings;
  static std::once_flag stopped;
  CORBA::ORB_ptr running = orb.in();
  auto stop = [running] {
    std::call_once(stopped, [running] {
      bindings.RemoveAll();
      running->shutdown(false);
    });
  };
  std::thread([stop, stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    stop();
  }).detach();
  standin::Options options = ParseOptions(argc, argv);
  if (options.contexts.empty()) options.contexts.push_back(LocalContext());

  standin::SiteModel model;
  try {
    model = options.modelPath.empty() ? standin::DefaultSiteModel()
                                      : standin::ParseSiteModel(ReadFile(options.modelPath));
  } catch (const std::exception& e) {
    Usage(e.what());
  }

  try {
    CORBA::Object_var poaObject = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(poaObject);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();

    standin::Standin standin(orb, options, model, stop);
    standin::ServerObjects objects(standin, poa);

    CORBA::Object_var nsObject = orb->resolve_initial_references("NameService");
    CosNaming::NamingContext_var root = CosNaming::NamingContext::_narrow(nsObject);
    CORBA::Object_ptr bound = options.bindNonServer ? objects.nonServer() : objects.server();
    for (const auto& context : options.contexts) {
      Bind(root, context, options.name, bound);
      bindings.Add(root, context, options.name);
    }

    if (!options.readyPath.empty()) {
      CORBA::String_var ior = orb->object_to_string(bound);
      std::ofstream ready(options.readyPath + ".tmp");
      ready << "ZP_SITE_STANDIN_NAME=" << options.name << "\n"
            << "ZP_SITE_STANDIN_CONTEXT=" << options.contexts.front() << "\n"
            << "ZP_SITE_STANDIN_PID=" << getpid() << "\n"
            << "ZP_SITE_STANDIN_IOR=" << ior.in() << "\n";
      ready.close();
      std::rename((options.readyPath + ".tmp").c_str(), options.readyPath.c_str());
    }

    orb->run();
  } catch (const CORBA::SystemException& e) {
    std::cerr << "varnex-standin: " << e._name() << " (minor " << e.minor() << ")\n";
    return 1;
  } catch (const CORBA::Exception& e) {
    std::cerr << "varnex-standin: " << e._name() << "\n";
    return 1;
  }
  orb->destroy();
  return 0;
}
