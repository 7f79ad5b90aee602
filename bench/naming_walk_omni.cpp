// The naming walk's peer for bench/naming_walk_delay.py, as an omniORB client: it fills a
// naming service with a site's tree, and walks a tree the way the diagnostic walk does, one
// request at a time (the root's narrow, the context resolved from the root, list with 50,
// each object binding resolved and asked whether it is a ZP_Server, next_n with 50,
// destroy), as omniORB's own tools and other browsers do.
//
//   naming_walk_omni fill CORBALOC HOSTS BINDINGS [IOR... | @FILE]
//       kor/varnex4/hostNN, BINDINGS spread over them, bound in turn to the objects given
//       (none: the context kor itself; @FILE: the references in FILE, one a line)
//   naming_walk_omni walk CORBALOC                  prints "contexts servers seconds"
//   naming_walk_omni cpu CORBALOC WALKS             one walk to open the connections, then
//       WALKS more, for bench/naming_walk_cpu.py; prints per walk, averaged,
//       "process_ms user_ms sys_ms walk_thread_ms gui_ms contexts servers wall_ms" (gui_ms 0)
#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

CosNaming::Name NameOf(const std::vector<std::string>& ids) {
  CosNaming::Name name;
  name.length(static_cast<CORBA::ULong>(ids.size()));
  for (CORBA::ULong i = 0; i < name.length(); ++i) {
    name[i].id = ids[i].c_str();
    name[i].kind = "";
  }
  return name;
}

CosNaming::NamingContextExt_ptr Root(CORBA::ORB_ptr orb, const char* corbaloc) {
  CORBA::Object_var object = orb->string_to_object(corbaloc);
  return CosNaming::NamingContextExt::_narrow(object);
}

void Fill(CORBA::ORB_ptr orb, const char* corbaloc, int hosts, int bindings, const std::vector<std::string>& iors) {
  CosNaming::NamingContextExt_var root = Root(orb, corbaloc);
  CosNaming::NamingContext_var kor = root->bind_new_context(NameOf({"kor"}));
  CosNaming::NamingContext_var varnex = kor->bind_new_context(NameOf({"varnex4"}));
  std::vector<CosNaming::NamingContext_var> hostContexts;
  for (int h = 0; h < hosts; ++h) {
    char id[32];
    std::snprintf(id, sizeof id, "host%02d", h);
    hostContexts.emplace_back(varnex->bind_new_context(NameOf({id})));
  }
  // Every server binding names a live object that answers it is no server: the walk asks
  // it all the same.
  std::vector<CORBA::Object_var> objects;
  for (const std::string& ior : iors)
    objects.emplace_back(orb->string_to_object(ior.c_str()));
  if (objects.empty())
    objects.emplace_back(CORBA::Object::_duplicate(kor.in()));
  for (int b = 0; b < bindings; ++b) {
    char id[32];
    std::snprintf(id, sizeof id, "server%04d", b);
    hostContexts[b % hosts]->bind(NameOf({id}), objects[b % objects.size()].in());
  }
}

struct Counts {
  int contexts = 0;
  int servers = 0;
};

void ListContext(CORBA::Object_ptr service, CosNaming::NamingContextExt_ptr root,
                 const std::vector<std::string>& path, Counts& counts, int depth) {
  // As the diagnostic walk: the root's reference asked again whether it is a naming
  // context (a corbaloc names no type), and the context resolved from it.
  if (!service->_is_a("IDL:omg.org/CosNaming/NamingContextExt:1.0"))
    return;
  CosNaming::NamingContext_var context;
  if (path.empty()) {
    context = CosNaming::NamingContext::_duplicate(root);
  } else {
    CORBA::Object_var object = root->resolve(NameOf(path));
    context = CosNaming::NamingContextExt::_narrow(object);
  }
  if (CORBA::is_nil(context))
    return;
  ++counts.contexts;
  std::vector<std::string> children;
  CosNaming::BindingList_var list;
  CosNaming::BindingIterator_var iterator;
  context->list(50, list.out(), iterator.out());
  for (;;) {
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
      const CosNaming::Binding& binding = list[i];
      if (binding.binding_name.length() == 0)
        continue;
      if (binding.binding_type == CosNaming::ncontext) {
        children.emplace_back(binding.binding_name[0].id.in());
        continue;
      }
      ++counts.servers;
      CORBA::Object_var object = context->resolve(binding.binding_name);
      // Asked of the object itself, as the walk does.
      if (!CORBA::is_nil(object))
        (void)object->_is_a("IDL:ZP_Server:1.0");
    }
    if (CORBA::is_nil(iterator))
      break;
    CosNaming::BindingList_var next;
    iterator->next_n(50, next.out());
    list = next;
    if (list->length() == 0) {
      iterator->destroy();
      break;
    }
  }
  if (depth >= 64)
    return;
  for (const std::string& child : children) {
    std::vector<std::string> childPath = path;
    childPath.push_back(child);
    ListContext(service, root, childPath, counts, depth + 1);
  }
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The same walk again and again over the connections the first one opened, with the CPU
// it costs the process and the walking thread.
void Cpu(CORBA::ORB_ptr orb, const char* corbaloc, int walks) {
  CORBA::Object_var object = orb->string_to_object(corbaloc);
  CosNaming::NamingContextExt_var root = CosNaming::NamingContextExt::_unchecked_narrow(object);
  Counts counts;
  ListContext(object, root, {}, counts, 0);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const double thread = ThreadCpuSeconds();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < walks; ++i) {
    counts = Counts{};
    ListContext(object, root, {}, counts, 0);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double walkThread = ThreadCpuSeconds() - thread;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const double user = Seconds(after.ru_utime) - Seconds(before.ru_utime);
  const double sys = Seconds(after.ru_stime) - Seconds(before.ru_stime);
  const double n = walks;
  std::printf("%.2f %.2f %.2f %.2f 0 %d %d %.1f\n", 1000 * (user + sys) / n, 1000 * user / n, 1000 * sys / n,
              1000 * walkThread / n, counts.contexts, counts.servers, 1000 * wall / n);
}

}  // namespace

int main(int argc, char** argv) {
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s fill CORBALOC HOSTS BINDINGS | walk CORBALOC | cpu CORBALOC WALKS\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  try {
    if (mode == "fill" && argc >= 5) {
      std::vector<std::string> iors(argv + 5, argv + argc);
      if (iors.size() == 1 && iors[0].starts_with("@")) {
        std::ifstream in(iors[0].substr(1));
        iors.clear();
        for (std::string line; std::getline(in, line);)
          if (!line.empty()) iors.push_back(line);
        if (iors.empty()) throw std::runtime_error("no references in " + std::string(argv[5] + 1));
      }
      Fill(orb, argv[2], std::atoi(argv[3]), std::atoi(argv[4]), iors);
    } else if (mode == "cpu" && argc >= 4) {
      Cpu(orb, argv[2], std::max(1, std::atoi(argv[3])));
    } else if (mode == "walk") {
      CORBA::Object_var object = orb->string_to_object(argv[2]);
      // The reference as a corbaloc gives it: no type, so every narrow asks.
      CosNaming::NamingContextExt_var root = CosNaming::NamingContextExt::_unchecked_narrow(object);
      Counts counts;
      const auto started = std::chrono::steady_clock::now();
      ListContext(object, root, {}, counts, 0);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::printf("%d %d %.3f\n", counts.contexts, counts.servers, seconds);
    } else {
      return 2;
    }
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "%s\n", e._name());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  orb->destroy();
  return 0;
}
