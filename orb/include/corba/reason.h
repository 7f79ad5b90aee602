// A reason a person can read, carried by an exception the broker raises for something it
// was given: an option, an environment setting, a reference or URL. The exception keeps
// its type, minor code and completion status, so callers that act on those are unchanged;
// whoever shows the failure to a person can add the reason.
#pragma once

#include "corba/exception.h"

#include <string>
#include <utility>

namespace CORBA {

class IT_Reason {
 public:
  explicit IT_Reason(std::string text) : text_(std::move(text)) {}
  virtual ~IT_Reason() = default;
  const std::string& it_reason() const { return text_; }

 private:
  std::string text_;
};

// E with a reason. Caught as E (or any base of it) it is E; raised again through _raise()
// or copied through _clone() it keeps the reason.
template <class E>
class IT_Reasoned final : public E, public IT_Reason {
 public:
  IT_Reasoned(const E& e, std::string text) : E(e), IT_Reason(std::move(text)) {}
  [[noreturn]] void _raise() const override { throw *this; }
  Exception* _clone() const override { return new IT_Reasoned(*this); }
};

template <class E>
[[noreturn]] void IT_raise_with_reason(const E& e, std::string text) {
  throw IT_Reasoned<E>(e, std::move(text));
}

// The reason an exception carries; empty when it carries none.
inline std::string IT_reason_of(const Exception& e) {
  const auto* r = dynamic_cast<const IT_Reason*>(&e);
  return r ? r->it_reason() : std::string();
}

// A value as a reason quotes it: in single quotes, bytes below 0x20 and 0x7f as \xNN, and
// shortened (with its length) when long, so that a pasted reference of thousands of
// characters does not bury the reason.
std::string IT_quoted(const std::string& value);

}  // namespace CORBA
