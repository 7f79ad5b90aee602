// CORBA exceptions: the standard system exceptions and the user-exception registry.
#pragma once

#include "corba/types.h"

#include <exception>
#include <iosfwd>

namespace CORBA {

class Exception : public std::exception {
 public:
  ~Exception() override = default;
  virtual const char* _name() const = 0;    // "TIMEOUT", "NotFound"
  virtual const char* _rep_id() const = 0;  // "IDL:omg.org/CORBA/TIMEOUT:1.0"
  [[noreturn]] virtual void _raise() const = 0;
  virtual Exception* _clone() const = 0;
  const char* what() const noexcept override { return _name(); }
};

class SystemException : public Exception {
 public:
  SystemException() = default;
  SystemException(ULong minor, CompletionStatus completed) : minor_(minor), completed_(completed) {}
  ULong minor() const { return minor_; }
  void minor(ULong m) { minor_ = m; }
  CompletionStatus completed() const { return completed_; }
  void completed(CompletionStatus c) { completed_ = c; }
  static const SystemException* _downcast(const Exception* e) {
    return dynamic_cast<const SystemException*>(e);
  }

 private:
  ULong minor_ = 0;
  CompletionStatus completed_ = COMPLETED_NO;
};

#define ZP_CORBA_SYSTEM_EXCEPTIONS(X) \
  X(UNKNOWN) X(BAD_PARAM) X(NO_MEMORY) X(IMP_LIMIT) X(COMM_FAILURE) X(INV_OBJREF)     \
  X(NO_PERMISSION) X(INTERNAL) X(MARSHAL) X(INITIALIZE) X(NO_IMPLEMENT)                \
  X(BAD_TYPECODE) X(BAD_OPERATION) X(NO_RESOURCES) X(NO_RESPONSE) X(PERSIST_STORE)     \
  X(BAD_INV_ORDER) X(TRANSIENT) X(FREE_MEM) X(INV_IDENT) X(INV_FLAG) X(INTF_REPOS)      \
  X(BAD_CONTEXT) X(OBJ_ADAPTER) X(DATA_CONVERSION) X(OBJECT_NOT_EXIST)                  \
  X(TRANSACTION_REQUIRED) X(TRANSACTION_ROLLEDBACK) X(INVALID_TRANSACTION)             \
  X(INV_POLICY) X(CODESET_INCOMPATIBLE) X(REBIND) X(TIMEOUT) X(TRANSACTION_UNAVAILABLE) \
  X(TRANSACTION_MODE) X(BAD_QOS) X(INVALID_ACTIVITY) X(ACTIVITY_COMPLETED)             \
  X(ACTIVITY_REQUIRED)

#define ZP_CORBA_DECLARE_SYSTEM_EXCEPTION(N)                                          \
  class N : public SystemException {                                                  \
   public:                                                                            \
    N() = default;                                                                    \
    explicit N(ULong minor, CompletionStatus c = COMPLETED_NO) : SystemException(minor, c) {} \
    const char* _name() const override { return #N; }                                \
    const char* _rep_id() const override { return "IDL:omg.org/CORBA/" #N ":1.0"; }  \
    [[noreturn]] void _raise() const override { throw *this; }                       \
    Exception* _clone() const override { return new N(*this); }                      \
    static const N* _downcast(const Exception* e) { return dynamic_cast<const N*>(e); } \
  };
ZP_CORBA_SYSTEM_EXCEPTIONS(ZP_CORBA_DECLARE_SYSTEM_EXCEPTION)
#undef ZP_CORBA_DECLARE_SYSTEM_EXCEPTION

// Base of the exceptions that IDL declares; generated code derives from it and
// implements the member marshalling.
class UserException : public Exception {
 public:
  virtual void _it_write(IT_OutStream&) const {}
  virtual void _it_read(IT_InStream&) {}
};

// Prints "CORBA::TIMEOUT (minor 0x0, completed NO)" for system exceptions and the
// repository id for user exceptions.
std::ostream& operator<<(std::ostream& os, const Exception& e);

// Creates and raises the system exception named by a repository id; unknown ids raise
// UNKNOWN with the same minor code and completion status.
[[noreturn]] void IT_raise_system_exception(const char* rep_id, ULong minor, CompletionStatus c);
// A new copy of the system exception named by rep_id (UNKNOWN for an unknown id).
SystemException* IT_make_system_exception(const char* rep_id, ULong minor, CompletionStatus c);

// User exceptions travel by repository id. On a USER_EXCEPTION reply the broker reads the
// id, creates the exception with the registered factory, calls _it_read and raises it; an
// id with no factory raises UNKNOWN (COMPLETED_YES). Registration may happen at any time;
// registering an id again replaces the factory.
using IT_UserExceptionFactory = UserException* (*)();
void IT_register_user_exception(const char* rep_id, IT_UserExceptionFactory factory);
IT_UserExceptionFactory IT_find_user_exception(const char* rep_id);

}  // namespace CORBA
