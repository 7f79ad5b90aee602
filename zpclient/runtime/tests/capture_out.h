// Captures what the runtime writes to the standard output while it lives.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

class CaptureOut {
 public:
  CaptureOut() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CaptureOut() { std::cout.rdbuf(old_); }
  CaptureOut(const CaptureOut&) = delete;
  CaptureOut& operator=(const CaptureOut&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};
