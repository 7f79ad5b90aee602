// The minimal object adapter: object ids, activation and references to our servants.
#include "codeset.h"
#include "orb_impl.h"

#include "corba/string.h"

#include <algorithm>
#include <cstring>

namespace PortableServer {

using namespace CORBA;

// Per-adapter state behind the POA methods. Activation files a servant in the active map under its
// id bytes, and a reference packs the adapter path and that id into an object key.
// ORB::Impl::find_servant later splits the key again, finding the adapter in the ORB's poas map
// and the servant in its active map. That poas map holds plain pointers, so an adapter must take
// itself out through it_detach before it dies.
struct POA::Impl {
  ORB::Impl* orb = nullptr;
  ORB_ptr orb_ptr = nullptr;
  std::string name;
  std::string path;
  // Not an owned reference; the parent's destructor clears it, so a child that outlives its parent
  // never follows a dead pointer.
  POA* parent = nullptr;
  POAManager_var manager;
  std::map<std::string, POA_ptr> children;  // owned references
  std::map<std::vector<Octet>, Servant> active;
  ULongLong next_id = 1;

  // A detached adapter has a null orb, so the null test must come before the destroyed flag is
  // read.
  void check() const {
    if (!orb || orb->destroyed) throw BAD_INV_ORDER(4, COMPLETED_NO);
  }
  // Layout is path, one zero byte, then the id: "RootPOA" with id "zp1" gives 7 + 1 + 3 = 11
  // bytes. Adapter names come from C strings and hold no zero, so the first zero ends the path
  // even if the id contains zeros.
  std::vector<Octet> key_for(const ObjectId& id) const {
    std::vector<Octet> k(path.begin(), path.end());
    k.push_back(0);
    k.insert(k.end(), id.get_buffer(), id.get_buffer() + id.length());
    return k;
  }
  Object_ptr reference(const ObjectId& id, const char* type_id) {
    check();
    // Must precede the read of listen_port below, which goes into the profile.
    orb->ensure_listening();
    IT_IIOPProfile p;
    p.major = 1;
    p.minor = 2;
    p.address = {orb->listen_advertise, orb->listen_port};
    p.object_key = key_for(id);
    p.components.push_back({IT_TAG_CODE_SETS, IT_encode_our_codesets()});
    return new IT_RemoteObject(orb_ptr, IT_make_iiop_ior(type_id ? type_id : "", p));
  }
};

void POAManager::activate() { state_ = ACTIVE; }
void POAManager::hold_requests(CORBA::Boolean) { state_ = HOLDING; }

POA_ptr POA::it_create_root(ORB_ptr orb) {
  auto* impl = new Impl;
  impl->orb = &orb->it_impl();
  impl->orb_ptr = orb;
  impl->name = "RootPOA";
  impl->path = "RootPOA";
  impl->manager = new POAManager;
  auto* poa = new POA(impl);
  impl->orb->poas[impl->path] = poa;
  return poa;
}

POA::~POA() {
  it_detach();
  for (auto& [n, c] : impl_->children) {
    c->impl_->parent = nullptr;
    c->_remove_ref();
  }
  delete impl_;
}

void POA::it_detach() {
  if (impl_->orb) {
    auto it = impl_->orb->poas.find(impl_->path);
    // The pointer comparison keeps a late detach from removing another adapter since registered
    // under the same path.
    if (it != impl_->orb->poas.end() && it->second == this) impl_->orb->poas.erase(it);
  }
  impl_->orb = nullptr;
  for (auto& [n, c] : impl_->children) c->it_detach();
}

POAManager::State POA::the_POAManager_state() const {
  return impl_->manager ? impl_->manager->get_state() : POAManager::INACTIVE;
}

// The result carries its own reference, which the caller releases; null or another type of object
// gives null.
POA_ptr POA::_narrow(Object_ptr obj) {
  auto* p = dynamic_cast<POA_ptr>(obj);
  if (p) p->_add_ref();
  return p;
}

CORBA::Boolean POA::_is_a(const char* id) {
  return id && (std::strcmp(id, "IDL:omg.org/PortableServer/POA:2.3") == 0 || Object::_is_a(id));
}

POA_ptr POA::create_POA(const char* name, POAManager_ptr manager, const PolicyList& policies) {
  impl_->check();
  if (!name || std::strchr(name, '\0') == name) throw BAD_PARAM(0, COMPLETED_NO);
  if (impl_->children.count(name)) throw AdapterAlreadyExists();
  // Policies are checked before anything is allocated or registered, so a refused call leaves no
  // trace.
  for (ULong i = 0; i < policies.length(); ++i) {
    Policy_ptr p = policies[i];
    if (!p) throw InvalidPolicy();
    if (p->policy_type() != THREAD_POLICY_ID) throw InvalidPolicy();
  }
  auto* impl = new Impl;
  impl->orb = impl_->orb;
  impl->orb_ptr = impl_->orb_ptr;
  impl->name = name;
  impl->path = impl_->path + "/" + name;
  impl->parent = this;
  // A given manager is shared, so a state change through it affects each adapter using it; null
  // gives the new adapter its own.
  impl->manager = manager ? POAManager::_duplicate(manager) : new POAManager;
  auto* poa = new POA(impl);
  impl->orb->poas[impl->path] = poa;
  impl_->children[name] = poa;
  // The children map keeps the initial reference, and this one belongs to the caller.
  poa->_add_ref();
  return poa;
}

POA_ptr POA::find_POA(const char* name, CORBA::Boolean) {
  impl_->check();
  // Only direct children are searched. A null name becomes "", which create_POA never registers,
  // so it ends in the exception.
  auto it = impl_->children.find(name ? name : "");
  if (it == impl_->children.end()) throw OBJECT_NOT_EXIST(0, COMPLETED_NO);
  return POA::_duplicate(it->second);
}

POAManager_ptr POA::the_POAManager() { return POAManager::_duplicate(impl_->manager.in()); }

char* POA::the_name() const { return string_dup(impl_->name.c_str()); }

ThreadPolicy_ptr POA::create_thread_policy(ThreadPolicyValue value) {
  impl_->check();
  return new ThreadPolicy(value);
}

ObjectId* POA::activate_object(Servant servant) {
  impl_->check();
  if (!servant) throw BAD_PARAM(0, COMPLETED_NO);
  // A linear scan keeps each servant under at most one id, which servant_to_id relies on for a
  // unique answer.
  for (auto& [id, s] : impl_->active)
    if (s == servant) throw ServantAlreadyActive();
  // Ids run "zp1", "zp2" and so on; the counter never steps back on deactivation.
  std::string text = "zp" + std::to_string(impl_->next_id++);
  auto* id = new ObjectId(reinterpret_cast<const Octet*>(text.data()), static_cast<ULong>(text.size()));
  impl_->active[std::vector<Octet>(text.begin(), text.end())] = servant;
  servant->_add_ref();
  return id;
}

Object_ptr POA::id_to_reference(const ObjectId& id) {
  impl_->check();
  std::vector<Octet> k(id.get_buffer(), id.get_buffer() + id.length());
  auto it = impl_->active.find(k);
  if (it == impl_->active.end()) throw ObjectNotActive();
  return impl_->reference(id, it->second->_it_primary_interface());
}

ObjectId* POA::servant_to_id(Servant servant) {
  impl_->check();
  for (auto& [id, s] : impl_->active)
    if (s == servant) return new ObjectId(id.data(), static_cast<ULong>(id.size()));
  throw ServantNotActive();
}

Object_ptr POA::servant_to_reference(Servant servant) {
  // Throws for an unknown or null servant before the next line dereferences it.
  ObjectId_var id = servant_to_id(servant);
  return impl_->reference(id.in(), servant->_it_primary_interface());
}

Servant POA::id_to_servant(const ObjectId& id) {
  impl_->check();
  auto it = impl_->active.find(std::vector<Octet>(id.get_buffer(), id.get_buffer() + id.length()));
  if (it == impl_->active.end()) throw ObjectNotActive();
  // No reference is added here, unlike in find_POA; the pointer is borrowed from the active map.
  return it->second;
}

void POA::deactivate_object(const ObjectId& id) {
  impl_->check();
  auto it = impl_->active.find(std::vector<Octet>(id.get_buffer(), id.get_buffer() + id.length()));
  if (it == impl_->active.end()) throw ObjectNotActive();
  // Copied out first because erase invalidates the iterator.
  Servant s = it->second;
  impl_->active.erase(it);
  // Requests already queued for it are answered OBJECT_NOT_EXIST when their turn comes.
  s->_remove_ref();
}

void POA::destroy(CORBA::Boolean, CORBA::Boolean) {
  for (auto& [id, s] : impl_->active) s->_remove_ref();
  impl_->active.clear();
  it_detach();
  if (impl_->parent) {
    auto& siblings = impl_->parent->impl_->children;
    auto it = siblings.find(impl_->name);
    if (it != siblings.end() && it->second == this) {
      siblings.erase(it);
      impl_->parent = nullptr;
      // Drops the reference the parent's map held. It may be the last one and delete this adapter,
      // so no member may be touched afterwards.
      _remove_ref();
    }
  }
}

POA_ptr ServantBase::_default_POA() { return nullptr; }

CORBA::Boolean ServantBase::_is_a(const char* id) {
  if (!id) return false;
  return std::strcmp(id, _it_primary_interface()) == 0 || std::strcmp(id, "IDL:omg.org/CORBA/Object:1.0") == 0;
}

}  // namespace PortableServer

namespace CORBA {

PortableServer::Servant ORB::Impl::find_servant(const std::vector<Octet>& key, PortableServer::POA_ptr* poa_out) {
  auto zero = std::find(key.begin(), key.end(), Octet(0));
  if (zero == key.end()) return nullptr;
  std::string path(key.begin(), zero);
  auto it = poas.find(path);
  if (it == poas.end()) return nullptr;
  // Set before the id lookup, so a known adapter is reported even when the servant result is null.
  if (poa_out) *poa_out = it->second;
  auto& active = it->second->it_impl().active;
  auto s = active.find(std::vector<Octet>(zero + 1, key.end()));
  return s == active.end() ? nullptr : s->second;
}

}  // namespace CORBA
