// The handler of a call to a pure virtual function, defined in the programs themselves.
//
// Every vtable of an abstract class (the generated API has thousands of them) holds this
// handler's address. Taken from the C++ runtime library, each of those slots is a symbol
// relocation that the dynamic loader resolves at every start, about 12,000 per program;
// defined here, the linker binds them at link time and what is left are relative
// relocations. The handler does what the runtime library's does: it says so and ends the
// process.
#include <cstdio>
#include <exception>

extern "C" [[noreturn]] void __cxa_pure_virtual() {
  std::fputs("pure virtual method called\n", stderr);
  std::terminate();
}
