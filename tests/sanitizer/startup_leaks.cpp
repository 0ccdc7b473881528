// Leak-checked test programs that link GTK: what the system libraries'
// constructors keep at the program's start is not checked (glib's first table
// of quarks, which it drops without freeing once the table grows). Those
// constructors run between the program's pre-init step and its own first
// constructor; no code of ours runs there, and a module of ours loaded later
// with dlopen is checked as any other code.
#include <sanitizer/lsan_interface.h>

namespace {

void before_the_libraries() { __lsan_disable(); }

__attribute__((constructor(101))) void after_the_libraries() { __lsan_enable(); }

}  // namespace

__attribute__((section(".preinit_array"), used)) void (*const vdesk_before_the_libraries)() = before_the_libraries;
