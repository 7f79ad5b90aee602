// Deferred requests with typed arguments and results, for hand-written callers of generated
// interfaces (the requests themselves: corba/deferred.h).
//
// An operation is described once, by a struct that names it on the wire and lists its
// types in IDL order:
//
//   struct Resolve {
//     static constexpr const char* name = "resolve";
//     using In = CORBA::IT_Cxx_In<CosNaming::Name>;                            // in, inout
//     using Results = CORBA::IT_Cxx_Results<CORBA::IT_Cxx_ObjRef_var<CORBA::Object>>;  // result, out, inout
//     using Raises = CORBA::IT_Cxx_Raises<CosNaming::NamingContext::NotFound, ...>;
//   };
//   CORBA::IT_Cxx_DeferredCall<Resolve> call(context, name);
//   call.send_deferred();
//   ...
//   call.get_response();                       // raises as context->resolve(name) would
//   CORBA::Object_var found = call.result<0>()._retn();
//
// In lists the values written, in order: the in and inout parameters. Results lists the
// values read, in order: the result (unless void), then the out and inout parameters. Each
// type is one IT_Cxx_Marshal knows: generated structs, sequences, unions and enums, the
// basic kinds, IT_Cxx_String_mgr for strings (IT_Cxx_StaticString for an in string of
// static storage, not copied), IT_Cxx_ObjRef_var<T> for references
// (CORBA::Object included), Any. Raises lists the user exceptions of the operation, whose
// factories are registered on the first send, as a generated stub does on its first call.
#pragma once

#include "corba/deferred.h"
#include "corba/exception.h"
#include "corba/object.h"
#include "corba/static/dpbase.h"
#include "corba/static/holders.h"
#include "corba/static/marshal.h"

#include <cstddef>
#include <tuple>
#include <utility>

namespace CORBA {

template <class... T> struct IT_Cxx_In {};
template <class... T> struct IT_Cxx_Results {};
template <class... E> struct IT_Cxx_Raises {};

template <class Op, class In = typename Op::In, class Results = typename Op::Results,
          class Raises = typename Op::Raises>
class IT_Cxx_DeferredCall;

// A deferred request of operation Op: it keeps its own copies of the arguments (a forward
// sends them again) and the results it read. Not copyable or movable: the broker knows it
// by its address until it is destroyed (keep it in a unique_ptr where it must move).
template <class Op, class... In, class... R, class... E>
class IT_Cxx_DeferredCall<Op, IT_Cxx_In<In...>, IT_Cxx_Results<R...>, IT_Cxx_Raises<E...>> final
    : public IT_InvokeBody {
 public:
  // The in arguments, in order, each converted to its listed type.
  template <class... A>
    requires(sizeof...(A) == sizeof...(In))
  explicit IT_Cxx_DeferredCall(Object_ptr target, A&&... in)
      : in_(std::forward<A>(in)...), request_(target, Op::name, *this) {}
  IT_Cxx_DeferredCall(const IT_Cxx_DeferredCall&) = delete;
  IT_Cxx_DeferredCall& operator=(const IT_Cxx_DeferredCall&) = delete;

  void send_deferred() {
    IT_Cxx_user_exceptions<E...>();
    request_.send_deferred();
  }
  Boolean poll_response() { return request_.poll_response(); }
  // On success the results are in place; a request that failed leaves every result
  // value-initialised (nil references, empty sequences), so nothing half-read remains.
  void get_response() { request_.get_response(); }

  // The I-th value of Results, read from the reply.
  template <std::size_t I> auto& result() { return std::get<I>(results_); }
  IT_DeferredRequest& request() { return request_; }

 private:
  void write_request(IT_OutStream& out) override {
    std::apply([&](const In&... v) { (IT_Cxx_Marshal<In>::write(out, v), ...); }, in_);
  }
  void read_reply(IT_InStream& in) override {
    try {
      std::apply([&](R&... v) { (IT_Cxx_Marshal<R>::read(in, v), ...); }, results_);
    } catch (...) {
      results_ = std::tuple<R...>();
      throw;
    }
  }

  std::tuple<In...> in_;
  std::tuple<R...> results_{};
  // Last, so that it goes first: a request still outstanding is cancelled while the
  // arguments and results it points at are still there.
  IT_DeferredRequest request_;
};

// The operations every object has. `_is_a` is always asked of the object itself, even
// when the reference names the type (Object::_is_a answers that case without asking).
struct IT_Cxx_IsA {
  static constexpr const char* name = "_is_a";
  using In = IT_Cxx_In<IT_Cxx_String_mgr>;
  using Results = IT_Cxx_Results<Boolean>;
  using Raises = IT_Cxx_Raises<>;
};
// The same, for a type id of static storage (a generated interface's own): a walk asks
// thousands of objects, and the request then makes no copy of the id.
struct IT_Cxx_IsAStatic {
  static constexpr const char* name = "_is_a";
  using In = IT_Cxx_In<IT_Cxx_StaticString>;
  using Results = IT_Cxx_Results<Boolean>;
  using Raises = IT_Cxx_Raises<>;
};
// Where Object::_non_existent turns OBJECT_NOT_EXIST into true, the deferred request
// raises it, as the synchronous `_it_invoke("_non_existent", ...)` does.
struct IT_Cxx_NonExistent {
  static constexpr const char* name = "_non_existent";
  using In = IT_Cxx_In<>;
  using Results = IT_Cxx_Results<Boolean>;
  using Raises = IT_Cxx_Raises<>;
};

}  // namespace CORBA
