// An omniORB client of ZpOrbTest::Echo. Given a reference, calls twice, echo, note (oneway)
// and notes; exits 0 when every answer is right. With "bench N" it times N twice() calls
// and prints the nanoseconds per call.
#include "zp_orbtest.hh"

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  if (argc < 2) return 2;
  CORBA::Object_var obj = orb->string_to_object(argv[1]);
  ZpOrbTest::Echo_var echo = ZpOrbTest::Echo::_narrow(obj);
  if (CORBA::is_nil(echo)) return 3;
  if (argc >= 4 && std::strcmp(argv[2], "bench") == 0) {
    long n = std::stol(argv[3]);
    for (int i = 0; i < 1000; ++i) echo->twice(i);
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) echo->twice(static_cast<CORBA::Long>(i));
    auto t1 = std::chrono::steady_clock::now();
    std::cout << std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / n << std::endl;
    orb->destroy();
    return 0;
  }
  int failures = 0;
  if (echo->twice(21) != 42) ++failures;
  CORBA::Long len = 0;
  CORBA::String_var s = echo->echo_string("hello", len);
  if (std::strcmp(s.in(), "hello") != 0 || len != 5) ++failures;
  // e acute, one octet in this client's ISO 8859-1; a servant whose strings are UTF-8
  // counts two.
  CORBA::String_var e = echo->echo_string("h\xe9llo", len);
  if (std::strcmp(e.in(), "h\xe9llo") != 0 || len != 6) ++failures;
  echo->note(1);
  echo->note(2);
  if (echo->notes() != 2) ++failures;
  try {
    echo->fail();
    ++failures;
  } catch (const CORBA::NO_PERMISSION& e) {
    if (e.minor() != 7) ++failures;
  }
  echo->stop();
  orb->destroy();
  std::cout << "failures " << failures << std::endl;
  return failures == 0 ? 0 : 1;
}
