// The unit of varnexdiag_test_pch: the target exists to build the precompiled header that
// the application's test programs share (see app/CMakeLists.txt), so it holds nothing else.
