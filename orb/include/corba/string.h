// String management for strings that cross the generated-code boundary.
#pragma once

#include "corba/types.h"

#include <utility>

namespace CORBA {

// Returns a buffer for len characters plus the NUL, or nullptr when memory runs out.
char* string_alloc(ULong len);
// Returns a copy of s (nullptr for nullptr).
char* string_dup(const char* s);
void string_free(char* s);

// Owns one string from string_alloc/string_dup.
class String_var {
 public:
  String_var() = default;
  String_var(char* s) : p_(s) {}  // takes ownership
  String_var(const char* s) : p_(string_dup(s)) {}
  String_var(const String_var& o) : p_(string_dup(o.p_)) {}
  String_var(String_var&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~String_var() { string_free(p_); }

  String_var& operator=(char* s) {
    if (s != p_) { string_free(p_); p_ = s; }
    return *this;
  }
  String_var& operator=(const char* s) { return *this = string_dup(s); }
  String_var& operator=(const String_var& o) {
    if (this != &o) *this = string_dup(o.p_);
    return *this;
  }
  String_var& operator=(String_var&& o) noexcept {
    if (this != &o) { string_free(p_); p_ = std::exchange(o.p_, nullptr); }
    return *this;
  }

  operator const char*() const { return p_; }
  const char* in() const { return p_; }
  char*& inout() { return p_; }
  char*& out() { string_free(p_); p_ = nullptr; return p_; }
  char* _retn() { return std::exchange(p_, nullptr); }
  char& operator[](ULong i) { return p_[i]; }
  char operator[](ULong i) const { return p_[i]; }

 private:
  char* p_ = nullptr;
};

}  // namespace CORBA
