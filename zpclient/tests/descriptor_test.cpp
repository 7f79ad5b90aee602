// Every generated operation descriptor against the IDL: name, parameter modes and oneway
// flag, in declaration order; and exactly the operations the API declares oneway are.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#define ZP_EXPECTED_OPS_INCLUDES
#include "expected_ops.inc"
#undef ZP_EXPECTED_OPS_INCLUDES

namespace {

struct ExpectedOp {
  const char* name;
  std::vector<CORBA::ULong> modes;
  bool oneway;
};

struct Interface {
  const char* name;
  const CORBA::IT_Cxx_DPBase::_OpDescriptor* table;  // the generated descriptors
  std::size_t count;
  std::vector<ExpectedOp> expected;                  // read from the IDL
};

#define ZP_EXPECT_OPS(iface, table, n, ...) {iface, table, n, std::vector<ExpectedOp> __VA_ARGS__},

const std::vector<Interface>& interfaces() {
  static const std::vector<Interface> all = {
#include "expected_ops.inc"
  };
  return all;
}

TEST(OperationDescriptors, MatchTheIdl) {
  ASSERT_GT(interfaces().size(), 5u);
  for (const Interface& i : interfaces()) {
    SCOPED_TRACE(i.name);
    ASSERT_EQ(i.count, i.expected.size());
    for (std::size_t k = 0; k < i.count; ++k) {
      const auto& d = i.table[k];
      const auto& e = i.expected[k];
      SCOPED_TRACE(e.name);
      EXPECT_STREQ(d.name, e.name);
      EXPECT_EQ(d.param_count, e.modes.size());
      EXPECT_EQ(d.oneway, e.oneway);
      if (e.modes.empty()) {
        EXPECT_EQ(d.modes, nullptr);
      } else {
        ASSERT_NE(d.modes, nullptr);
        EXPECT_EQ(std::vector<CORBA::ULong>(d.modes, d.modes + d.param_count), e.modes);
      }
    }
  }
}

// The API's oneway operations; every other operation, void ones included, is two-way.
TEST(OperationDescriptors, ExactlyTheListedOperationsAreOneway) {
  const std::set<std::string> listed = {
      "ZP_BaseServer::JobCompleted", "ZP_BaseServer::TaskCompleted", "ZP_BaseServer::TaskCompletedWithData",
      "ZP_DataInstallation::GetProjectXML", "ZP_DataInstallation::GetProjectTreeXML",
      "ZP_DataInstallation::GetLibraryXML", "ZP_DataInstallation::GetLibraryTreeXML",
      "ZP_DataInstallation::GetModelingItemsXML", "ZP_DataInstallation::GetModelingItemXMLByGUID",
      "ZP_CallbackInterface::CallbackMessage"};
  std::set<std::string> present, seen;
  for (const Interface& i : interfaces()) {
    present.insert(i.name);
    for (std::size_t k = 0; k < i.count; ++k) {
      std::string full = std::string(i.name) + "::" + i.table[k].name;
      seen.insert(full);
      EXPECT_EQ(i.table[k].oneway != 0, listed.count(full) == 1) << full;
    }
  }
  // Every listed operation of an interface present in this build exists.
  for (const std::string& l : listed) {
    if (present.count(l.substr(0, l.find("::")))) {
      EXPECT_TRUE(seen.count(l)) << l;
    }
  }
}

}  // namespace
