// The naming time-out bounds calls on a peer that accepts a connection and never answers:
// the call ends with TIMEOUT after ZP_NSTIMEOUT seconds instead of the broker's long
// default wait. The peer is a listening socket of the test's own that never accepts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "CosNaming.hh"
#include "naming_timeout.h"
#include "zp_ior.h"

namespace {

class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

class NamingTimeoutBound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read once, on the first use in the process.
    setenv("ZP_NSTIMEOUT", "0.5", 1);
    int argc = 1;
    char name[] = "naming_timeout_test";
    char* argv[] = {name, nullptr};
    orb_ = CORBA::ORB_init(argc, argv, "naming-timeout-test");
  }
  static CORBA::ORB_ptr orb_;
};
CORBA::ORB_ptr NamingTimeoutBound::orb_ = nullptr;

TEST_F(NamingTimeoutBound, EndsCallsOnAPeerThatNeverAnswers) {
  SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  const std::string ior =
      zptest::IorAt("IDL:omg.org/CosNaming/NamingContextExt:1.0", "127.0.0.1", peer.port());
  CORBA::Object_var object = orb_->string_to_object(ior.c_str());
  CORBA::Object_var bounded = zpclient::WithNamingTimeout(object.in());
  ASSERT_FALSE(CORBA::is_nil(bounded));
  // The reference's type matches, so the narrowing asks nothing; the narrowed reference
  // must keep the bound.
  CosNaming::NamingContextExt_var context = CosNaming::NamingContextExt::_narrow(bounded.in());
  ASSERT_FALSE(CORBA::is_nil(context));

  struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"_is_a on the bounded reference", [&] { bounded->_is_a("IDL:ZP_Server:1.0"); }},
      {"an operation on a reference narrowed from it", [&] {
         CORBA::Object_var found = context->resolve_str("kor/varnex4");
       }},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    bool timedOut = false;
    try {
      c.call();
    } catch (const CORBA::TIMEOUT&) {
      timedOut = true;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(timedOut) << c.what;
    EXPECT_GE(seconds, 0.4) << c.what;
    EXPECT_LT(seconds, 5.0) << c.what;
  }
}

TEST_F(NamingTimeoutBound, NilStaysNil) {
  CORBA::Object_var bounded = zpclient::WithNamingTimeout(CORBA::Object::_nil());
  EXPECT_TRUE(CORBA::is_nil(bounded));
}

}  // namespace
